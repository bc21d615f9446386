// Lines the page writes to the program's log through `frontend_log`.
import { command, normalizeError } from '../../shared/command';

export type LogLevel = 'error' | 'warn' | 'info' | 'debug';

export function frontendLog(level: LogLevel, message: string): void {
  command('frontend_log', { level, message }).catch((failure) =>
    console.warn(`[log] frontend_log failed: ${normalizeError(failure).message}`),
  );
}

/** The line of a drawing failure: the part ("app" or "view"), the message and the component stack. */
export function renderFailureLine(part: 'app' | 'view', error: unknown, componentStack: string | null | undefined): string {
  const message = error instanceof Error ? error.message : String(error);
  return `${part} render failed: ${message}\n${componentStack ?? ''}`;
}

// The main window's log lines; the writer itself is shared with the other pages.
export { type LogLevel, frontendLog } from '../../shared/log';

/** The line of a drawing failure: the part ("app" or "view"), the message and the component stack. */
export function renderFailureLine(part: 'app' | 'view', error: unknown, componentStack: string | null | undefined): string {
  const message = error instanceof Error ? error.message : String(error);
  return `${part} render failed: ${message}\n${componentStack ?? ''}`;
}

// Lines a page writes to the program's log through `frontend_log`: every window may, so a page's
// own troubles end up where the user's log bundle finds them.
import { hasChannel } from './bridge';
import { command, normalizeError } from './command';

export type LogLevel = 'error' | 'warn' | 'info' | 'debug';

export function frontendLog(level: LogLevel, message: string): void {
  command('frontend_log', { level, message }).catch((failure) =>
    console.warn(`[log] frontend_log failed: ${normalizeError(failure).message}`),
  );
}

/** A listener the shell would not register: the page goes without those events, so say so. */
export function listenRefused(event: string, failure: unknown): void {
  const line = `listen ${event} refused: ${normalizeError(failure).message}`;
  console.warn(line);
  if (hasChannel()) frontendLog('warn', line);
}

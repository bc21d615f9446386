// Back-off of the session check while the backend cannot be reached with tokens stored.
export const SESSION_RETRY_DELAYS_S = [2, 4, 8, 16, 30] as const;

/** The wait before the next check, after `attempts` failed retries (capped at the last step). */
export function sessionRetryDelayMs(attempts: number): number {
  const index = Math.min(Math.max(0, Math.floor(attempts)), SESSION_RETRY_DELAYS_S.length - 1);
  return SESSION_RETRY_DELAYS_S[index] * 1000;
}

/** Whole seconds left until `at`, rounded up, never below 0. */
export function secondsUntil(at: number, now: number): number {
  return Math.max(0, Math.ceil((at - now) / 1000));
}

/** Seconds as minutes and two-digit seconds ("0:07", "1:30"). */
export function formatMinutesSeconds(totalSeconds: number): string {
  const s = Math.max(0, Math.ceil(totalSeconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

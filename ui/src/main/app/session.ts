// The session: the check at start and its retries, signing in and out, and the expiry watcher.
import { toast } from 'sonner';
import { create } from 'zustand';
import { type CommandError, command, isCommandError, normalizeError, setUnauthorizedHandler } from '../../shared/command';
import { errorText, i18n } from '../../shared/i18n';
import { useRecording } from '../stores/recording';
import { type UserProfile, useSession } from '../stores/session';
import { useView } from '../stores/view';
import { track } from './analytics';
import { queryClient } from './queryClient';
import { sessionRetryDelayMs } from './retry';

// ---- Tray ----

function setTrayAuthenticated(v: boolean): void {
  command('tray_set_authenticated', { v }).catch((failure) =>
    console.warn(`[session] tray_set_authenticated failed: ${normalizeError(failure).message}`),
  );
}

// ---- Retry timer: one at a time ----

let retryTimer: ReturnType<typeof setTimeout> | null = null;

export function stopSessionRetry(): void {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
  useSession.getState().patch({ nextRetryAt: null });
}

function planSessionRetry(): void {
  if (retryTimer !== null) clearTimeout(retryTimer);
  const delayMs = sessionRetryDelayMs(useSession.getState().retryAttemptIdx);
  useSession.getState().patch({ nextRetryAt: Date.now() + delayMs });
  retryTimer = setTimeout(() => {
    retryTimer = null;
    const s = useSession.getState();
    s.patch({ retryAttemptIdx: s.retryAttemptIdx + 1, nextRetryAt: null });
    void checkSession();
  }, delayMs);
}

// ---- Session check: one at a time ----

let checking: Promise<void> | null = null;

function settleSignedOut(): void {
  stopSessionRetry();
  useSession.getState().setUser(null);
  useSession.getState().setStatus('unauthenticated');
  useSession.getState().patch({ isLoading: false, lastError: null, retryAttemptIdx: 0 });
  setTrayAuthenticated(false);
}

async function hasTokens(): Promise<boolean> {
  try {
    return (await (command('auth_has_tokens') as Promise<boolean>)) === true;
  } catch {
    return false;
  }
}

async function runCheck(): Promise<void> {
  const session = useSession.getState();
  session.setStatus('checking');
  let user: UserProfile | null;
  try {
    user = await (command('auth_current_user') as Promise<UserProfile | null>);
  } catch (failure) {
    const error = failure as CommandError;
    if (error.kind === 'Unauthorized' || !(await hasTokens())) {
      settleSignedOut();
      return;
    }
    const offline = error.kind === 'Network' || error.kind === 'RateLimited';
    useSession.getState().setStatus(offline ? 'offline-with-tokens' : 'error-with-tokens');
    useSession.getState().patch({ isLoading: false, lastError: offline ? null : error });
    setTrayAuthenticated(false);
    planSessionRetry();
    return;
  }
  if (user) signedIn(user);
  else settleSignedOut();
}

/** Asks the core who is signed in; a second call while one runs joins it. */
export function checkSession(): Promise<void> {
  if (!checking) checking = runCheck().finally(() => (checking = null));
  return checking;
}

/** "Попробовать снова": stops the timer and checks at once. */
export function retrySessionNow(): Promise<void> {
  stopSessionRetry();
  return checkSession();
}

/** Every successful sign-in and check ends here. */
export function signedIn(user: UserProfile): void {
  stopSessionRetry();
  const s = useSession.getState();
  s.setUser(user);
  s.setStatus('online');
  s.patch({ isLoading: false, retryAttemptIdx: 0, lastError: null });
  setTrayAuthenticated(true);
}

/** After a failed sign-in: a sign-in that reached the backend before failing is not lost. */
export async function afterFailedSignIn(): Promise<void> {
  if (await hasTokens()) await checkSession();
}

// ---- Sign-out ----

export interface LogoutDialogState {
  kinds: string[] | null;
  open: (kinds: string[]) => void;
  close: () => void;
}

export const useLogoutDialog = create<LogoutDialogState>()((set) => ({
  kinds: null,
  open: (kinds) => set({ kinds }),
  close: () => set({ kinds: null }),
}));

export type SignOutOutcome = 'done' | 'blocked' | 'needs_confirm' | 'failed';

export function busyKinds(error: CommandError): string[] {
  const raw = error.params?.kinds ?? '';
  return raw
    .split(',')
    .map((k) => k.trim())
    .filter((k) => k !== '');
}

/** The auth table's text for a busy kind under `group`, or its generic text. */
export function busyKindText(group: 'blocked' | 'confirm', kind: string | undefined): string {
  const key = `logout.${group}.${kind ?? ''}`;
  if (kind && typeof i18n.getResource(i18n.language, 'auth', key) === 'string') return i18n.t(key, { ns: 'auth' });
  if (kind && typeof i18n.getResource('ru', 'auth', key) === 'string') return i18n.t(key, { ns: 'auth' });
  return i18n.t(`logout.${group}.generic`, { ns: 'auth' });
}

function signOutLocally(forced: boolean): void {
  track('user_logged_out', { forced });
  queryClient.clear();
  useSession.getState().reset();
  useView.getState().patch({ selectedConferenceId: null, selectedDraftId: null, selectedConferenceFailure: null });
  stopSessionRetry();
  setTrayAuthenticated(false);
}

let signingOut: Promise<SignOutOutcome> | null = null;

async function runSignOut(force: boolean, quiet: boolean): Promise<SignOutOutcome> {
  try {
    await command('auth_logout', { force });
  } catch (failure) {
    const error = failure as CommandError;
    if (isCommandError(error) && error.code === 'logout_blocked') {
      if (!quiet) {
        const first = busyKinds(error)[0];
        track('logout_blocked', { kind: first ?? null });
        toast.warning(busyKindText('blocked', first));
      }
      return 'blocked';
    }
    if (isCommandError(error) && error.code === 'logout_needs_confirm') {
      if (!quiet) useLogoutDialog.getState().open(busyKinds(error));
      return 'needs_confirm';
    }
    // The core did not sign out: keep the session as the core has it and say so.
    console.error(`[session] auth_logout failed: ${normalizeError(failure).message}`);
    if (!(await hasTokens())) {
      signOutLocally(force);
      return 'done';
    }
    if (!quiet) toast.error(i18n.t('logout.failed', { ns: 'auth', error: errorText(error) }));
    return 'failed';
  }
  signOutLocally(force);
  return 'done';
}

/** Signs out; a second call while one runs joins it. `quiet` shows no refusal. */
export function signOut(options: { force?: boolean; quiet?: boolean } = {}): Promise<SignOutOutcome> {
  if (!signingOut) {
    signingOut = runSignOut(options.force ?? false, options.quiet ?? false).finally(() => (signingOut = null));
  }
  return signingOut;
}

// ---- Session expiry ----

export const EXPIRY_SIGN_OUT_RETRY_MS = 3_000;

let expiryQuestion: Promise<void> | null = null;
let expiryRun: { waitedForRecording: boolean } | null = null;
let expiryTimer: ReturnType<typeof setTimeout> | null = null;
let stopRecordingWatch: (() => void) | null = null;

function endExpiryRun(): void {
  stopRecordingWatch?.();
  stopRecordingWatch = null;
  if (expiryTimer !== null) clearTimeout(expiryTimer);
  expiryTimer = null;
  expiryRun = null;
}

async function expirySignOut(): Promise<void> {
  const run = expiryRun;
  if (!run || expiryTimer !== null) return;
  const outcome = await signOut({ force: true, quiet: true });
  if (outcome === 'done') {
    toast.warning(i18n.t(run.waitedForRecording ? 'session.expired_saved' : 'session.expired', { ns: 'auth' }));
    endExpiryRun();
    return;
  }
  if (!useSession.getState().user) {
    endExpiryRun();
    return;
  }
  expiryTimer = setTimeout(() => {
    expiryTimer = null;
    void expirySignOut();
  }, EXPIRY_SIGN_OUT_RETRY_MS);
}

/** Marks the session expired and signs out quietly once no recording runs. */
export function markSessionExpired(): void {
  const s = useSession.getState();
  if (!s.user || s.sessionExpired) return;
  s.patch({ sessionExpired: true });
  const recordingIdle = useRecording.getState().status === 'idle';
  expiryRun = { waitedForRecording: !recordingIdle };
  if (recordingIdle) {
    void expirySignOut();
    return;
  }
  stopRecordingWatch = useRecording.subscribe((r) => {
    if (r.status === 'idle' && expiryRun) {
      stopRecordingWatch?.();
      stopRecordingWatch = null;
      void expirySignOut();
    }
  });
}

/** An own command failed as unauthorized: ask the core whether a user is still signed in. */
export function onUnauthorizedCommand(): void {
  const s = useSession.getState();
  if (!s.user || s.sessionExpired || expiryQuestion) return;
  expiryQuestion = (command('auth_current_user') as Promise<UserProfile | null>)
    .then((user) => {
      if (!user) markSessionExpired();
    })
    .catch((failure: CommandError) => {
      if (failure.kind === 'Unauthorized') markSessionExpired();
    })
    .finally(() => (expiryQuestion = null));
}

/** Installs the call wrapper's unauthorized handler; returns its removal. */
export function installExpiryWatcher(): () => void {
  setUnauthorizedHandler(() => onUnauthorizedCommand());
  return () => {
    setUnauthorizedHandler(null);
    endExpiryRun();
  };
}

// The session check, sign-out and expiry against a scripted command channel.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../../shared/command';
import { useRecording } from '../stores/recording';
import { useSession } from '../stores/session';

const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));

const session = await import('./session');

type Answer = unknown | ((args: unknown) => unknown);
let answers: Record<string, Answer[]>;
let calls: Array<{ cmd: string; args: unknown }>;

const err = (kind: string, code: string, params: Record<string, string> = {}): CommandError => ({
  kind,
  code,
  params,
  message: code,
});
const fail = (e: CommandError) => () => Promise.reject(e);
const user = { id: 7, email: 'olga@example.com' };

function script(cmd: string, ...replies: Answer[]) {
  answers[cmd] = replies;
}

beforeEach(() => {
  vi.useFakeTimers();
  answers = {};
  calls = [];
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: (cmd: string, args: unknown) => {
        calls.push({ cmd, args });
        const queue = answers[cmd];
        const reply = queue && queue.length > 1 ? queue.shift() : queue?.[0];
        return Promise.resolve().then(() => (typeof reply === 'function' ? (reply as (a: unknown) => unknown)(args) : reply ?? null));
      },
    },
  };
  useSession.setState({ user: null, isLoading: true, connectivityStatus: 'checking', settledStatus: 'checking', retryAttemptIdx: 0, nextRetryAt: null, lastError: null, sessionExpired: false });
  useRecording.getState().reset();
  toasts.warning.mockReset();
  toasts.error.mockReset();
});

afterEach(() => {
  session.stopSessionRetry();
  vi.useRealTimers();
  delete (globalThis as Record<string, unknown>).window;
});

const called = (cmd: string) => calls.filter((c) => c.cmd === cmd);

describe('session check', () => {
  it('a user: online, tray told true', async () => {
    script('auth_current_user', user);
    await session.checkSession();
    expect(useSession.getState()).toMatchObject({ user, connectivityStatus: 'online', isLoading: false });
    expect(called('tray_set_authenticated').at(-1)?.args).toEqual({ v: true });
  });

  const signedOutRows: Array<{ name: string; current: Answer; tokens: Answer }> = [
    { name: 'no user', current: null, tokens: true },
    { name: 'unauthorized', current: fail(err('Unauthorized', 'auth.unauthorized')), tokens: true },
    { name: 'network error without tokens', current: fail(err('Network', 'network.no_connection')), tokens: false },
    { name: 'network error, token question fails', current: fail(err('Network', 'network.no_connection')), tokens: fail(err('Internal', 'generic')) },
  ];
  for (const row of signedOutRows) {
    it(`${row.name}: the sign-in screens, no retry`, async () => {
      script('auth_current_user', row.current);
      script('auth_has_tokens', row.tokens);
      await session.checkSession();
      expect(useSession.getState()).toMatchObject({ user: null, connectivityStatus: 'unauthenticated', isLoading: false, nextRetryAt: null });
      expect(called('tray_set_authenticated').at(-1)?.args).toEqual({ v: false });
    });
  }

  it('offline with tokens retries after 2, 4, 8, 16, 30, 30 s and stops once online', async () => {
    script('auth_current_user', ...Array(7).fill(fail(err('Network', 'network.timeout'))), user);
    script('auth_has_tokens', true);
    await session.checkSession();
    expect(useSession.getState()).toMatchObject({ connectivityStatus: 'offline-with-tokens', lastError: null, isLoading: false });
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const at = useSession.getState().nextRetryAt!;
      waits.push((at - Date.now()) / 1000);
      await vi.advanceTimersByTimeAsync(at - Date.now() - 1);
      expect(called('auth_current_user')).toHaveLength(i + 1);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(waits).toEqual([2, 4, 8, 16, 30, 30, 30]);
    expect(useSession.getState()).toMatchObject({ user, connectivityStatus: 'online', nextRetryAt: null, retryAttemptIdx: 0 });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('another error with tokens keeps the error and retries', async () => {
    const e = err('Api', 'api.http_error', { status: '500' });
    script('auth_current_user', fail(e));
    script('auth_has_tokens', true);
    await session.checkSession();
    expect(useSession.getState()).toMatchObject({ connectivityStatus: 'error-with-tokens', lastError: e });
    expect(useSession.getState().nextRetryAt).not.toBeNull();
  });

  it('"try again" checks at once and keeps a single timer', async () => {
    script('auth_current_user', fail(err('Network', 'network.timeout')));
    script('auth_has_tokens', true);
    await session.checkSession();
    await session.retrySessionNow();
    await session.retrySessionNow();
    expect(called('auth_current_user')).toHaveLength(3);
    expect(vi.getTimerCount()).toBe(1);
  });

  it('two checks at once ask the core once', async () => {
    script('auth_current_user', user);
    await Promise.all([session.checkSession(), session.checkSession()]);
    expect(called('auth_current_user')).toHaveLength(1);
  });
});

describe('sign-out', () => {
  beforeEach(() => {
    session.signedIn(user);
    session.useLogoutDialog.getState().close();
  });

  it('success: signed out locally, tray told false', async () => {
    script('auth_logout', null);
    expect(await session.signOut()).toBe('done');
    expect(called('auth_logout')[0].args).toEqual({ force: false });
    expect(useSession.getState()).toMatchObject({ user: null, connectivityStatus: 'unauthenticated' });
    expect(called('tray_set_authenticated').at(-1)?.args).toEqual({ v: false });
  });

  it('blocked: warns with the first kind and stays signed in', async () => {
    script('auth_logout', fail(err('Api', 'logout_blocked', { kinds: 'recording_finalize,draft_sync' })));
    expect(await session.signOut()).toBe('blocked');
    expect(toasts.warning).toHaveBeenCalledWith('Запись сохраняется, подождите несколько секунд');
    expect(useSession.getState().user).toEqual(user);
  });

  it('blocked by an unknown kind: the generic text', async () => {
    script('auth_logout', fail(err('Api', 'logout_blocked', { kinds: 'teleport' })));
    await session.signOut();
    expect(toasts.warning).toHaveBeenCalledWith('Сейчас выйти нельзя: идёт операция. Дождитесь её завершения');
  });

  it('needs confirmation: the dialog lists the kinds; forcing signs out', async () => {
    script('auth_logout', fail(err('Api', 'logout_needs_confirm', { kinds: 'draft_upload, llm_stream' })), null);
    expect(await session.signOut()).toBe('needs_confirm');
    expect(session.useLogoutDialog.getState().kinds).toEqual(['draft_upload', 'llm_stream']);
    expect(useSession.getState().user).toEqual(user);
    expect(await session.signOut({ force: true })).toBe('done');
    expect(called('auth_logout')[1].args).toEqual({ force: true });
  });

  it('a failed sign-out with tokens still held says so and keeps the user', async () => {
    script('auth_logout', fail(err('Network', 'network.no_connection')));
    script('auth_has_tokens', true);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await session.signOut()).toBe('failed');
    expect(useSession.getState().user).toEqual(user);
    expect(toasts.error).toHaveBeenCalledWith(expect.stringContaining('Не удалось выйти из аккаунта'));
  });

  it('a failed sign-out after which the core holds no tokens signs out locally', async () => {
    script('auth_logout', fail(err('Internal', 'generic')));
    script('auth_has_tokens', false);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await session.signOut()).toBe('done');
    expect(useSession.getState().user).toBeNull();
  });
});

describe('session expiry', () => {
  beforeEach(() => session.signedIn(user));

  it('signs out quietly at once when no recording runs', async () => {
    script('auth_logout', null);
    session.markSessionExpired();
    await vi.advanceTimersByTimeAsync(0);
    expect(called('auth_logout')[0].args).toEqual({ force: true });
    expect(useSession.getState().user).toBeNull();
    expect(toasts.warning).toHaveBeenCalledWith('Сессия истекла — войдите снова');
  });

  it('waits for the recording, then signs out with the "saved" toast', async () => {
    script('auth_logout', null);
    useRecording.getState().patch({ status: 'recording', recordingId: 'r1' });
    session.markSessionExpired();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(called('auth_logout')).toHaveLength(0);
    expect(useSession.getState()).toMatchObject({ user, sessionExpired: true });
    useRecording.getState().patch({ status: 'idle' });
    await vi.advanceTimersByTimeAsync(0);
    expect(useSession.getState().user).toBeNull();
    expect(toasts.warning).toHaveBeenCalledWith('Сессия истекла. Запись сохранена — отправьте её после входа.');
  });

  it('a blocked sign-out is tried again every 3 s, silently', async () => {
    script('auth_logout', fail(err('Api', 'logout_blocked', { kinds: 'order_submit' })), fail(err('Api', 'logout_blocked', { kinds: 'order_submit' })), null);
    session.markSessionExpired();
    await vi.advanceTimersByTimeAsync(0);
    expect(called('auth_logout')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(called('auth_logout')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(called('auth_logout')).toHaveLength(3);
    expect(useSession.getState().user).toBeNull();
    expect(toasts.warning).toHaveBeenCalledTimes(1);
  });

  it('an unauthorized command asks once; a user still there means no expiry', async () => {
    script('auth_current_user', user);
    session.onUnauthorizedCommand();
    session.onUnauthorizedCommand();
    await vi.advanceTimersByTimeAsync(0);
    expect(called('auth_current_user')).toHaveLength(1);
    expect(useSession.getState().sessionExpired).toBe(false);
  });

  it('an unauthorized command with no user left expires the session', async () => {
    script('auth_current_user', null);
    script('auth_logout', null);
    session.onUnauthorizedCommand();
    await vi.advanceTimersByTimeAsync(0);
    expect(useSession.getState().user).toBeNull();
  });
});

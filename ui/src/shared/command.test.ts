import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CHANNEL_MISSING_TEXT,
  CHANNEL_WAIT_MS,
  command,
  normalizeError,
  setUnauthorizedHandler,
  type CommandError,
} from './command';

type Invoke = (cmd: string, args?: unknown) => Promise<unknown>;

// The wrapper itself, for names the core does not have (the shell refuses those).
const anyCommand = command as (name: string, args?: Record<string, unknown>) => Promise<unknown>;

function installHost(invoke: Invoke) {
  (globalThis as Record<string, unknown>).window = { __MK__: { invoke, listen: vi.fn() } };
}

function removeHost() {
  delete (globalThis as Record<string, unknown>).window;
}

const unauthorized: CommandError = {
  kind: 'Unauthorized',
  code: 'auth.unauthorized',
  params: {},
  message: 'Unauthorized',
};

afterEach(() => {
  removeHost();
  setUnauthorizedHandler(null);
  vi.useRealTimers();
});

describe('normalizeError', () => {
  const apiError: CommandError = {
    kind: 'Api',
    code: 'recording.not_active',
    params: { id: '7' },
    message: 'API error: recording.not_active',
  };
  const rows: Array<{ name: string; failure: unknown; expected: CommandError }> = [
    { name: 'core error object passes unchanged', failure: apiError, expected: apiError },
    {
      name: 'object with a kind but nothing else is still the core error',
      failure: { kind: 'Network' },
      expected: { kind: 'Network' } as CommandError,
    },
    {
      name: 'argument refusal text',
      failure: 'invalid args `id` for command `recording_pause`: missing field `id`',
      expected: {
        kind: 'Internal',
        code: 'generic',
        params: { message: 'invalid args `id` for command `recording_pause`: missing field `id`' },
        message: 'invalid args `id` for command `recording_pause`: missing field `id`',
      },
    },
    {
      name: 'exception of the page',
      failure: new TypeError('x is undefined'),
      expected: {
        kind: 'Internal',
        code: 'generic',
        params: { message: 'x is undefined' },
        message: 'x is undefined',
      },
    },
    {
      name: 'object without a kind',
      failure: { code: 'x' },
      expected: { kind: 'Internal', code: 'generic', params: { message: '{"code":"x"}' }, message: '{"code":"x"}' },
    },
    {
      name: 'null',
      failure: null,
      expected: { kind: 'Internal', code: 'generic', params: { message: 'null' }, message: 'null' },
    },
  ];
  for (const row of rows) {
    it(row.name, () => {
      expect(normalizeError(row.failure)).toEqual(row.expected);
    });
  }

  it('keeps the very same object for the core error', () => {
    expect(normalizeError(apiError)).toBe(apiError);
  });
});

describe('command', () => {
  it('resolves with the value and passes the arguments as given', async () => {
    const invoke = vi.fn<Invoke>().mockResolvedValue({ ok: 1 });
    installHost(invoke);
    await expect(command('busy_begin', { kind: 'draft_sync', ttlSecs: null })).resolves.toEqual({ ok: 1 });
    expect(invoke).toHaveBeenCalledWith('busy_begin', { kind: 'draft_sync', ttlSecs: null });
  });

  it('rejects with the core error object unchanged', async () => {
    const err: CommandError = { kind: 'Api', code: 'recording.cooldown', params: {}, message: 'm' };
    installHost(vi.fn<Invoke>().mockRejectedValue(err));
    const opts = { include_mic: false, system_device_id: '', mic_device_id: null };
    await expect(command('recording_start', { opts })).rejects.toBe(err);
  });

  it('turns a refusal text into an Internal generic error', async () => {
    installHost(vi.fn<Invoke>().mockRejectedValue('Command nope not found'));
    await expect(anyCommand('nope')).rejects.toEqual({
      kind: 'Internal',
      code: 'generic',
      params: { message: 'Command nope not found' },
      message: 'Command nope not found',
    });
  });
});

describe('command: reporting Unauthorized failures', () => {
  const rows: Array<{ name: string; cmd: string; failure: unknown; reported: boolean }> = [
    { name: 'unauthorized own command', cmd: 'conference_get', failure: unauthorized, reported: true },
    { name: 'sign-in command', cmd: 'auth_login_email', failure: unauthorized, reported: false },
    { name: 'auth_current_user', cmd: 'auth_current_user', failure: unauthorized, reported: false },
    { name: 'name starting with "auth" but not "auth_"', cmd: 'authors_list', failure: unauthorized, reported: true },
    {
      name: 'other kind',
      cmd: 'conference_get',
      failure: { ...unauthorized, kind: 'Network', code: 'network.timeout' },
      reported: false,
    },
    { name: 'text mentioning Unauthorized', cmd: 'conference_get', failure: 'Unauthorized', reported: false },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const handler = vi.fn();
      setUnauthorizedHandler(handler);
      installHost(vi.fn<Invoke>().mockRejectedValue(row.failure));
      await expect(anyCommand(row.cmd, { id: 1 })).rejects.toBeDefined();
      if (row.reported) {
        expect(handler).toHaveBeenCalledTimes(1);
        expect(handler).toHaveBeenCalledWith(row.cmd, row.failure);
      } else {
        expect(handler).not.toHaveBeenCalled();
      }
    });
  }

  it('still rejects with the error when the handler throws', async () => {
    setUnauthorizedHandler(() => {
      throw new Error('handler broke');
    });
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    installHost(vi.fn<Invoke>().mockRejectedValue(unauthorized));
    await expect(command('conference_get', { id: 'c1' })).rejects.toBe(unauthorized);
    quiet.mockRestore();
  });
});

describe('command: waiting for the channel', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('calls once the channel appears within the wait', async () => {
    const invoke = vi.fn<Invoke>().mockResolvedValue('0.13.0');
    const call = command('system_info');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(invoke).not.toHaveBeenCalled();
    installHost(invoke);
    await vi.advanceTimersByTimeAsync(50);
    await expect(call).resolves.toBe('0.13.0');
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('is still waiting just before 10 s and fails at 10 s without calling', async () => {
    let settled = false;
    const call = command('system_info');
    call.catch(() => {}).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(CHANNEL_WAIT_MS - 50);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(50);
    await expect(call).rejects.toEqual({
      kind: 'Internal',
      code: 'generic',
      params: { message: CHANNEL_MISSING_TEXT },
      message: CHANNEL_MISSING_TEXT,
    });
  });

  it('lets a channel that appears on the last poll through', async () => {
    const invoke = vi.fn<Invoke>().mockResolvedValue(true);
    const call = command('auth_has_tokens');
    await vi.advanceTimersByTimeAsync(CHANNEL_WAIT_MS - 50);
    installHost(invoke);
    await vi.advanceTimersByTimeAsync(50);
    await expect(call).resolves.toBe(true);
  });

  it('waits afresh after a failed wait', async () => {
    const first = command('system_info');
    first.catch(() => {});
    await vi.advanceTimersByTimeAsync(CHANNEL_WAIT_MS);
    await expect(first).rejects.toMatchObject({ code: 'generic' });
    const second = command('system_info');
    installHost(vi.fn<Invoke>().mockResolvedValue('ok'));
    await vi.advanceTimersByTimeAsync(50);
    await expect(second).resolves.toBe('ok');
  });
});

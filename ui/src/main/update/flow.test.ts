// The update store's rules and the update flow against a scripted command channel and updater.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../../shared/command';
import { useImport } from '../import/store';
import { useRecording } from '../stores/recording';
import {
  type UpdateErrorKind,
  cardVisible,
  classifyUpdateError,
  modalVisible,
  offerFromPolicy,
  useUpdate,
  withOffer,
} from '../stores/update';

const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));
const tracked = vi.hoisted(() => vi.fn());
vi.mock('../app/analytics', () => ({ track: tracked }));

const flow = await import('./flow');

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let calls: Array<{ cmd: string; args: Record<string, unknown> }>;
let listeners: Map<string, (m: { event: string; id: number; payload: unknown }) => void>;

const err = (code: string, kind = 'Api'): CommandError => ({ kind, code, params: {}, message: code });
const emit = (event: string, payload: unknown) => listeners.get(event)?.({ event, id: 1, payload });

const IDLE = {
  phase: 'idle' as const,
  mandatory: false,
  latestVersion: null,
  notes: null,
  progress: 0,
  error: null,
  errorKind: null,
  dismissedVersion: null,
  deferredDraftId: null,
};

beforeEach(() => {
  calls = [];
  listeners = new Map();
  handlers = {
    update_available_disk_bytes: () => 10 * 1024 ** 3,
    'plugin:updater|check': () => ({ rid: 3, version: '0.14.0' }),
    'plugin:updater|download': () => {
      emit('updater://download-progress', { rid: 3, event: 'Started', data: { contentLength: 1000 } });
      emit('updater://download-progress', { rid: 3, event: 'Progress', data: { chunkLength: 333 } });
      expect(useUpdate.getState().progress).toBe(33);
      emit('updater://download-progress', { rid: 3, event: 'Progress', data: { chunkLength: 667 } });
      emit('updater://download-progress', { rid: 3, event: 'Finished' });
      return null;
    },
  };
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const h = handlers[cmd];
        return h ? h(args) : null;
      },
      listen: async (event: string, handler: (m: { event: string; id: number; payload: unknown }) => void) => {
        listeners.set(event, handler);
        return async () => {
          listeners.delete(event);
        };
      },
    },
  };
  useUpdate.setState({ ...IDLE, phase: 'available', latestVersion: '0.14.0' });
  useRecording.getState().reset();
  useImport.getState().reset();
  for (const fn of [...Object.values(toasts), tracked]) fn.mockReset();
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

const names = () => calls.map((c) => c.cmd).filter((c) => c !== 'frontend_log');
const called = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('store rules', () => {
  it('classifies failures by their message', () => {
    const rows: Array<[string, UpdateErrorKind]> = [
      ['the update request timed out: x', 'timeout'],
      ['Operation TIMEOUT', 'timeout'],
      ['signature verification failed: another key', 'signature'],
      ['could not verify', 'signature'],
      ['No space left on device', 'disk'],
      ['Permission denied', 'install'],
      ['access DENIED', 'install'],
      ['Read-only file system', 'install'],
      ['readonly', 'install'],
      ['network error: x', 'network'],
      ['dns failure', 'network'],
      ['could not connect', 'network'],
      ['error sending request', 'network'],
      ['failed to lookup address', 'network'],
      ['', 'unknown'],
      ['something else', 'unknown'],
    ];
    for (const [message, kind] of rows) expect([message, classifyUpdateError(message)]).toEqual([message, kind]);
  });

  it('makes offers from the policy and drops the ones it must', () => {
    expect(offerFromPolicy(null)).toBeNull();
    expect(offerFromPolicy({ updateAvailable: false, mandatory: false, latestVersion: '0.13.0', notes: '' })).toBeNull();
    expect(offerFromPolicy({ updateAvailable: false, mandatory: true, latestVersion: '0.9.0', notes: '' })).toEqual({
      version: '0.9.0',
      notes: null,
      mandatory: true,
    });
    const ordinary = { version: '0.14.0', notes: 'n', mandatory: false };
    // Dismissed: dropped unless mandatory.
    expect(withOffer({ ...IDLE, dismissedVersion: '0.14.0' }, ordinary)).toEqual({});
    expect(withOffer({ ...IDLE, dismissedVersion: '0.14.0' }, { ...ordinary, mandatory: true }).phase).toBe('available');
    // While the update runs, offers change nothing; after an error they are taken again.
    for (const phase of ['downloading', 'installing', 'installed'] as const) expect(withOffer({ ...IDLE, phase }, ordinary)).toEqual({});
    expect(withOffer({ ...IDLE, phase: 'error' }, ordinary)).toEqual({
      latestVersion: '0.14.0',
      notes: 'n',
      mandatory: false,
      phase: 'available',
    });
  });

  it('shows the card and the modal when they should', () => {
    const s = { ...IDLE, latestVersion: '0.14.0' };
    expect(cardVisible({ ...s, phase: 'available' })).toBe(true);
    expect(cardVisible({ ...s, phase: 'available', dismissedVersion: '0.14.0' })).toBe(false);
    expect(cardVisible({ ...s, phase: 'downloading', dismissedVersion: '0.14.0' })).toBe(true);
    expect(cardVisible({ ...s, phase: 'available', mandatory: true })).toBe(false);
    expect(cardVisible({ ...s, phase: 'idle' })).toBe(false);
    const m = { ...s, phase: 'available' as const, mandatory: true };
    expect(modalVisible(m, 'idle')).toBe(true);
    expect(modalVisible(m, 'stopped')).toBe(false);
    expect(modalVisible({ ...m, deferredDraftId: 'd' }, 'idle')).toBe(false);
    expect(modalVisible({ ...m, mandatory: false }, 'idle')).toBe(false);
  });
});

describe('check', () => {
  it('takes the offer, and stays silent when the check fails', async () => {
    useUpdate.setState(IDLE);
    handlers.update_check_policy = () => ({ updateAvailable: true, mandatory: false, latestVersion: '0.14.0', notes: '# x' });
    await flow.checkForUpdate();
    expect(useUpdate.getState()).toMatchObject({ phase: 'available', latestVersion: '0.14.0', notes: '# x', mandatory: false });
    handlers.update_check_policy = () => Promise.reject(err('generic', 'Internal'));
    await flow.checkForUpdate();
    expect(useUpdate.getState().phase).toBe('available');
    expect(toasts.warning).not.toHaveBeenCalled();
  });

  it('"Later" remembers the version and reports it', () => {
    flow.deferUpdate();
    expect(useUpdate.getState().dismissedVersion).toBe('0.14.0');
    expect(tracked).toHaveBeenCalledWith('update_deferred', { to_version: '0.14.0', mandatory: false });
  });
});

describe('install', () => {
  it('downloads with progress, marks the core and installs, then restarts', async () => {
    await flow.installUpdate();
    expect(names()).toEqual([
      'update_available_disk_bytes',
      'update_set_downloading',
      'plugin:updater|check',
      'plugin:updater|download',
      'update_begin_install',
      'plugin:updater|install',
      'app_relaunch',
      'update_set_in_progress',
    ]);
    expect(called('update_set_downloading')).toEqual([{ downloading: true }]);
    expect(called('plugin:updater|check')).toEqual([{ timeout: 30_000 }]);
    expect(called('plugin:updater|download')).toEqual([{ rid: 3, timeout: 300_000 }]);
    expect(called('plugin:updater|install')).toEqual([{ rid: 3 }]);
    expect(called('update_set_in_progress')).toEqual([{ updating: false }]);
    expect(useUpdate.getState()).toMatchObject({ phase: 'installed', progress: 100 });
    expect(toasts.success).toHaveBeenCalledWith('Приложение обновлено, перезапуск…');
    expect(tracked).toHaveBeenCalledWith('update_started', { to_version: '0.14.0', mandatory: false });
    expect(listeners.size).toBe(0);
  });

  it('refuses, in order, while a recording, an upload or a deferred draft is there', async () => {
    useRecording.setState({ status: 'stopped' });
    useImport.setState({ files: [{ id: 'f', status: 'uploading' } as never] });
    useUpdate.setState({ deferredDraftId: 'd' });
    await flow.installUpdate();
    expect(toasts.warning).toHaveBeenLastCalledWith('Нельзя обновиться во время записи. Остановите запись и попробуйте снова.');
    useRecording.getState().reset();
    await flow.installUpdate();
    expect(toasts.warning).toHaveBeenLastCalledWith('Идёт выгрузка записи. Дождитесь завершения и попробуйте снова.');
    useImport.getState().reset();
    await flow.installUpdate();
    expect(toasts.warning).toHaveBeenLastCalledWith('Сначала отправьте в обработку или удалите текущую запись.');
    expect(calls).toEqual([]);
  });

  it('stops before any download when the disk is short, and goes on when the question fails', async () => {
    handlers.update_available_disk_bytes = () => 629_145_599;
    await flow.installUpdate();
    expect(names()).toEqual(['update_available_disk_bytes']);
    expect(useUpdate.getState()).toMatchObject({ phase: 'error', errorKind: 'disk' });
    expect(useUpdate.getState().error).toBe('Недостаточно свободного места. Освободите ~600 МБ и попробуйте снова.');
    expect(tracked).toHaveBeenCalledWith('update_failed', { stage: 'disk', code: 'disk' });

    calls = [];
    handlers.update_available_disk_bytes = () => Promise.reject(err('generic', 'Internal'));
    await flow.installUpdate();
    expect(useUpdate.getState().phase).toBe('installed');
  });

  it('when the updater finds nothing: not ready for a mandatory update, back to idle for an ordinary one', async () => {
    handlers['plugin:updater|check'] = () => null;
    await flow.installUpdate();
    expect(useUpdate.getState().phase).toBe('idle');
    useUpdate.setState({ phase: 'available', mandatory: true });
    await flow.installUpdate();
    expect(useUpdate.getState()).toMatchObject({ phase: 'error', errorKind: 'not_ready' });
    expect(tracked).toHaveBeenCalledWith('update_failed', { stage: 'download', code: 'none' });
    expect(called('update_set_in_progress')).toHaveLength(2);
  });

  // The core names what holds the install: an upload or an import is not a recording.
  it.each([
    { busy: 'recording', text: 'Обновление отложено: идёт запись. Установите его после окончания записи.' },
    { busy: 'recording_finalize', text: 'Обновление отложено: идёт запись. Установите его после окончания записи.' },
    { busy: 'draft_upload', text: 'Обновление отложено: идёт отправка записи. Установите его после окончания отправки.' },
    { busy: 'order_submit', text: 'Обновление отложено: идёт отправка записи. Установите его после окончания отправки.' },
    { busy: 'file_import', text: 'Обновление отложено: идёт загрузка файлов. Установите его после окончания загрузки.' },
  ])('work started meanwhile ($busy) brings the offer back', async ({ busy, text }) => {
    handlers.update_begin_install = () => Promise.reject({ ...err('update.recording_active'), params: { busy } });
    await flow.installUpdate();
    expect(useUpdate.getState().phase).toBe('available');
    expect(toasts.warning).toHaveBeenCalledWith(text);
    expect(tracked).toHaveBeenCalledWith('update_failed', { stage: 'install', code: 'recording' });
    expect(called('plugin:updater|install')).toEqual([]);
    expect(called('update_set_in_progress')).toEqual([{ updating: false }]);
  });

  it('classifies download and install failures, logs them and keeps the offer', async () => {
    handlers['plugin:updater|download'] = () => Promise.reject('the update request timed out: operation timed out');
    await flow.installUpdate();
    expect(useUpdate.getState()).toMatchObject({ phase: 'error', errorKind: 'timeout', latestVersion: '0.14.0' });
    expect(tracked).toHaveBeenCalledWith('update_failed', { stage: 'download', code: 'timeout' });
    expect(called('frontend_log')).toEqual([
      { level: 'warn', message: '[update] failed (timeout): the update request timed out: operation timed out' },
    ]);

    delete handlers['plugin:updater|download'];
    handlers['plugin:updater|install'] = () => Promise.reject('Permission denied');
    await flow.installUpdate();
    expect(useUpdate.getState()).toMatchObject({ phase: 'error', errorKind: 'install' });
    expect(tracked).toHaveBeenCalledWith('update_failed', { stage: 'install', code: 'install' });
  });

  it('runs one install at a time', async () => {
    let release: () => void = () => {};
    handlers['plugin:updater|check'] = () => new Promise((ok) => (release = () => ok(null)));
    const first = flow.installUpdate();
    await new Promise((ok) => setTimeout(ok, 0));
    // Dropped silently while the first one runs.
    await flow.installUpdate();
    expect(called('update_available_disk_bytes')).toHaveLength(1);
    expect(called('plugin:updater|check')).toHaveLength(1);
    expect(toasts.warning).not.toHaveBeenCalled();
    release();
    await first;
    expect(called('update_set_in_progress')).toHaveLength(1);
  });
});

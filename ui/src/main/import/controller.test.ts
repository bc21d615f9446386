// The import queue runner against a scripted command channel: the pre-check, the extraction,
// three uploads at a time, the estimate and the order.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../../shared/command';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { chargeFor } from './rules';
import { useImport } from './store';

const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));
const tracked = vi.hoisted(() => vi.fn());
vi.mock('../app/analytics', () => ({ track: tracked }));

const controller = await import('./controller');

const MIB = 1024 ** 2;
const GB = 2 * 1024 ** 3;

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let calls: Array<{ cmd: string; args: Record<string, unknown> }>;
// Uploads answer when the test says so.
let uploads: Map<string, { resolve: () => void; reject: (e: CommandError) => void }>;

const err = (code: string): CommandError => ({ kind: 'Api', code, params: {}, message: code });

beforeEach(() => {
  handlers = {};
  calls = [];
  uploads = new Map();
  handlers.order_upload_file = (args) =>
    new Promise<void>((resolve, reject) => uploads.set(args.id as string, { resolve, reject }));
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const h = handlers[cmd];
        return h ? h(args) : null;
      },
    },
  };
  controller.resetQueue();
  useView.setState({ mainView: 'upload', viewStack: ['list'] });
  useWorkspace.setState({ activeOrgGuid: 'p', activeOrgName: 'Личное', listScope: { kind: 'local' } });
  for (const fn of [...Object.values(toasts), tracked]) fn.mockReset();
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

const called = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const files = () => useImport.getState().files;
const statusOf = (name: string) => files().find((f) => f.path.endsWith(`/${name}`))?.status;
const settle = () => new Promise((ok) => setTimeout(ok, 0));

function preCheckAnswers(table: Record<string, Record<string, unknown>>): Handler {
  return (args) =>
    (args.paths as string[]).map((path) => ({
      path,
      status: 'ok',
      size_bytes: 10 * MIB,
      duration_seconds: 60,
      has_video: false,
      probe_fail_reason: null,
      probe_exit_code: null,
      ...table[path.slice(path.lastIndexOf('/') + 1)],
    }));
}

async function finishUpload(name: string, failure?: CommandError) {
  const f = files().find((x) => x.path.endsWith(`/${name}`))!;
  const u = uploads.get(f.id)!;
  if (failure) u.reject(failure);
  else u.resolve();
  await settle();
}

describe('adding files', () => {
  it('keeps 10 of 12, refuses other formats, and pre-checks the new ones in one call', async () => {
    handlers.order_pre_check = preCheckAnswers({});
    const paths = Array.from({ length: 12 }, (_, i) => `/m/f${i}.mp3`);
    await controller.addPaths([...paths, '/m/readme.txt']);
    expect(files()).toHaveLength(10);
    expect(toasts.warning).toHaveBeenCalledWith('Максимум 10 файлов одновременно');
    expect(toasts.error).toHaveBeenCalledWith('Формат не поддерживается: readme.txt');
    expect(called('order_pre_check')).toEqual([{ paths: paths.slice(0, 10) }]);
    // Adding a file already in the queue does nothing, not even the maximum's message.
    toasts.warning.mockReset();
    await controller.addPaths(['/m/f0.mp3']);
    expect(called('order_pre_check')).toHaveLength(1);
    expect(toasts.warning).not.toHaveBeenCalled();
  });

  it('a failed pre-check shows the error and marks the new files not recognised', async () => {
    handlers.order_pre_check = () => Promise.reject(err('generic'));
    await controller.addPaths(['/m/a.mp3', '/m/b.wav']);
    expect(files().map((f) => f.status)).toEqual(['rejected_probe', 'rejected_probe']);
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(called('order_upload_file')).toEqual([]);
  });
});

describe('the queue', () => {
  it('extracts video, uploads three at a time, estimates the done files and settles them', async () => {
    handlers.order_pre_check = preCheckAnswers({
      'film.mp4': { has_video: true, size_bytes: GB },
      'broken.mp4': { has_video: true, size_bytes: GB },
      'junk.mp3': { status: 'rejected_probe', probe_fail_reason: 'exit', probe_exit_code: 1 },
    });
    handlers.order_prepare_audio = (args) =>
      String(args.path).endsWith('film.mp4')
        ? { action: 'extracted', new_path: '/data/upload_extract/b1/film.m4a', new_size_bytes: 100 * MIB, reason: null }
        : { action: 'failed', new_path: args.path, new_size_bytes: null, reason: 'exit' };
    handlers.order_estimate_duration = (args) => ({
      items: (args.identifiers as string[]).map((identifier) => {
        const f = files().find((x) => x.identifier === identifier)!;
        return f.filename === 'd.mp3'
          ? { identifier, status: 'too_long', duration_seconds: 20000 }
          : { identifier, status: 'ok', duration_seconds: 90 };
      }),
    });
    await controller.addPaths(['/m/a.mp3', '/m/film.mp4', '/m/broken.mp4', '/m/junk.mp3', '/m/c.mp3', '/m/d.mp3']);
    await settle();

    expect(tracked).toHaveBeenCalledWith('file_probe_failed', { reason: 'exit', exit_code: 1 });
    expect(tracked).toHaveBeenCalledWith('audio_extract_failed', { reason: 'exit' });
    expect(statusOf('junk.mp3')).toBe('rejected_probe');
    expect(statusOf('broken.mp4')).toBe('rejected_extract');
    // Three upload, the fourth waits; the film goes as its sound.
    expect(called('order_upload_file')).toHaveLength(3);
    expect(files().filter((f) => f.status === 'queued')).toHaveLength(1);
    const film = files().find((f) => f.path === '/m/film.mp4')!;
    expect(film.upload_path).toBe('/data/upload_extract/b1/film.m4a');
    expect(film.filename).toBe('film.m4a');

    controller.onUploadProgress({ id: files()[0].id, chunks_uploaded: 1, total_chunks: 4 }, 1234);
    expect(files()[0]).toMatchObject({ progress: 25, last_chunk_at: 1234 });

    await finishUpload('a.mp3');
    expect(called('order_upload_file')).toHaveLength(4);
    expect(called('order_estimate_duration')).toEqual([]);
    for (const name of ['film.mp4', 'c.mp3', 'd.mp3']) await finishUpload(name);

    const uploaded = called('order_upload_file').map((a) => a.filename);
    expect(uploaded.sort()).toEqual(['a.mp3', 'c.mp3', 'd.mp3', 'film.m4a']);
    const asked = called('order_estimate_duration');
    expect(asked).toHaveLength(1);
    const ids = asked[0].identifiers as string[];
    expect(ids).toEqual([...ids].sort());
    expect(ids).toHaveLength(4);
    expect(statusOf('d.mp3')).toBe('done_too_long');
    expect(files().find((f) => f.filename === 'a.mp3')?.server_duration_seconds).toBe(90);
    expect(useImport.getState().estimating).toBe(false);

    // Removing a done file changes the set: the rest is estimated again; its extracted copy goes.
    controller.removeFile(film.id);
    await settle();
    expect(called('order_cleanup_extract')).toEqual([{ path: '/data/upload_extract/b1/film.m4a' }]);
    expect(called('order_estimate_duration')).toHaveLength(2);
  });

  it('a failed upload toasts and can go again; a cancelled one fails silently', async () => {
    handlers.order_pre_check = preCheckAnswers({});
    handlers.order_estimate_duration = () => Promise.reject(err('generic'));
    await controller.addPaths(['/m/a.mp3', '/m/b.mp3']);
    await settle();
    await finishUpload('a.mp3', err('generic'));
    await finishUpload('b.mp3', err('cancelled'));
    expect(statusOf('a.mp3')).toBe('error');
    expect(statusOf('b.mp3')).toBe('error');
    expect(toasts.error.mock.calls).toEqual([['Не удалось загрузить файл «a.mp3»']]);

    await controller.retryFile(files()[0].id);
    expect(statusOf('a.mp3')).toBe('uploading');
    await finishUpload('a.mp3');
    // The estimate failed: its toast, and the next change of the queue tries again.
    expect(called('order_estimate_duration')).toHaveLength(1);
    expect(toasts.error).toHaveBeenCalledTimes(2);
    handlers.order_estimate_duration = (args) => ({
      items: (args.identifiers as string[]).map((identifier) => ({ identifier, status: 'ok', duration_seconds: 30 })),
    });
    controller.removeFile(files()[1].id);
    await settle();
    expect(called('order_estimate_duration')).toHaveLength(2);
    expect(files()[0].server_duration_seconds).toBe(30);
  });

  it('an expired upload is checked again under a new identifier', async () => {
    handlers.order_pre_check = preCheckAnswers({});
    await controller.addPaths(['/m/a.mp3']);
    await settle();
    await finishUpload('a.mp3');
    const before = files()[0];
    expect(before.status).toBe('done');
    await controller.retryFile(before.id, before.last_chunk_at! + 250 * 60_000 + 1);
    expect(called('order_pre_check')).toHaveLength(2);
    const after = files()[0];
    expect(after.identifier).not.toBe(before.identifier);
    expect(after.status).toBe('uploading');
  });

  it('answers that come after the queue was cleared are dropped, and an orphan sound is removed', async () => {
    handlers.order_pre_check = preCheckAnswers({ 'film.mp4': { has_video: true } });
    let extracted: (v: unknown) => void = () => {};
    handlers.order_prepare_audio = () => new Promise((ok) => (extracted = ok));
    await controller.addPaths(['/m/film.mp4']);
    expect(statusOf('film.mp4')).toBe('extracting');
    controller.resetQueue();
    extracted({ action: 'extracted', new_path: '/data/upload_extract/b2/film.m4a', new_size_bytes: 5, reason: null });
    await settle();
    expect(files()).toEqual([]);
    expect(called('order_cleanup_extract')).toEqual([{ path: '/data/upload_extract/b2/film.m4a' }]);
    expect(called('order_upload_file')).toEqual([]);
  });
});

describe('submitting', () => {
  async function twoDone() {
    handlers.order_pre_check = preCheckAnswers({});
    handlers.order_estimate_duration = (args) => ({
      items: (args.identifiers as string[]).map((identifier) => ({ identifier, status: 'ok', duration_seconds: 300 })),
    });
    await controller.addPaths(['/m/a.mp3', '/m/b.mp3']);
    await settle();
    await finishUpload('a.mp3');
    await finishUpload('b.mp3');
  }

  it('sends the done files as one order, reports it, empties the queue and opens the list', async () => {
    await twoDone();
    handlers.order_submit = () => 'ORD-9';
    const charge = chargeFor(600, 5, 1000);
    expect(await controller.submit({ guid: 'team', name: 'Команда' }, charge)).toBe(true);
    const [sent] = called('order_submit');
    expect(sent.orgGuid).toBe('team');
    expect(sent.folderGuid).toBeNull();
    expect((sent.files as Array<Record<string, unknown>>).map((f) => ({ ...f, identifier: typeof f.identifier }))).toEqual([
      { identifier: 'string', filename: 'a.mp3', language: 'auto', speakers_count: -1, denoiser: 0 },
      { identifier: 'string', filename: 'b.mp3', language: 'auto', speakers_count: -1, denoiser: 0 },
    ]);
    expect(tracked).toHaveBeenCalledWith('order_processed', {
      order_code: 'ORD-9',
      files_count: 2,
      total_duration_seconds: 600,
      is_promo: false,
      payment_source: 'mixed',
      input_method: 'manual_upload',
    });
    expect(toasts.success).toHaveBeenCalledWith('Отправлено на обработку', {
      description: 'Записи появятся в разделе «Все записи» — обычно это занимает 2–3 минуты на файл',
    });
    expect(files()).toEqual([]);
    expect(useWorkspace.getState()).toMatchObject({ activeOrgGuid: 'team', listScope: { kind: 'all' } });
    expect(useView.getState().mainView).toBe('list');
  });

  it('a failed order shows the error and keeps the queue', async () => {
    await twoDone();
    handlers.order_submit = () => Promise.reject(err('order.minutes_not_enough'));
    expect(await controller.submit({ guid: 'p', name: 'Личное' }, chargeFor(600, undefined, 0))).toBe(false);
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(files().map((f) => f.status)).toEqual(['done', 'done']);
    expect(useImport.getState().submitting).toBe(false);
    expect(useView.getState().mainView).toBe('upload');
  });
});

import { describe, expect, it } from 'vitest';
import {
  EXPIRY_MS,
  type ImportFile,
  SIZE_LIMIT,
  afterEstimate,
  afterExtraction,
  afterPreCheck,
  chargeFor,
  importTarget,
  estimateTrigger,
  isAccepted,
  newFile,
  orderFiles,
  orderProcessedProps,
  planAdd,
  readExtraction,
  readPreCheck,
  retryKind,
  rowState,
  submitGate,
  totalSeconds,
  uploadsToStart,
  formatFileSize,
} from './rules';

const MIB = 1024 ** 2;
const GB = 2 * 1024 ** 3;

function file(name: string, over: Partial<ImportFile> = {}): ImportFile {
  return { ...newFile(`/home/u/${name}`, `id-${name}`, `ident-${name}`), size_bytes: 10 * MIB, ...over };
}

describe('adding files', () => {
  it.each([
    ['a.MP3', true],
    ['b.webm', true],
    ['c.Opus', true],
    ['d.txt', false],
    ['mp3', false],
    ['.mp3', false],
    ['e.mp3.exe', false],
    ['f.m3u8', false],
  ])('%s accepted: %s', (name, accepted) => expect(isAccepted(`/x/${name}`)).toBe(accepted));

  const paths = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `/m/f${from + i}.mp3`);

  it('keeps the first 10 of 12 files and tells the maximum', () => {
    const plan = planAdd([], paths(12));
    expect(plan.paths).toEqual(paths(10));
    expect(plan.overflow).toBe(true);
  });

  it('ignores paths already queued or given twice, refuses other formats by name', () => {
    const queue = [file('f0.mp3', { path: '/m/f0.mp3' })];
    const plan = planAdd(queue, ['/m/f0.mp3', '/m/f1.mp3', '/m/f1.mp3', '/m/notes.txt', '/m/x.pdf']);
    expect(plan).toEqual({ paths: ['/m/f1.mp3'], unsupported: ['notes.txt', 'x.pdf'], overflow: false });
  });

  it('fills only the places left; duplicates do not use places', () => {
    const queue = paths(8).map((p, i) => file(`q${i}`, { path: p }));
    expect(planAdd(queue, [...paths(8), ...paths(3, 8)])).toEqual({ paths: paths(2, 8), unsupported: [], overflow: true });
    expect(planAdd(queue, paths(8))).toEqual({ paths: [], unsupported: [], overflow: false });
  });
});

describe('pre-check', () => {
  const result = (over: Record<string, unknown>) =>
    readPreCheck([{ path: '/home/u/a.mp4', size_bytes: GB, duration_seconds: 61.5, has_video: false, status: 'ok', ...over }])[0];

  it.each([
    ['ok audio', { status: 'ok' }, 'queued'],
    ['ok video', { status: 'ok', has_video: true }, 'extracting'],
    ['too big', { status: 'rejected_size' }, 'rejected_size'],
    ['too long', { status: 'rejected_duration' }, 'rejected_duration'],
    ['not media', { status: 'rejected_probe' }, 'rejected_probe'],
    ['unknown verdict', { status: 'weird' }, 'rejected_probe'],
  ])('%s → %s', (_name, over, status) => {
    const f = afterPreCheck(file('a.mp4'), result(over));
    expect(f.status).toBe(status);
    expect(f.size_bytes).toBe(GB);
    expect(f.duration_seconds).toBe(61.5);
  });

  it('a file without an answer is not recognised', () => {
    expect(afterPreCheck(file('a.mp4'), undefined).status).toBe('rejected_probe');
    expect(readPreCheck('junk')).toEqual([]);
  });
});

describe('extraction', () => {
  const x = (action: string, over: Record<string, unknown> = {}) =>
    readExtraction({ action, new_path: '/home/u/a.mp4', new_size_bytes: null, reason: null, ...over });
  const sound = { new_path: '/data/upload_extract/b1/a.m4a', new_size_bytes: 100 * MIB };

  it.each([
    { name: '2 GB video with a 100 MB sound uploads the sound', size: GB, answer: x('extracted', sound), status: 'queued', upload: sound.new_path, cleanup: null },
    { name: 'extracted sound over the limit is refused and removed', size: GB, answer: x('extracted', { ...sound, new_size_bytes: SIZE_LIMIT + 1 }), status: 'rejected_size', upload: sound.new_path, cleanup: sound.new_path },
    { name: 'failed on a big file', size: GB, answer: x('failed', { reason: 'exit' }), status: 'rejected_extract', upload: '/home/u/a.mp4', cleanup: null },
    { name: 'skipped on a big file', size: GB, answer: x('skipped', { reason: 'no_audio' }), status: 'rejected_size', upload: '/home/u/a.mp4', cleanup: null },
    { name: 'failed on a small file uploads the file', size: 10 * MIB, answer: x('failed'), status: 'queued', upload: '/home/u/a.mp4', cleanup: null },
    { name: 'command failed on a small file', size: 10 * MIB, answer: null, status: 'queued', upload: '/home/u/a.mp4', cleanup: null },
    { name: 'command failed on a big file', size: GB, answer: null, status: 'rejected_extract', upload: '/home/u/a.mp4', cleanup: null },
    { name: 'exactly the limit is allowed', size: SIZE_LIMIT, answer: x('failed'), status: 'queued', upload: '/home/u/a.mp4', cleanup: null },
  ])('$name', ({ size, answer, status, upload, cleanup }) => {
    const out = afterExtraction(file('a.mp4', { size_bytes: size, status: 'extracting', has_video: true }), answer);
    expect(out.file.status).toBe(status);
    expect(out.file.upload_path).toBe(upload);
    expect(out.cleanup).toBe(cleanup);
  });

  it('the extracted file gives the shown name and its size', () => {
    const out = afterExtraction(file('a.mp4', { size_bytes: GB }), x('extracted', sound));
    expect(out.file.filename).toBe('a.m4a');
    expect(out.file.extracted_size_bytes).toBe(100 * MIB);
    expect(out.file.path).toBe('/home/u/a.mp4');
  });
});

describe('uploads and expiry', () => {
  it('starts queued files while fewer than three upload', () => {
    const q = (n: string, status: ImportFile['status']) => file(n, { status });
    const queue = [q('a', 'uploading'), q('b', 'queued'), q('c', 'done'), q('d', 'queued'), q('e', 'queued')];
    expect(uploadsToStart(queue).map((f) => f.id)).toEqual(['id-b', 'id-d']);
    expect(uploadsToStart([q('a', 'uploading'), q('b', 'uploading'), q('c', 'uploading'), q('d', 'queued')])).toEqual([]);
  });

  it('a done file expires 250 minutes after its last chunk; its retry checks it again', () => {
    const f = file('a', { status: 'done', last_chunk_at: 0 });
    expect(rowState(f, EXPIRY_MS)).toEqual({ kind: 'done', seconds: null });
    expect(rowState(f, EXPIRY_MS + 1)).toEqual({ kind: 'expired' });
    expect(retryKind(f, EXPIRY_MS)).toBeNull();
    expect(retryKind(f, EXPIRY_MS + 1)).toBe('recheck');
    expect(retryKind(file('b', { status: 'error' }), 0)).toBe('upload');
    expect(retryKind(file('c', { status: 'rejected_size' }), 0)).toBeNull();
  });
});

describe('estimate', () => {
  const done = (n: string, over: Partial<ImportFile> = {}) => file(n, { status: 'done', ...over });

  it.each([
    { name: 'something still on its way', queue: [done('b'), file('a', { status: 'uploading' })], last: null, want: null },
    { name: 'nothing done', queue: [file('a', { status: 'error' })], last: null, want: null },
    { name: 'done files, sorted', queue: [done('b'), done('a'), file('c', { status: 'rejected_size' })], last: null, want: ['ident-a', 'ident-b'] },
    { name: 'the same set as last time', queue: [done('b'), done('a')], last: 'ident-a|ident-b', want: null },
    { name: 'a set that grew', queue: [done('b'), done('a')], last: 'ident-a', want: ['ident-a', 'ident-b'] },
  ])('$name', ({ queue, last, want }) => expect(estimateTrigger(queue, last)).toEqual(want));

  it('stores the server duration, or settles the file as too long or failed', () => {
    const items = [
      { identifier: 'ident-a', status: 'ok', duration_seconds: 90 },
      { identifier: 'ident-b', status: 'too_long', duration_seconds: 20000 },
      { identifier: 'ident-c', status: 'unreadable', duration_seconds: null },
    ];
    expect(afterEstimate(done('a'), items).server_duration_seconds).toBe(90);
    expect(afterEstimate(done('b'), items).status).toBe('done_too_long');
    expect(afterEstimate(done('c'), items).status).toBe('done_failed');
    expect(afterEstimate(done('d'), items)).toEqual(done('d'));
  });
});

describe('summary', () => {
  it('counts done, unexpired files: the server duration first, under a second as one; too long does not count', () => {
    const now = EXPIRY_MS + 10;
    const queue = [
      file('a', { status: 'done', last_chunk_at: now, duration_seconds: 100, server_duration_seconds: 120 }),
      file('b', { status: 'done', last_chunk_at: now, duration_seconds: 0.3 }),
      file('c', { status: 'done_too_long', last_chunk_at: now, duration_seconds: 20000 }),
      file('d', { status: 'done', last_chunk_at: 0, duration_seconds: 500 }),
      file('e', { status: 'done', last_chunk_at: now, duration_seconds: 59.6 }),
    ];
    expect(totalSeconds(queue, now)).toBe(181);
  });

  it.each([
    { name: 'balance only, enough', quota: undefined, balance: 600, want: { kind: 'balance', balanceLeft: 0, shortfall: 0 }, source: 'balance' },
    { name: 'balance only, short', quota: undefined, balance: 100, want: { kind: 'balance', shortfall: 500 }, source: 'balance' },
    { name: 'unlimited plan', quota: null, balance: 0, want: { kind: 'unlimited', shortfall: 0 }, source: 'quota' },
    { name: 'quota covers it', quota: 20, balance: 0, want: { kind: 'quota', fromQuota: 600, fromBalance: 0, quotaLeft: 600, shortfall: 0 }, source: 'quota' },
    { name: 'quota then balance', quota: 5, balance: 400, want: { kind: 'quota', fromQuota: 300, fromBalance: 300, quotaLeft: 0, balanceLeft: 100, shortfall: 0 }, source: 'mixed' },
    { name: 'quota and balance short', quota: 5, balance: 100, want: { kind: 'quota', fromQuota: 300, fromBalance: 300, shortfall: 200 }, source: 'mixed' },
    { name: 'empty quota, balance pays', quota: 0, balance: 900, want: { kind: 'quota', fromQuota: 0, fromBalance: 600, shortfall: 0 }, source: 'balance' },
  ])('charge: $name', ({ quota, balance, want, source }) => {
    const charge = chargeFor(600, quota, balance);
    expect(charge).toMatchObject({ total: 600, ...want });
    expect(orderProcessedProps('ORD-1', 2, charge)).toEqual({
      order_code: 'ORD-1',
      files_count: 2,
      total_duration_seconds: 600,
      is_promo: false,
      payment_source: source,
      input_method: 'manual_upload',
    });
  });

  const short = chargeFor(600, undefined, 0);
  const shortQuota = chargeFor(600, 1, 0);
  const user = { id: 7, is_postpaid: false };
  const own = { guid: 'p', type: 'personal', owner: { id: 7 }, spend_minutes_mode: 'common_bank' };
  it.each([
    { name: 'no target', charge: short, ws: null, u: user, expired: false, want: { kind: 'no_target' } },
    { name: 'expired files', charge: chargeFor(60, undefined, 600), ws: own, u: user, expired: true, want: { kind: 'expired' } },
    { name: 'enough minutes', charge: chargeFor(60, undefined, 600), ws: own, u: user, expired: false, want: { kind: 'allowed', note: false } },
    { name: 'enterprise', charge: short, ws: { ...own, type: 'enterprise' }, u: user, expired: false, want: { kind: 'allowed', note: false } },
    { name: 'owned by a post-paid user', charge: short, ws: own, u: { id: 7, is_postpaid: true }, expired: false, want: { kind: 'allowed', note: false } },
    { name: 'own common bank', charge: short, ws: own, u: user, expired: false, want: { kind: 'blocked', withQuota: false, shortfall: 600 } },
    { name: 'own common bank with a quota', charge: shortQuota, ws: own, u: user, expired: false, want: { kind: 'blocked', withQuota: true, shortfall: 540 } },
    { name: 'someone else’s common bank', charge: short, ws: { ...own, owner: { id: 9 } }, u: user, expired: false, want: { kind: 'allowed', note: true } },
    { name: 'own, distributed', charge: short, ws: { ...own, spend_minutes_mode: 'distributed_by_admin' }, u: user, expired: false, want: { kind: 'allowed', note: true } },
  ])('gate: $name', ({ charge, ws, u, expired, want }) =>
    expect(submitGate({ charge, workspace: ws, user: u, anyExpired: expired })).toEqual(want),
  );

  it('orders only the done files, with the import defaults', () => {
    const queue = [file('a.mp3', { status: 'done' }), file('b.mp3', { status: 'done_too_long' }), file('c.mp3', { status: 'error' })];
    expect(orderFiles(queue)).toEqual([{ identifier: 'ident-a.mp3', filename: 'a.mp3', language: 'auto', speakers_count: -1, denoiser: 0 }]);
  });
});

describe('target', () => {
  const personal = { guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } };
  const others = { guid: 'o', name: '', type: 'personal', owner: { id: 9 } };
  const team = { guid: 't', name: 'Команда', type: 'team', owner: { id: 9 } };
  it.each([
    { name: 'the active workspace', list: [others, personal, team], active: 't', want: 't' },
    { name: 'no active one: the user’s personal workspace', list: [others, personal, team], active: null, want: 'p' },
    { name: 'an active one that is not listed', list: [others, personal], active: 'gone', want: 'p' },
    { name: 'no personal workspace of the user', list: [others, team], active: null, want: null },
    { name: 'the list could not be read', list: undefined, active: 't', want: null },
  ])('$name', ({ list, active, want }) => expect(importTarget(list, active, 7)?.guid ?? null).toBe(want));
});

describe('file sizes', () => {
  const units = { mb: 'МБ', gb: 'ГБ' };
  it.each([
    [0, '—'],
    [1, '0,1 МБ'],
    [400 * 1024, '0,4 МБ'],
    [5.25 * 1024 ** 2, '5,3 МБ'],
    [10 * 1024 ** 2, '10 МБ'],
    [2 * 1024 ** 3, '2.0 ГБ'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatFileSize(bytes, units)).toBe(text);
  });
});

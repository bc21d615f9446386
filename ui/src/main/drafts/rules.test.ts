import { describe, expect, it } from 'vitest';
import {
  type Draft,
  type RecordingItem,
  dearerPlanExists,
  diskUsage,
  draftActions,
  draftState,
  failedTextKey,
  filterCounts,
  filterDrafts,
  formatDiskSize,
  matchItem,
  minutesCheck,
  networkBackoffMs,
  networkTick,
  newestFirst,
  orderProcessedProps,
  planLinks,
  progressPercent,
  readDrafts,
  sentWithFiles,
  settleDelayMs,
  settleGoesOn,
  settleKey,
  shortfallSeconds,
  stallTick,
  uploadFailedProps,
  visibleColumns,
} from './rules';
import { testDraft } from './testDraft';

const MIB = 1024 ** 2;

const draft = testDraft;

describe('readDrafts', () => {
  it('keeps drafts with an id and a known status, filling what is missing', () => {
    const list = readDrafts([
      { id: 'a', status: 'uploading', size_bytes: 5, topic: '', integrity: 'suspect' },
      { id: 'b', status: 'weird' },
      { status: 'recorded' },
      null,
    ]);
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ id: 'a', topic: null, filename: 'a.mp3', size_bytes: 5, integrity: 'suspect', conference_id: null });
    expect(readDrafts({ not: 'a list' })).toEqual([]);
  });
});

describe('sizes and disk usage', () => {
  it.each([
    [0, '—'],
    [1.4 * MIB, '1 МБ'],
    [512 * MIB, '512 МБ'],
    [1023.4 * MIB, '1023 МБ'],
    [1024 * MIB, '1.0 ГБ'],
    [1.55 * 1024 * MIB, '1.6 ГБ'],
  ])('%d bytes read %s', (bytes, shown) => {
    expect(formatDiskSize(bytes)).toBe(shown);
  });

  it('counts drafts without a recording or with their file; clearing takes completed ones with a file', () => {
    const drafts = [
      draft({ id: 'local', size_bytes: 1 * MIB }),
      draft({ id: 'sent', status: 'completed', conference_id: 'c1', size_bytes: 2 * MIB }),
      draft({ id: 'gone', status: 'completed', conference_id: 'c2', size_bytes: 4 * MIB, error_code: 'recording_missing' }),
      draft({ id: 'empty', status: 'completed', conference_id: 'c3', size_bytes: 0 }),
    ];
    expect(diskUsage(drafts)).toBe(3 * MIB);
    expect(sentWithFiles(drafts).map((d) => d.id)).toEqual(['sent']);
  });
});

describe('filters, order and columns', () => {
  const drafts = [
    draft({ id: 'r', status: 'recorded', created_at: 3 }),
    draft({ id: 'u', status: 'uploading', created_at: 5 }),
    draft({ id: 'f', status: 'failed', created_at: 1 }),
    draft({ id: 'p', status: 'processing', created_at: 4 }),
    draft({ id: 'c', status: 'completed', created_at: 2 }),
  ];
  it('counts and filters by status', () => {
    expect(filterCounts(drafts)).toEqual({ all: 5, recorded: 1, uploading: 1, failed: 1 });
    expect(filterDrafts(drafts, 'failed').map((d) => d.id)).toEqual(['f']);
    expect(filterDrafts(drafts, 'all')).toHaveLength(5);
  });
  it('newest first', () => {
    expect(newestFirst(drafts).map((d) => d.id)).toEqual(['u', 'p', 'r', 'c', 'f']);
  });
  it.each([
    [659, { size: false, duration: false, date: false }],
    [660, { size: false, duration: false, date: true }],
    [800, { size: false, duration: true, date: true }],
    [940, { size: true, duration: true, date: true }],
  ])('a list %i pixels wide', (width, shown) => {
    expect(visibleColumns(width)).toEqual(shown);
  });
});

describe('state and actions of a row', () => {
  const cases: Array<{ name: string; d: Draft; state: ReturnType<typeof draftState>; actions: string }> = [
    { name: 'recorded', d: draft(), state: { kind: 'not_sent' }, actions: 'process download remove' },
    { name: 'suspect', d: draft({ integrity: 'suspect' }), state: { kind: 'suspect' }, actions: 'process download remove' },
    { name: 'uploading', d: draft({ status: 'uploading' }), state: { kind: 'uploading', percent: 25 }, actions: '' },
    { name: 'processing', d: draft({ status: 'processing' }), state: { kind: 'processing' }, actions: '' },
    {
      name: 'completed',
      d: draft({ status: 'completed', conference_id: 'c' }),
      state: { kind: 'done' },
      actions: 'download remove',
    },
    {
      name: 'failed for the network',
      d: draft({ status: 'failed', error_code: 'network' }),
      state: { kind: 'failed', textKey: 'draft_error.network' },
      actions: 'retry download remove',
    },
    {
      name: 'failed, file missing',
      d: draft({ status: 'failed', error_code: 'recording_missing' }),
      state: { kind: 'failed', textKey: 'draft_error.recording_missing' },
      actions: 'remove',
    },
    {
      name: 'failed, order gone',
      d: draft({ status: 'failed', error_code: 'order_gone' }),
      state: { kind: 'failed', textKey: 'draft_error.order_gone' },
      actions: 'download remove',
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(draftState(c.d, { draft_id: c.d.id, chunks_uploaded: 1, total_chunks: 4 })).toEqual(c.state);
      const actions = draftActions(c.d);
      expect((Object.keys(actions) as Array<keyof typeof actions>).filter((k) => actions[k]).join(' ')).toBe(c.actions);
    });
  }
  it('an unknown or missing error code reads as the plain error', () => {
    expect(failedTextKey('teapot')).toBe('draft_error.other');
    expect(failedTextKey(null)).toBe('draft_error.other');
  });
});

describe('event effects', () => {
  it('progress percentages and the analytics of the processing events', () => {
    expect(progressPercent(undefined)).toBeNull();
    expect(progressPercent({ draft_id: 'd', chunks_uploaded: 0, total_chunks: 0 })).toBeNull();
    expect(progressPercent({ draft_id: 'd', chunks_uploaded: 2, total_chunks: 3 })).toBe(67);
    expect(orderProcessedProps(draft({ duration_ms: 61_500 }), null)).toEqual({
      order_code: 'unknown',
      files_count: 1,
      total_duration_seconds: 62,
      is_promo: false,
      payment_source: 'balance',
      input_method: 'call_recording',
    });
    expect(uploadFailedProps(null, undefined)).toEqual({ error_code: 'unknown', bytes_done_pct: null });
    expect(uploadFailedProps('network', { draft_id: 'd', chunks_uploaded: 1, total_chunks: 8 })).toEqual({
      error_code: 'network',
      bytes_done_pct: 13,
    });
  });
});

describe('stalled uploads', () => {
  it('starts the clock at first sight, reports once after 3 minutes and forgets drafts that moved on', () => {
    const up = [draft({ id: 'u', status: 'uploading' })];
    let s = stallTick({ lastProgressAt: {}, reported: [] }, up, 0);
    expect(s.stalled).toEqual([]);
    s = stallTick(s.state, up, 180_000);
    expect(s.stalled).toEqual([]);
    s = stallTick(s.state, up, 180_001);
    expect(s.stalled).toEqual(['u']);
    s = stallTick(s.state, up, 400_000);
    expect(s.stalled).toEqual([]);
    s = stallTick(s.state, [draft({ id: 'u', status: 'failed' })], 410_000);
    expect(s.state).toEqual({ lastProgressAt: {}, reported: [] });
  });
  it('a progress moves the clock', () => {
    const up = [draft({ id: 'u', status: 'uploading' })];
    const s = stallTick({ lastProgressAt: { u: 100_000 }, reported: [] }, up, 200_000);
    expect(s.stalled).toEqual([]);
  });
});

describe('network retries', () => {
  it.each([
    [0, 60_000],
    [1, 120_000],
    [2, 300_000],
    [3, 600_000],
    [9, 600_000],
  ])('after %i retries the wait is %i ms', (attempts, ms) => {
    expect(networkBackoffMs(attempts)).toBe(ms);
  });

  it('marks first, then retries 60, 120, 300 and 600 s apart', () => {
    const failed = [draft({ id: 'n', status: 'failed', error_code: 'network' })];
    let t = networkTick({}, failed, 0);
    expect(t.retry).toEqual([]);
    const retriedAt: number[] = [];
    for (let now = 30_000; now <= 1_800_000; now += 30_000) {
      t = networkTick(t.marks, failed, now);
      if (t.retry.length > 0) retriedAt.push(now);
    }
    expect(retriedAt.slice(0, 5)).toEqual([60_000, 180_000, 480_000, 1_080_000, 1_680_000]);
  });

  it('the network coming back retries every such draft, first-seen ones included; others lose their marks', () => {
    const drafts = [
      draft({ id: 'n', status: 'failed', error_code: 'network' }),
      draft({ id: 'u', status: 'uploading' }),
      draft({ id: 'x', status: 'failed', error_code: 'upload_stalled' }),
    ];
    const t = networkTick({ u: { attempts: 1, since: 0 }, x: { attempts: 2, since: 0 } }, drafts, 10, true);
    expect(t.retry).toEqual(['n']);
    expect(t.marks).toEqual({ n: { attempts: 1, since: 10 }, u: { attempts: 1, since: 0 } });
  });
});

describe('settling processing', () => {
  it.each([
    [1, 1500],
    [2, 3000],
    [3, 6000],
    [4, 12000],
    [5, 15000],
    [6, 15000],
  ])('call %i waits %i ms', (n, ms) => {
    expect(settleDelayMs(n)).toBe(ms);
  });

  it('the set: processing with an order, or failed with an order and no reason', () => {
    const drafts = [
      draft({ id: 'p', status: 'processing', order_code: 'o1' }),
      draft({ id: 'p0', status: 'processing' }),
      draft({ id: 'f', status: 'failed', order_code: 'o2' }),
      draft({ id: 'fr', status: 'failed', order_code: 'o3', declining_reason_code: 'bad' }),
    ];
    expect(settleKey(drafts)).toBe('f:failed|p:processing');
    expect(settleGoesOn(6, drafts)).toBe(true);
    const failedOnly = [draft({ id: 'f', status: 'failed', order_code: 'o2' })];
    expect(settleGoesOn(5, failedOnly)).toBe(true);
    expect(settleGoesOn(6, failedOnly)).toBe(false);
    expect(settleGoesOn(0, [draft()])).toBe(false);
  });
});

describe('linking drafts to recordings', () => {
  const d = draft({ id: 'd1', status: 'processing', topic: 'Планёрка' });
  const item = (over: Partial<RecordingItem>): RecordingItem => ({ id: 1, status: 1, conference: { guid: 'g1' }, ...over });
  const cases: Array<{ name: string; d?: Draft; items: RecordingItem[]; guid: string | null }> = [
    { name: 'by draft id', items: [item({ draft_id: 'd1' })], guid: 'g1' },
    { name: 'by draft id and a suffix', items: [item({ draft_id: 'd1-2', conference: { guid: 'g2' } })], guid: 'g2' },
    { name: 'not by a longer id', items: [item({ draft_id: 'd10' })], guid: null },
    // A title is no proof: a same-titled recording may be anyone's in a team workspace.
    {
      name: 'id matches win over titles',
      items: [item({ topic: 'Планёрка', conference: { guid: 't' }, creation_date: '2027' }), item({ draft_id: 'd1', conference: { guid: 'i' } })],
      guid: 'i',
    },
    { name: 'never by topic', items: [item({ topic: 'Планёрка' })], guid: null },
    { name: 'never by the recording topic with .mp3', items: [item({ conference: { guid: 'g3', topic: 'Планёрка.mp3' } })], guid: null },
    {
      name: 'never by file name',
      d: draft({ id: 'd1', status: 'processing', filename: 'd1.mp3' }),
      items: [item({ topic: 'd1.mp3' })],
      guid: null,
    },
    { name: 'only items with a recording guid', items: [item({ draft_id: 'd1', conference: null })], guid: null },
    {
      name: 'the latest creation date, then the higher id',
      items: [
        item({ id: 9, draft_id: 'd1', creation_date: '2026-01-01', conference: { guid: 'old' } }),
        item({ id: 2, draft_id: 'd1', creation_date: '2026-02-01', conference: { guid: 'low' } }),
        item({ id: 10, draft_id: 'd1', creation_date: '2026-02-01', conference: { guid: 'high' } }),
      ],
      guid: 'high',
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(matchItem(c.d ?? d, c.items)?.conference?.guid ?? null).toBe(c.guid);
    });
  }

  it('plans links for processing drafts; a known recording links once it is done or failed', () => {
    const drafts = [
      d,
      draft({ id: 'rec', status: 'recorded', topic: 'Планёрка' }),
      draft({ id: 'k2', status: 'processing', conference_id: 'c2', order_code: 'o2' }),
      draft({ id: 'k3', status: 'processing', conference_id: 'c3', order_code: 'o3' }),
      draft({ id: 'k1', status: 'processing', conference_id: 'c1', order_code: 'o1' }),
    ];
    const items: RecordingItem[] = [
      item({ draft_id: 'd1', status: 1, topic: 'С сервера' }),
      item({ status: 2, conference: { guid: 'c2', topic: 'Готово' } }),
      item({ status: 3, declining_reason_code: 'too_quiet', conference: { guid: 'c3' } }),
      item({ status: 0, conference: { guid: 'c1' } }),
    ];
    const { links, failed } = planLinks(drafts, items);
    expect(links).toEqual([
      { draftId: 'd1', conferenceGuid: 'g1', conferenceStatus: 1, decliningReasonCode: null, topic: 'С сервера' },
      { draftId: 'k2', conferenceGuid: 'c2', conferenceStatus: 2, decliningReasonCode: null, topic: 'Готово' },
      { draftId: 'k3', conferenceGuid: 'c3', conferenceStatus: 3, decliningReasonCode: 'too_quiet', topic: null },
    ]);
    expect(failed.map((l) => l.draftId)).toEqual(['k3']);
  });

  // The core links a draft without an order by title and keeps it processing: the page must not
  // complete it (and offer to delete its audio) because that recording is done.
  it('a recording linked by title alone is not settled by the page', () => {
    const done = (over: Partial<RecordingItem>) => item({ status: 2, topic: 'Планёрка', conference: { guid: 'c' }, ...over });
    const linked = draft({ id: 'd1', status: 'processing', topic: 'Планёрка', conference_id: 'c' });
    const rows: Array<{ name: string; d: Draft; item: RecordingItem; linked: boolean }> = [
      { name: 'no order, the recording has no draft id', d: linked, item: done({}), linked: false },
      { name: 'no order, another draft’s id', d: linked, item: done({ draft_id: 'd2' }), linked: false },
      { name: 'no order, its own id', d: linked, item: done({ draft_id: 'd1-1' }), linked: true },
      { name: 'an order named the recording', d: { ...linked, order_code: 'o1' }, item: done({}), linked: true },
    ];
    for (const row of rows) {
      expect(planLinks([row.d], [row.item]).links.length === 1, row.name).toBe(row.linked);
    }
  });
});

describe('the minutes shortfall of a retry', () => {
  it.each([
    { name: 'unlimited quota', quota: null, balance: 0, ms: 3_600_000, short: 0 },
    { name: 'no quota, enough balance', quota: undefined, balance: 60, ms: 60_000, short: 0 },
    { name: 'no quota, balance short', quota: undefined, balance: 30, ms: 60_000, short: 30 },
    { name: 'partial second rounds up', quota: undefined, balance: 60, ms: 60_001, short: 1 },
    { name: 'quota first, then balance', quota: 1, balance: 30, ms: 120_000, short: 30 },
    { name: 'quota covers it', quota: 5, balance: 0, ms: 300_000, short: 0 },
    { name: 'negative balance counts as none', quota: undefined, balance: -100, ms: 10_000, short: 10 },
  ])('$name', ({ quota, balance, ms, short }) => {
    expect(shortfallSeconds({ durationMs: ms, quotaRemainingMinutes: quota, balanceSeconds: balance })).toBe(short);
  });

  const failed = draft({ status: 'failed', error_code: 'minutes_not_enough', duration_ms: 600_000, target_org_guid: 'team' });
  it('the target workspace gives the balance, else the personal one; distributed minutes only warn', () => {
    const personal = { guid: 'me', type: 'personal', balance_seconds: 0 };
    expect(minutesCheck(failed, [personal, { guid: 'team', balance_seconds: 600 }], null)).toEqual({ kind: 'enough' });
    expect(minutesCheck(failed, [personal], null)).toEqual({ kind: 'short', seconds: 600, minutes: 10 });
    expect(minutesCheck(failed, [{ guid: 'team', balance_seconds: 1, spend_minutes_mode: 'distributed_by_admin' }], null)).toEqual({
      kind: 'distributed',
    });
    const sub = { subscription: { plan_code: 'pro', quota: { remaining_minutes: 9 } } };
    expect(minutesCheck(failed, [{ guid: 'team', balance_seconds: 1 }], sub)).toEqual({ kind: 'short', seconds: 59, minutes: 1 });
    expect(minutesCheck(failed, [], { subscription: { quota: { remaining_minutes: null } } })).toEqual({ kind: 'enough' });
  });

  it('a dearer public plan than the current one', () => {
    const plans = [
      { code: 'free', price_rub: 0 },
      { code: 'pro', price_rub: 990 },
      { code: 'secret', price_rub: 5000, is_public: false },
    ];
    expect(dearerPlanExists(plans, null)).toBe(true);
    expect(dearerPlanExists(plans, 'pro')).toBe(false);
    expect(dearerPlanExists(undefined, 'pro')).toBe(false);
  });
});

// The recordings list's rules: rows merged from items and drafts, day groups, paging, polling,
// selection ranges, deletion and search highlights.
import { describe, expect, it } from 'vitest';
import type { Draft } from '../drafts/rules';
import {
  type ListItem,
  type MergeContext,
  clickSelect,
  dayLabel,
  deletionPlan,
  effectiveSearch,
  durationKey,
  durationParts,
  groupByDay,
  highlight,
  itemIcon,
  mergeRows,
  needsPolling,
  newFailed,
  nextPage,
  ownerLine,
  showsLinkMark,
  uploadPercent,
} from './rules';

const item = (guid: string, over: Partial<ListItem> = {}): ListItem => ({
  id: Number(guid.replace(/\D/g, '')) || 1,
  status: 2,
  topic: null,
  draft_id: null,
  creation_date: '2026-03-02T08:00:00Z',
  conference: { guid, topic: guid ? `Запись ${guid}` : null, create_datetime: '2026-03-02T08:00:00Z', duration: 60 },
  ...over,
});

const draft = (id: string, over: Partial<Draft> = {}): Draft => ({
  id,
  status: 'uploading',
  created_at: Date.parse('2026-03-02T09:00:00Z') / 1000,
  topic: null,
  filename: `${id}.mp3`,
  size_bytes: 1,
  duration_ms: 1,
  conference_id: null,
  order_code: null,
  error_code: null,
  declining_reason_code: null,
  target_org_guid: 'org',
  target_folder_guid: null,
  integrity: 'ok',
  recording_session_id: null,
  ...over,
});

const ctx = (over: Partial<MergeContext> = {}): MergeContext => ({
  orgGuid: 'org',
  scope: { kind: 'all' },
  shown: [],
  searching: false,
  ...over,
});

const keys = (rows: ReturnType<typeof mergeRows>) => rows.map((r) => r.key);

describe('merged rows', () => {
  const rows: Array<{ name: string; items: ListItem[]; drafts?: Draft[]; ctx?: Partial<MergeContext>; keys: string[] }> = [
    {
      name: 'each recording once, by guid',
      items: [item('c1'), item('c2'), item('c1', { id: 99 })],
      keys: ['c:c1', 'c:c2'],
    },
    {
      name: 'newest first across items and drafts; the recording date before the item date',
      items: [
        item('c1', { conference: { guid: 'c1', create_datetime: '2026-03-01T10:00:00Z' }, creation_date: '2026-03-03T00:00:00Z' }),
        item('c2', { conference: { guid: 'c2', create_datetime: '' }, creation_date: '2026-03-02T10:00:00Z' }),
      ],
      drafts: [draft('d1')],
      keys: ['c:c2', 'd:d1', 'c:c1'],
    },
    {
      name: 'an item without a recording: shown with a topic or without a draft, not for a local draft',
      items: [
        item('', { id: 1, topic: 'Загрузка', draft_id: 'x' }),
        item('', { id: 2, draft_id: 'y' }),
        item('', { id: 3 }),
        item('', { id: 4, topic: 'Моя', draft_id: 'd1-2' }),
      ],
      drafts: [draft('d1', { status: 'processing' })],
      keys: ['i:1', 'i:3'],
    },
    {
      name: 'drafts uploading, processing or failed into this workspace; not recorded or done ones',
      items: [],
      drafts: [
        draft('up', { created_at: 100 }),
        draft('pr', { status: 'processing', created_at: 200 }),
        draft('fa', { status: 'failed', created_at: 300 }),
        draft('re', { status: 'recorded' }),
        draft('co', { status: 'completed' }),
        draft('other', { target_org_guid: 'org-2' }),
      ],
      keys: ['d:fa', 'd:pr', 'd:up'],
    },
    {
      name: 'no draft that has its recording, was shown, or matches an item',
      items: [item('c1', { draft_id: 'm-1' })],
      drafts: [draft('linked', { conference_id: 'c9' }), draft('shown'), draft('m')],
      ctx: { shown: ['shown'] },
      keys: ['c:c1'],
    },
    {
      name: 'a draft into a folder shows in that folder and in all, not in another folder',
      items: [],
      drafts: [draft('f1', { target_folder_guid: 'fold' }), draft('root')],
      ctx: { scope: { kind: 'folder', folderGuid: 'fold' } },
      keys: ['d:f1'],
    },
    { name: 'a search lists no drafts', items: [item('c1')], drafts: [draft('d1')], ctx: { searching: true }, keys: ['c:c1'] },
  ];
  for (const row of rows) {
    it(row.name, () => expect(keys(mergeRows(row.items, row.drafts ?? [], ctx(row.ctx)))).toEqual(row.keys));
  }
});

describe('day groups', () => {
  // Wednesday 4 March 2026, 15:00 local time.
  const now = new Date(2026, 2, 4, 15, 0, 0);
  const at = (day: number, hour = 10) => new Date(2026, 2, day, hour, 0, 0).getTime();
  const rows: Array<{ name: string; time: number; kind: string }> = [
    { name: 'this morning', time: at(4, 0), kind: 'today' },
    { name: 'late last night', time: new Date(2026, 2, 3, 23, 59).getTime(), kind: 'yesterday' },
    { name: 'Monday of this week', time: at(2), kind: 'weekday' },
    { name: 'Sunday of last week', time: at(1), kind: 'date' },
    { name: 'last year', time: new Date(2025, 11, 31).getTime(), kind: 'date' },
    { name: 'no date', time: 0, kind: 'unknown' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(dayLabel(row.time, now).kind).toBe(row.kind));
  }

  it('on a Monday, two days back is already a date', () => {
    expect(dayLabel(at(7), new Date(2026, 2, 9, 12)).kind).toBe('date');
  });

  it('consecutive rows of one day form one group', () => {
    const groups = groupByDay([{ time: at(4, 12) }, { time: at(4, 9) }, { time: at(3) }, { time: 0 }], now);
    expect(groups.map((g) => [g.label.kind, g.rows.length])).toEqual([
      ['today', 2],
      ['yesterday', 1],
      ['unknown', 1],
    ]);
  });
});

describe('paging', () => {
  const page = (n: number, total: number) => ({ items: Array.from({ length: n }, (_, i) => item(`c${i}`)), total_count: total });
  const rows: Array<{ name: string; pages: ReturnType<typeof page>[]; next: number | undefined }> = [
    { name: 'first page short of the total', pages: [page(50, 120)], next: 2 },
    { name: 'two pages short of the total', pages: [page(50, 120), page(50, 120)], next: 3 },
    { name: 'all loaded', pages: [page(50, 120), page(50, 120), page(20, 120)], next: undefined },
    { name: 'exactly one page', pages: [page(50, 50)], next: undefined },
    // A service that counts more than it gives would be asked for empty pages for ever.
    { name: 'an empty page ends the paging', pages: [page(50, 120), page(0, 120)], next: undefined },
    { name: 'nothing at all', pages: [page(0, 0)], next: undefined },
  ];
  for (const row of rows) {
    it(row.name, () => expect(nextPage(row.pages)).toBe(row.next));
  }
});

describe('polling and failures', () => {
  const rows: Array<{ name: string; items: ListItem[]; drafts: Draft[]; poll: boolean }> = [
    { name: 'all done', items: [item('a'), item('b', { status: 3 })], drafts: [], poll: false },
    ...[-1, 0, 1].map((status) => ({ name: `an item of status ${status}`, items: [item('a', { status })], drafts: [], poll: true })),
    { name: 'a processing draft', items: [item('a')], drafts: [draft('d', { status: 'processing' })], poll: true },
    { name: 'an uploading draft only', items: [item('a')], drafts: [draft('d')], poll: false },
  ];
  for (const row of rows) {
    it(row.name, () => expect(needsPolling(row.items, row.drafts)).toBe(row.poll));
  }

  it('reports only failed items not seen before', () => {
    const items = [item('a', { status: 3 }), item('b', { declining_reason_code: '010' }), item('c')];
    expect(newFailed(new Set(), items)).toEqual(['a', 'b']);
    expect(newFailed(new Set(['a']), items)).toEqual(['b']);
  });
});

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  const rows: Array<{ name: string; start: { selected: string[]; anchor: string | null }; click: string; shift: boolean; selected: string[]; anchor: string }> = [
    { name: 'a click selects and anchors', start: { selected: [], anchor: null }, click: 'b', shift: false, selected: ['b'], anchor: 'b' },
    { name: 'a click on a selected row unselects it', start: { selected: ['b', 'c'], anchor: 'c' }, click: 'b', shift: false, selected: ['c'], anchor: 'b' },
    { name: 'shift adds the range down', start: { selected: ['b'], anchor: 'b' }, click: 'd', shift: true, selected: ['b', 'c', 'd'], anchor: 'd' },
    { name: 'shift adds the range up, keeping others', start: { selected: ['e', 'd'], anchor: 'd' }, click: 'a', shift: true, selected: ['e', 'd', 'a', 'b', 'c'], anchor: 'a' },
    { name: 'shift without an anchor toggles', start: { selected: [], anchor: null }, click: 'c', shift: true, selected: ['c'], anchor: 'c' },
    { name: 'shift from an anchor gone from the list toggles', start: { selected: ['x'], anchor: 'x' }, click: 'c', shift: true, selected: ['x', 'c'], anchor: 'c' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(clickSelect(row.start, order, row.click, row.shift)).toEqual({ selected: row.selected, anchor: row.anchor }));
  }

  it('deletes only what the policy allows and is not locked', () => {
    const items = [
      item('a'),
      item('b', { policy: { delete_conference: false } }),
      item('c', { is_access_locked: true }),
      item('d', { policy: { delete_conference: null } }),
    ];
    expect(deletionPlan(['a', 'b', 'c', 'd', 'gone'], items)).toEqual({ guids: ['a', 'd'], refused: 3 });
  });
});

describe('a row', () => {
  const icons: Array<{ name: string; item: ListItem; icon: string; link: boolean }> = [
    { name: 'ready recording with a link', item: item('a', { conference: { guid: 'a', has_public_link: true } }), icon: 'recording', link: true },
    { name: 'imported file', item: item('a', { source_type: 'upload' }), icon: 'upload', link: false },
    { name: 'processing', item: item('a', { status: 1, conference: { guid: 'a', has_public_link: true } }), icon: 'processing', link: false },
    { name: 'no recording yet', item: item(''), icon: 'processing', link: false },
    { name: 'declined', item: item('a', { declining_reason_code: '001', conference: { guid: 'a', has_public_link: true } }), icon: 'failed', link: false },
    { name: 'locked wins', item: item('a', { status: 3, is_access_locked: true, conference: { guid: 'a', has_public_link: true } }), icon: 'locked', link: false },
  ];
  for (const row of icons) {
    it(row.name, () => {
      expect(itemIcon(row.item)).toBe(row.icon);
      expect(showsLinkMark(row.item)).toBe(row.link);
    });
  }

  it('names the folder, and the author of another user’s recording', () => {
    const i = item('a', { folder: { guid: 'f', name: 'Продажи' }, user: { id: 9, full_name: 'Иван' } });
    expect(ownerLine(i, 7)).toBe('Продажи · Иван');
    expect(ownerLine(i, 9)).toBe('Продажи');
    expect(ownerLine(item('a', { user: { id: 9, full_name: 'Иван' } }), '7')).toBe('Иван');
  });

  it('duration and upload percentage', () => {
    expect([0, -5, Number.NaN, null].map(durationParts)).toEqual([null, null, null, null]);
    const lengths: Array<[number, { h: number; m: number; s: number }, string]> = [
      [7.4, { h: 0, m: 0, s: 7 }, 'list.duration_s'],
      [59.6, { h: 0, m: 1, s: 0 }, 'list.duration_m'],
      [754, { h: 0, m: 12, s: 34 }, 'list.duration_m'],
      [3600, { h: 1, m: 0, s: 0 }, 'list.duration_h'],
      [3725, { h: 1, m: 2, s: 5 }, 'list.duration_h'],
    ];
    for (const [seconds, parts, key] of lengths) {
      expect(durationParts(seconds)).toEqual(parts);
      expect(durationKey(parts)).toBe(key);
    }
    expect([uploadPercent(0, 0), uploadPercent(5, 10), uploadPercent(10, 10), uploadPercent(999, 1000)]).toEqual([0, 50, 99, 99]);
  });
});

describe('search', () => {
  it('sends nothing below two characters', () => {
    expect(['', 'a', ' a ', 'ab', '  план  '].map(effectiveSearch)).toEqual(['', '', '', 'ab', 'план']);
  });

  const rows: Array<{ title: string; needle: string | null; parts: Array<[string, boolean]> }> = [
    { title: 'Планёрка отдела', needle: 'ёрка', parts: [['План', false], ['ёрка', true], [' отдела', false]] },
    { title: 'Планёрка', needle: 'ПЛАН', parts: [['План', true], ['ёрка', false]] },
    { title: 'Планёрка', needle: 'бюджет', parts: [['Планёрка', false]] },
    { title: 'Планёрка', needle: '', parts: [['Планёрка', false]] },
    { title: 'Планёрка', needle: null, parts: [['Планёрка', false]] },
  ];
  for (const row of rows) {
    it(`highlights "${row.needle}" in "${row.title}"`, () =>
      expect(highlight(row.title, row.needle).map((s) => [s.text, s.hit])).toEqual(row.parts));
  }
});

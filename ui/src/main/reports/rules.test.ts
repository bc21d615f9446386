import { describe, expect, it } from 'vitest';
import {
  GENERATING_LIMIT_MS,
  type ReportItem,
  type ReportsReply,
  backendTimeMs,
  exportFileName,
  featureAvailable,
  neighbourAfterRemoval,
  nextExpiryMs,
  pollInterval,
  reportMarkdown,
  reportState,
  selectedGuid,
  sortReports,
  splitTabs,
} from './rules';

const NOW = Date.UTC(2026, 2, 2, 12, 0, 0);
const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();

function report(guid: string, status: string, minutesAgo: number | null, extra: Partial<ReportItem> = {}): ReportItem {
  return {
    guid,
    status,
    report_template_name: `Шаблон ${guid}`,
    is_draft_test: false,
    created_at: minutesAgo === null ? null : ago(minutesAgo),
    ...extra,
  };
}

describe('report state', () => {
  const rows: Array<{ name: string; r: ReportItem; state: string }> = [
    { name: 'completed', r: report('a', 'completed', 1), state: 'ready' },
    { name: 'completed test of a draft', r: report('a', 'completed', 1, { is_draft_test: true }), state: 'draft' },
    { name: 'pending a minute', r: report('a', 'pending', 1), state: 'generating' },
    { name: 'processing 15 minutes', r: report('a', 'processing', 15.9), state: 'generating' },
    { name: 'pending exactly 16 minutes', r: report('a', 'pending', 16), state: 'failed' },
    { name: 'pending 17 minutes', r: report('a', 'pending', 17), state: 'failed' },
    { name: 'pending without a creation time', r: report('a', 'pending', null), state: 'generating' },
    { name: 'failed', r: report('a', 'failed', 1), state: 'failed' },
    { name: 'an unknown status', r: report('a', 'weird', 1), state: 'failed' },
    { name: 'a failed test of a draft', r: report('a', 'error', 1, { is_draft_test: true }), state: 'failed' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(reportState(row.r, NOW)).toBe(row.state));
  }

  it('reads a time without an offset as UTC', () => {
    expect(backendTimeMs('2026-03-02T11:00:00')).toBe(Date.UTC(2026, 2, 2, 11, 0, 0));
    expect(backendTimeMs('2026-03-02T14:00:00+03:00')).toBe(Date.UTC(2026, 2, 2, 11, 0, 0));
    expect(backendTimeMs('not a date')).toBeNull();
    expect(backendTimeMs(undefined)).toBeNull();
  });
});

describe('polling', () => {
  const reply = (reports: ReportItem[], extra: Partial<ReportsReply> = {}): ReportsReply => ({ reports, ...extra });
  const rows: Array<{ name: string; reply: ReportsReply | undefined; interval: number | false }> = [
    { name: 'nothing read yet', reply: undefined, interval: false },
    { name: 'no reports', reply: reply([]), interval: false },
    { name: 'only ready reports', reply: reply([report('a', 'completed', 5)]), interval: false },
    { name: 'one generating report', reply: reply([report('a', 'pending', 1)]), interval: 3_000 },
    {
      name: 'the backend advises an interval',
      reply: reply([report('a', 'pending', 1)], { should_poll: true, retry_after_ms: 5_000 }),
      interval: 5_000,
    },
    {
      name: 'an interval without should_poll is ignored',
      reply: reply([report('a', 'pending', 1)], { should_poll: false, retry_after_ms: 5_000 }),
      interval: 3_000,
    },
    {
      name: 'should_poll without an interval keeps 3 s',
      reply: reply([report('a', 'pending', 1)], { should_poll: true, retry_after_ms: null }),
      interval: 3_000,
    },
    // A browser timer wraps past 2^31 − 1 ms and would fire at once, again and again.
    {
      name: 'an advice of 2^31 ms waits the longest interval',
      reply: reply([report('a', 'pending', 1)], { should_poll: true, retry_after_ms: 2 ** 31 }),
      interval: 60_000,
    },
    {
      name: 'an advice of 1 ms waits the shortest interval',
      reply: reply([report('a', 'pending', 1)], { should_poll: true, retry_after_ms: 1 }),
      interval: 1_000,
    },
    {
      name: 'only reports pending for 17 minutes stop the polling',
      reply: reply([report('a', 'pending', 17), report('b', 'completed', 30)], { should_poll: true, retry_after_ms: 1_000 }),
      interval: false,
    },
  ];
  for (const row of rows) {
    it(row.name, () => expect(pollInterval(row.reply, NOW)).toBe(row.interval));
  }

  it('the redraw comes when the oldest generating report reaches 16 minutes', () => {
    const reports = [report('a', 'pending', 10), report('b', 'processing', 15), report('c', 'pending', 20)];
    expect(nextExpiryMs(reports, NOW)).toBe(GENERATING_LIMIT_MS - 15 * 60_000);
    expect(nextExpiryMs([report('a', 'completed', 1)], NOW)).toBeNull();
  });
});

describe('tabs', () => {
  const sorted = ['a', 'b', 'c', 'd', 'e', 'f'].map((g, i) => report(g, 'completed', 60 - i));
  const guids = (rs: ReportItem[]) => rs.map((r) => r.guid);

  it('sorts by creation time, unknown times last', () => {
    const list = [report('late', 'completed', 1), report('none', 'completed', null), report('early', 'completed', 9)];
    expect(guids(sortReports(list))).toEqual(['early', 'late', 'none']);
  });

  const rows: Array<{ name: string; chosen: string | null; selected: string; shown: string[]; more: string[] }> = [
    { name: 'the last report by default, moved into view', chosen: null, selected: 'f', shown: ['a', 'b', 'c', 'f'], more: ['d', 'e'] },
    { name: 'a chosen report in view stays', chosen: 'b', selected: 'b', shown: ['a', 'b', 'c', 'd'], more: ['e', 'f'] },
    { name: 'a chosen report under "more" comes into view', chosen: 'e', selected: 'e', shown: ['a', 'b', 'c', 'e'], more: ['d', 'f'] },
    { name: 'a chosen report that is gone falls back to the last', chosen: 'zz', selected: 'f', shown: ['a', 'b', 'c', 'f'], more: ['d', 'e'] },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const selected = selectedGuid(sorted, row.chosen);
      expect(selected).toBe(row.selected);
      const { shown, more } = splitTabs(sorted, selected);
      expect(guids(shown)).toEqual(row.shown);
      expect(guids(more)).toEqual(row.more);
    });
  }

  it('four or fewer reports are all in view', () => {
    expect(splitTabs(sorted.slice(0, 4), 'a').more).toEqual([]);
    expect(selectedGuid([], null)).toBeNull();
  });

  it("a removed report's neighbour is the next one, else the one before", () => {
    expect(neighbourAfterRemoval(sorted, 'c')).toBe('d');
    expect(neighbourAfterRemoval(sorted, 'f')).toBe('e');
    expect(neighbourAfterRemoval([sorted[0]], 'a')).toBeNull();
  });
});

describe('report content', () => {
  const rows: Array<{ name: string; payload: unknown; text: string }> = [
    { name: 'the text itself', payload: '# Итоги', text: '# Итоги' },
    { name: 'content', payload: { content: 'c', markdown: 'm' }, text: 'c' },
    { name: 'markdown', payload: { markdown: 'm', text: 't' }, text: 'm' },
    { name: 'text', payload: { text: 't' }, text: 't' },
    { name: 'html', payload: { html: 'h' }, text: 'h' },
    { name: 'body', payload: { body: 'b' }, text: 'b' },
    { name: 'output', payload: { output: 'o' }, text: 'o' },
    { name: 'a key that is not text is passed over', payload: { content: 5, output: 'o' }, text: 'o' },
    { name: 'no content key', payload: { other: 'x' }, text: '' },
    { name: 'null', payload: null, text: '' },
    { name: 'a list', payload: ['x'], text: '' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(reportMarkdown(row.payload)).toBe(row.text));
  }

  it('file names replace the characters file systems refuse', () => {
    expect(exportFileName('Итоги: встреча / план?', 'pdf')).toBe('Итоги_ встреча _ план_.pdf');
    expect(exportFileName('  ', 'docx')).toBe('report.docx');
  });
});

describe('feature on the plan', () => {
  const plans = [
    { code: 'free', entitlements: { features: [] } },
    { code: 'pro', entitlements: { features: ['reports', 'chat'] } },
  ];
  const sub = (over: Record<string, unknown>) => ({ subscription: { plan_code: 'free', has_seat: true, ...over } });
  const rows: Array<{ name: string; system: string; state: unknown; available: boolean }> = [
    { name: 'subscriptions off', system: 'off', state: sub({}), available: true },
    { name: 'system not known yet', system: 'unknown', state: sub({}), available: true },
    { name: 'no subscription read', system: 'on', state: undefined, available: true },
    { name: 'no seat', system: 'on', state: sub({ has_seat: false }), available: true },
    { name: 'a plan without the feature', system: 'on', state: sub({}), available: false },
    { name: 'a plan with the feature', system: 'on', state: sub({ plan_code: 'pro' }), available: true },
    { name: 'an unknown plan', system: 'on', state: sub({ plan_code: 'gone' }), available: true },
    { name: 'the plan inside the subscription wins', system: 'on', state: sub({ plan: { entitlements: { features: ['reports'] } } }), available: true },
  ];
  for (const row of rows) {
    it(row.name, () => expect(featureAvailable(row.system, row.state as never, plans, 'reports')).toBe(row.available));
  }
});

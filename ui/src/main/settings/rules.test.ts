import { describe, expect, it } from 'vitest';
import type { CountryRow } from './countries';
import {
  FEEDBACK_LIMIT,
  type FeedbackKind,
  failedRecordingContext,
  countryList,
  countryName,
  feedbackBudget,
  feedbackLeftShown,
  feedbackText,
  groupIgnoredApps,
  hasMoreNotes,
  isSendChord,
  quotaLine,
  releaseNotesLocale,
} from './rules';

describe('feedback text and budget', () => {
  const ctx300 = 'x'.repeat(300);
  const rows: Array<{ name: string; kind: FeedbackKind; context: string | null; budget: number }> = [
    { name: 'bug without context', kind: 'bug', context: null, budget: 4000 - 9 },
    { name: 'review without context', kind: 'feedback', context: null, budget: 4000 - 8 },
    { name: 'bug with a 300-character context', kind: 'bug', context: ctx300, budget: 4000 - 9 - 302 },
    { name: 'a context that leaves nothing still allows one character', kind: 'bug', context: 'y'.repeat(5000), budget: 1 },
    { name: 'an empty context costs nothing', kind: 'feedback', context: '', budget: 4000 - 8 },
  ];
  for (const r of rows) {
    it(r.name, () => {
      expect(feedbackBudget(r.kind, r.context)).toBe(r.budget);
    });
  }

  it('a full message with context fits the limit exactly', () => {
    const message = 'm'.repeat(feedbackBudget('bug', ctx300));
    expect(feedbackText('bug', message, ctx300)).toHaveLength(FEEDBACK_LIMIT);
  });

  const texts: Array<{ kind: FeedbackKind; message: string; context: string | null; sent: string }> = [
    { kind: 'bug', message: '  crash on stop \n', context: null, sent: '[Ошибка] crash on stop' },
    { kind: 'feedback', message: 'nice', context: null, sent: '[Отзыв] nice' },
    { kind: 'bug', message: 'upload failed', context: '(conference c1)', sent: '[Ошибка] upload failed\n\n(conference c1)' },
  ];
  for (const r of texts) {
    it(`composes ${JSON.stringify(r.sent)}`, () => {
      expect(feedbackText(r.kind, r.message, r.context)).toBe(r.sent);
    });
  }

  it('shows what is left only below 500 characters', () => {
    const budget = feedbackBudget('feedback', null);
    expect(feedbackLeftShown('feedback', 'a'.repeat(budget - 500), null)).toBeNull();
    expect(feedbackLeftShown('feedback', 'a'.repeat(budget - 499), null)).toBe(499);
    expect(feedbackLeftShown('feedback', 'a'.repeat(budget), null)).toBe(0);
  });

  it('sends on Ctrl+Enter and Cmd+Enter only', () => {
    const key = (k: string, ctrlKey = false, metaKey = false) => isSendChord({ key: k, ctrlKey, metaKey });
    expect([key('Enter', true), key('Enter', false, true), key('Enter'), key('a', true)]).toEqual([true, true, false, false]);
  });

  it('names a failed recording in its context', () => {
    const long = 'T'.repeat(130);
    expect(failedRecordingContext({ topic: '  Планёрка ', conferenceId: 'c1', draftId: 'd1', reasonCode: '010' })).toBe(
      '(запись «Планёрка», conference c1, draft d1, код 010)',
    );
    expect(failedRecordingContext({ topic: ' ', conferenceId: 'c2' })).toBe('(запись без названия, conference c2)');
    expect(failedRecordingContext({ topic: long, conferenceId: 'c3' })).toBe(`(запись «${'T'.repeat(120)}», conference c3)`);
  });
});

describe('country list', () => {
  const rows: CountryRow[] = [
    ['DE', 'Германия', 'Germany'],
    ['AT', 'Австрия', 'Austria'],
    ['RU', 'Россия', 'Russia'],
    ['AM', 'Армения', 'Armenia'],
    ['GE', 'Грузия', 'Georgia'],
  ];
  const codes = (query: string, language: string, chosen: string) => countryList(query, language, chosen, rows).map((c) => c.code);
  const cases: Array<{ name: string; query: string; language: string; chosen: string; codes: string[] }> = [
    { name: 'sorted by the Russian name, chosen first', query: '', language: 'ru', chosen: 'RU', codes: ['RU', 'AT', 'AM', 'DE', 'GE'] },
    { name: 'sorted by the English name', query: '', language: 'en', chosen: 'GE', codes: ['GE', 'AM', 'AT', 'DE', 'RU'] },
    { name: 'matches the English name in Russian', query: 'germ', language: 'ru', chosen: 'RU', codes: ['DE'] },
    { name: 'matches the Russian name in English', query: 'груз', language: 'en', chosen: 'RU', codes: ['GE'] },
    { name: 'the exact code, in any case', query: 'at', language: 'en', chosen: 'RU', codes: ['AT'] },
    { name: 'part of a code is no code match', query: 'a', language: 'en', chosen: 'RU', codes: ['RU', 'AM', 'AT', 'GE', 'DE'] },
    { name: 'nothing matches', query: 'zzz', language: 'ru', chosen: 'RU', codes: [] },
    { name: 'the chosen one leads only when it matches', query: 'ия', language: 'ru', chosen: 'DE', codes: ['DE', 'AT', 'AM', 'GE', 'RU'] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(codes(c.query, c.language, c.chosen)).toEqual(c.codes);
    });
  }

  it('names a country in the page language and keeps an unknown code', () => {
    expect([countryName('DE', 'en', rows), countryName('DE', 'ru', rows), countryName('XX', 'ru', rows)]).toEqual([
      'Germany',
      'Германия',
      'XX',
    ]);
  });

  it('the real table has unique codes and both names', () => {
    const all = countryList('', 'ru', 'RU');
    expect(new Set(all.map((c) => c.code)).size).toBe(all.length);
    expect(all[0]).toEqual({ code: 'RU', name: 'Россия' });
    expect(countryList('kz', 'en', 'RU')).toEqual([{ code: 'KZ', name: 'Kazakhstan' }]);
  });
});

describe('ignored apps', () => {
  const label = (names: string[]) =>
    groupIgnoredApps(names).map((g) => ({ label: 'key' in g.label ? `@${g.label.key}` : g.label.name, names: g.names }));
  it('groups the names by their display name', () => {
    expect(label(['zoom.us', 'Google Chrome', 'zoom', 'chrome', 'yandex.telemost', 'Telemost', 'MyApp'])).toEqual([
      { label: 'Zoom', names: ['zoom.us', 'zoom'] },
      { label: 'Google Chrome', names: ['Google Chrome', 'chrome'] },
      { label: '@telemost', names: ['yandex.telemost', 'Telemost'] },
      { label: 'MyApp', names: ['MyApp'] },
    ]);
  });

  const names: Array<[string, string]> = [
    ['CptHost', 'Zoom'],
    ['Microsoft Teams (work or school)', 'Microsoft Teams'],
    ['Discord PTB', 'Discord'],
    ['Opera GX Stable', 'Opera GX'],
    ['opera', 'Opera'],
    ['operator', 'operator'],
    ['arcade', 'arcade'],
    ['brave-browser-stable', 'Brave'],
    ['Yandex', '@yandex_browser'],
    ['МТС Линк', '@mtslink'],
    ['vk calls', '@vkcalls'],
    ['jazz', 'SaluteJazz'],
  ];
  for (const [name, shown] of names) {
    it(`${name} shows as ${shown}`, () => {
      expect(label([name])[0].label).toBe(shown);
    });
  }
});

describe('quota line', () => {
  const cases: Array<{ name: string; quota: Parameters<typeof quotaLine>[0]; line: ReturnType<typeof quotaLine> }> = [
    { name: 'no quota', quota: null, line: { kind: 'unlimited' } },
    { name: 'no limit', quota: { limit_minutes: null, remaining_minutes: 5 }, line: { kind: 'unlimited' } },
    { name: 'remaining of limit', quota: { limit_minutes: 600, remaining_minutes: 120 }, line: { kind: 'of', remaining: 120, limit: 600 } },
    { name: 'more left than the limit', quota: { limit_minutes: 600, remaining_minutes: 900 }, line: { kind: 'remaining', remaining: 900 } },
    { name: 'from the used minutes', quota: { limit_minutes: 600, used_minutes: 100 }, line: { kind: 'of', remaining: 500, limit: 600 } },
    { name: 'overused is zero', quota: { limit_minutes: 600, used_minutes: 700 }, line: { kind: 'of', remaining: 0, limit: 600 } },
    { name: 'negative remaining is zero', quota: { limit_minutes: 60, remaining_minutes: -3 }, line: { kind: 'of', remaining: 0, limit: 60 } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(quotaLine(c.quota)).toEqual(c.line);
    });
  }
});

describe('release notes paging', () => {
  it('asks in English only for an English page', () => {
    expect(['en', 'en-GB', 'ru', 'de'].map(releaseNotesLocale)).toEqual(['en', 'en', 'ru', 'ru']);
  });
  it('offers more only after a full page', () => {
    expect([hasMoreNotes(20), hasMoreNotes(19), hasMoreNotes(0)]).toEqual([true, false, false]);
  });
});

import { describe, expect, it } from 'vitest';
import {
  type PhaseInput,
  type WordTuple,
  backPath,
  cutSpeakerName,
  editWords,
  exportFileName,
  failureKind,
  formatClock,
  newSpeechWords,
  shortName,
  speakerHue,
  speakerName,
  speechMatches,
  speechText,
  spokenDuration,
  spokenSpeech,
  spokenWord,
  sentenceDate,
  triggerKind,
  viewPhase,
  withoutAudioExtension,
  wordsOf,
} from './rules';

const w = (start: number, end: number, word: string, third = 0.9, ...rest: unknown[]): WordTuple => [start, end, third, word, ...rest];

describe('editWords', () => {
  const old = [w(1, 1.5, 'добрый', 0.9, { s: 1 }), w(1.5, 2, 'день', 0.8), w(2, 2.6, 'коллеги', 0.7)];
  it.each([
    {
      name: 'the same three words plus a fourth: times kept, the fourth at the third word’s end',
      text: 'добрый день коллеги всем',
      want: [old[0], old[1], old[2], [2.6, 2.6, 0, 'всем']],
    },
    {
      name: 'a changed word keeps the times, third number and fifth element of its place',
      text: 'Добрый вечер коллеги',
      want: [[1, 1.5, 0.9, 'Добрый', { s: 1 }], [1.5, 2, 0.8, 'вечер'], old[2]],
    },
    { name: 'fewer words drop the tail', text: 'добрый', want: [[1, 1.5, 0.9, 'добрый', { s: 1 }]] },
    { name: 'spaces and line breaks split words', text: '  добрый\nдень   коллеги  и ', want: [old[0], old[1], old[2], [2.6, 2.6, 0, 'и']] },
    { name: 'unchanged text saves nothing', text: ' добрый  день коллеги ', want: null },
    { name: 'empty text saves nothing', text: '   ', want: null },
  ])('$name', ({ text, want }) => {
    expect(editWords(old, text)).toEqual(want);
  });

  it('extra words of a speech without words start at 0 and follow each other', () => {
    expect(editWords([], 'раз два')).toEqual([
      [0, 0, 0, 'раз'],
      [0, 0, 0, 'два'],
    ]);
  });

  it('new speeches are [0, 0, 0, word]; an empty text is nothing', () => {
    expect(newSpeechWords(' да  нет ')).toEqual([
      [0, 0, 0, 'да'],
      [0, 0, 0, 'нет'],
    ]);
    expect(newSpeechWords(' \n ')).toBeNull();
  });
});

describe('wordsOf / speechText', () => {
  it.each([
    { text: [w(0, 1, 'a'), ['x'], w(1, 2, 'b')], words: ['a', 'b'], joined: 'a b' },
    { text: 'просто текст', words: ['просто', 'текст'], joined: 'просто текст' },
    { text: null, words: [], joined: '' },
    { text: 5, words: [], joined: '' },
  ])('$text', ({ text, words, joined }) => {
    expect(wordsOf(text).map((x) => x[3])).toEqual(words);
    expect(speechText(text)).toBe(joined);
  });
});

describe('speakers', () => {
  it.each([
    ['Иван Петров', 'Иван П.'],
    ['Иван', 'Иван'],
    ['  Анна   Мария Сергеевна ', 'Анна М.'],
    ['Константинопольский Александр', 'Константинопольс…'],
    ['Александра Константиновна', 'Александра К.'],
    ['', ''],
  ])('short name of %j is %j', (name, want) => {
    const got = shortName(name);
    expect(got).toBe(want);
    expect(Array.from(got).length).toBeLessThanOrEqual(17);
  });

  it('a name of 70 characters is cut to 64, trimmed first, never inside a character', () => {
    expect(cutSpeakerName(`  ${'я'.repeat(70)}  `)).toBe('я'.repeat(64));
    expect(Array.from(cutSpeakerName('😀'.repeat(70)))).toHaveLength(64);
    expect(cutSpeakerName(' Олег ')).toBe('Олег');
  });

  it('colours go round the wheel by position; an unlisted speaker takes its id', () => {
    const speakers = Array.from({ length: 14 }, (_, i) => ({ id: 100 + i, name: `S${i}` }));
    expect(speakers.map((s) => speakerHue(speakers, s.id))).toEqual([250, 165, 35, 320, 120, 210, 80, 280, 10, 190, 55, 300, 250, 165]);
    expect(speakerHue(speakers, 2)).toBe(35);
  });

  it('a speaker without a name or not listed has no name', () => {
    const speakers = [{ id: 1, name: 'Олег' }, { id: 2, name: '  ' }];
    expect([1, 2, 3].map((id) => speakerName(speakers, id))).toEqual(['Олег', null, null]);
  });
});

describe('the spoken word', () => {
  const speeches = [{ timestamp: 0 }, { timestamp: 10 }, { timestamp: 10 }, { timestamp: 25.5 }];
  it.each([
    [-1, -1],
    [0, 0],
    [9.99, 0],
    [10, 2],
    [25.4, 2],
    [25.5, 3],
    [99999, 3],
  ])('at %s s the speech is #%s', (time, want) => {
    expect(spokenSpeech(speeches, time)).toBe(want);
  });

  const words = [w(10, 10.4, 'раз'), w(10.4, 11, 'два'), w(11.5, 12, 'три')];
  it.each([
    [9.9, -1],
    [10, 0],
    [10.39, 0],
    [10.4, 1],
    [11.2, -1],
    [11.5, 2],
    [12, -1],
    [30, -1],
  ])('at %s s the word is #%s', (time, want) => {
    expect(spokenWord(words, time)).toBe(want);
  });

  it('finds the speech among many by binary search', () => {
    const many = Array.from({ length: 10_000 }, (_, i) => ({ timestamp: i * 2 }));
    expect(spokenSpeech(many, 12_345)).toBe(6172);
    expect(spokenSpeech([], 5)).toBe(-1);
  });
});

describe('formatClock', () => {
  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3 * 3600 + 5 * 60 + 7, '3:05:07'],
    [Number.NaN, '00:00'],
    [-5, '00:00'],
  ])('%s s is %s', (s, want) => expect(formatClock(s)).toBe(want));
});

describe('search', () => {
  const text = [w(0, 1, 'Бюджет'), w(1, 2, 'на'), w(2, 3, 'Квартал')];
  it.each([
    ['', true],
    ['бюджет на', true],
    ['ЕТ НА КВ', true],
    ['бюджетна', false],
    ['  квартал ', true],
  ])('%j matches: %s', (q, want) => expect(speechMatches(text, q)).toBe(want));
});

describe('viewPhase', () => {
  const base: PhaseInput = { item: null, handedFailure: false, read: 'success', error: null, conference: { is_processed: true } };
  it.each<[string, Partial<PhaseInput>, string]>([
    ['a read recording is ready', {}, 'ready'],
    ['a handed failure fails', { handedFailure: true }, 'failed'],
    ['status 3 fails', { item: { status: 3 } }, 'failed'],
    ['a declining reason fails whatever the status', { item: { status: 2, declining_reason_code: '010' } }, 'failed'],
    ['status -1 processes', { item: { status: -1 }, read: 'idle', conference: null }, 'processing'],
    ['status 0 processes', { item: { status: 0 }, read: 'idle', conference: null }, 'processing'],
    ['status 1 processes', { item: { status: 1 }, read: 'idle', conference: null }, 'processing'],
    ['a locked item', { item: { status: 2, is_access_locked: true } }, 'locked'],
    ['a locked recording', { conference: { is_access_locked: true } }, 'locked'],
    ['a read failed with an expired access', { read: 'error', conference: null, error: { code: 'conferences.access_expired' } }, 'locked'],
    ['a read failed with not found', { read: 'error', conference: null, error: { code: 'conference.not_found' } }, 'not_found'],
    ['a read failed with 404', { read: 'error', conference: null, error: { code: 'api.http_error', params: { status: '404' } } }, 'not_found'],
    ['a read failed otherwise', { read: 'error', conference: null, error: { code: 'network.no_connection' } }, 'read_failed'],
    ['a read under way', { read: 'pending', conference: null }, 'loading'],
    ['not listed and not processed yet', { conference: { is_processed: false } }, 'processing'],
    ['listed as done though not processed', { item: { status: 2 }, conference: { is_processed: false } }, 'ready'],
  ])('%s', (_name, patch, want) => {
    expect(viewPhase({ ...base, ...patch })).toBe(want);
  });
});

describe('failures', () => {
  it.each([
    ['001', 'minutes'],
    ['003', 'file'],
    ['005', 'file'],
    ['006', 'file'],
    ['007', 'file'],
    ['008', 'file'],
    ['010', 'no_speech'],
    ['004', 'server'],
    ['', 'server'],
    [null, 'server'],
  ])('reason %j is %s', (code, want) => expect(failureKind(code)).toBe(want));

  it.each([
    ['Звонок.mp3', 'Звонок'],
    ['Звонок.M4A', 'Звонок'],
    ['clip.mkv', 'clip'],
    ['notes.txt', 'notes.txt'],
    ['.mp3', '.mp3'],
    ['Звонок', 'Звонок'],
  ])('title %j shows as %j', (title, want) => expect(withoutAudioExtension(title)).toBe(want));

  const units = { h: 'ч', m: 'мин', s: 'с' };
  it.each([
    [0, null],
    [null, null],
    [45, '45 с'],
    [125, '2 мин 5 с'],
    [3720, '1 ч 2 мин'],
  ])('duration %s is said as %j', (s, want) => expect(spokenDuration(s, units)).toBe(want));
});

describe('exportFileName', () => {
  it.each([
    ['Планёрка', 'docx', 'Планёрка.docx'],
    ['  a/b\\c:d*e?f"g<h>i|j%  ', 'srt', 'a_b_c_d_e_f_g_h_i_j_.srt'],
    ['', 'xlsx', 'recording.xlsx'],
    [null, 'xlsx', 'recording.xlsx'],
    ['line\nbreak', 'docx', 'line_break.docx'],
  ])('%j as %s is %j', (title, ext, want) => expect(exportFileName(title, ext)).toBe(want));
});

describe('triggerKind', () => {
  it.each([
    ['manual', 'manual'],
    ['auto', 'auto'],
    ['before_restore', 'before_restore'],
    ['before_reset', 'before_reset'],
    ['something', 'other'],
  ])('%s', (trigger, want) => expect(triggerKind(trigger)).toBe(want));
});

describe('sentenceDate', () => {
  it.each([
    ['1 февраля 2026 г.', '1 февраля 2026'],
    ['1 February 2026', '1 February 2026'],
    ['', ''],
  ])('%j reads %j', (date, want) => expect(sentenceDate(date)).toBe(want));
});

describe('backPath', () => {
  const folders = [
    { guid: 'p', name: 'Проекты', parent_guid: null },
    { guid: 'f', name: 'Альфа', parent_guid: 'p' },
  ];
  it.each<[string, string | null, { guid: string; name?: string } | null, string]>([
    ['a nested folder', 'Команда', { guid: 'f', name: 'Альфа' }, 'Команда / Проекты / Альфа'],
    ['a top folder', 'Команда', { guid: 'p', name: 'Проекты' }, 'Команда / Проекты'],
    ['a folder not loaded', 'Команда', { guid: 'x', name: 'Бета' }, 'Команда / Бета'],
    ['no folder', 'Команда', null, 'Команда'],
    ['nothing known', null, null, ''],
  ])('%s', (_name, workspace, folder, want) => expect(backPath(workspace, folder, folders)).toBe(want));
});

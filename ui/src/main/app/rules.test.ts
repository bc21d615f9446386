import { describe, expect, it } from 'vitest';
import { detectCountry, paymentSourceFor } from './country';
import { READY_NOTE_DIRECT_OPEN_MS, noteTarget, useOfKeptNote } from './readyNotes';
import { formatMinutesSeconds, secondsUntil, sessionRetryDelayMs } from './retry';
import { shortcutAction } from './shortcuts';
import { errorToastDuration } from './toasts';

describe('session retry schedule', () => {
  it('waits 2, 4, 8, 16 and then 30 s for every later attempt', () => {
    const waits = Array.from({ length: 8 }, (_, attempts) => sessionRetryDelayMs(attempts) / 1000);
    expect(waits).toEqual([2, 4, 8, 16, 30, 30, 30, 30]);
  });
  it('treats a negative or fractional count as the nearest step below', () => {
    expect(sessionRetryDelayMs(-3)).toBe(2000);
    expect(sessionRetryDelayMs(1.7)).toBe(4000);
  });
});

describe('countdowns', () => {
  const rows: Array<{ name: string; at: number; now: number; seconds: number }> = [
    { name: 'rounded up', at: 10_001, now: 0, seconds: 11 },
    { name: 'exact', at: 10_000, now: 0, seconds: 10 },
    { name: 'past', at: 0, now: 5_000, seconds: 0 },
  ];
  for (const row of rows) it(row.name, () => expect(secondsUntil(row.at, row.now)).toBe(row.seconds));

  const formats: Array<[number, string]> = [
    [0, '0:00'],
    [7, '0:07'],
    [59.2, '1:00'],
    [90, '1:30'],
    [600, '10:00'],
  ];
  for (const [s, text] of formats) it(`formats ${s} s as ${text}`, () => expect(formatMinutesSeconds(s)).toBe(text));
});

describe('country detection', () => {
  const rows: Array<{ name: string; zone: string | undefined; tag: string | undefined; expected: string | null }> = [
    { name: 'Moscow zone', zone: 'Europe/Moscow', tag: 'en-US', expected: 'RU' },
    { name: 'Yekaterinburg zone', zone: 'Asia/Yekaterinburg', tag: undefined, expected: 'RU' },
    { name: 'Minsk zone', zone: 'Europe/Minsk', tag: 'ru-RU', expected: 'BY' },
    { name: 'unknown zone: region of the tag, upper-cased', zone: 'Pacific/Nowhere', tag: 'de-at', expected: 'AT' },
    { name: 'tag without a region', zone: 'UTC', tag: 'ru', expected: null },
    { name: 'nothing', zone: undefined, tag: undefined, expected: null },
  ];
  for (const row of rows) it(row.name, () => expect(detectCountry(row.zone, row.tag)).toBe(row.expected));
  it('payment source', () => {
    expect(paymentSourceFor('RU')).toBe('ru');
    expect(paymentSourceFor('BY')).toBe('world');
  });
});

describe('ready notes', () => {
  it('a kept note opens within 2 minutes and toasts later', () => {
    const kept = { note: { kind: 'ready' }, arrivedAt: 1_000 };
    expect(useOfKeptNote(kept, 1_000 + READY_NOTE_DIRECT_OPEN_MS)).toBe('open');
    expect(useOfKeptNote(kept, 1_001 + READY_NOTE_DIRECT_OPEN_MS)).toBe('toast');
  });
  const rows: Array<{ name: string; note: Parameters<typeof noteTarget>[0]; expected: unknown }> = [
    { name: 'ready with a recording', note: { kind: 'ready', conference_id: 'c1', draft_id: 'd1' }, expected: { kind: 'conference', id: 'c1', failure: null } },
    {
      name: 'failed with a recording carries the failure',
      note: { kind: 'failed', conference_id: 7, draft_id: 'd1', reason_code: 'no_speech' },
      expected: { kind: 'conference', id: '7', failure: { reasonCode: 'no_speech', draftId: 'd1', canDelete: true } },
    },
    { name: 'no recording: the draft', note: { kind: 'failed', conference_id: null, draft_id: 'd2' }, expected: { kind: 'draft', id: 'd2' } },
    { name: 'nothing to open', note: { kind: 'ready' }, expected: { kind: 'none' } },
  ];
  for (const row of rows) it(row.name, () => expect(noteTarget(row.note)).toEqual(row.expected));
});

describe('keyboard shortcuts', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  const rows: Array<{ name: string; e: ReturnType<typeof key>; inText: boolean; focus: boolean; expected: string }> = [
    { name: 'F5 swallowed', e: key('F5'), inText: false, focus: false, expected: 'swallow' },
    { name: 'browser back swallowed', e: key('BrowserBack'), inText: false, focus: false, expected: 'swallow' },
    { name: 'Alt+Left swallowed', e: key('ArrowLeft', { altKey: true }), inText: false, focus: false, expected: 'swallow' },
    { name: 'Left alone passes', e: key('ArrowLeft'), inText: false, focus: false, expected: 'none' },
    { name: 'Ctrl+R opens the recording panel', e: key('r', { ctrlKey: true }), inText: false, focus: true, expected: 'open-recording' },
    { name: 'Ctrl+R on a Russian layout', e: key('к', { ctrlKey: true }), inText: false, focus: false, expected: 'open-recording' },
    { name: 'Cmd+R opens the recording panel', e: key('R', { metaKey: true, shiftKey: true }), inText: false, focus: false, expected: 'open-recording' },
    { name: 'Ctrl+R in a text field is only swallowed', e: key('r', { ctrlKey: true }), inText: true, focus: true, expected: 'swallow' },
    { name: 'Space with nothing focused toggles pause', e: key(' '), inText: false, focus: false, expected: 'toggle-pause' },
    { name: 'Space on a focused button is the button’s', e: key(' '), inText: false, focus: true, expected: 'none' },
    { name: 'Shift+Space does nothing', e: key(' ', { shiftKey: true }), inText: false, focus: false, expected: 'none' },
  ];
  for (const row of rows) it(row.name, () => expect(shortcutAction(row.e, row.inText, row.focus)).toBe(row.expected));
});

describe('error toasts', () => {
  it('the microphone failure stays until closed; others close by themselves', () => {
    expect(errorToastDuration({ code: 'audio.mic_open_failed', params: { details: 'x' } })).toBe(Infinity);
    expect(errorToastDuration({ code: 'audio.generic' })).toBeUndefined();
    expect(errorToastDuration('text')).toBeUndefined();
  });
});

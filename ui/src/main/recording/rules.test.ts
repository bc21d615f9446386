import { describe, expect, it } from 'vitest';
import {
  type AudioDevice,
  bluetoothAlternative,
  chooseMicDevice,
  chooseSystemDevice,
  completedProps,
  copyFileName,
  defaultTopic,
  diskLine,
  displayedMs,
  formatClock,
  formatSize,
  levelBar,
  overPlanLimit,
  planHasQuota,
  planLimitMinutes,
  readDeviceList,
  saveNotices,
  saveSummary,
  subscriptionGate,
} from './rules';

const out = (id: string, is_default = false): AudioDevice => ({ id, name: id, is_default });
const mic = (id: string, transport: string, is_default = false): AudioDevice => ({ id, name: id, is_default, transport });

describe('device choice', () => {
  const outputs: Array<{ name: string; list: AudioDevice[]; stored: string | null; expected: string }> = [
    { name: 'stored and listed', list: [out('a', true), out('b')], stored: 'b', expected: 'b' },
    { name: 'stored gone: the default', list: [out('a'), out('b', true)], stored: 'gone', expected: 'b' },
    { name: 'no default: the first', list: [out('a'), out('b')], stored: null, expected: 'a' },
    { name: 'nothing listed', list: [], stored: 'b', expected: 'default' },
  ];
  for (const row of outputs) {
    it(`system output: ${row.name}`, () => expect(chooseSystemDevice(row.list, row.stored)).toBe(row.expected));
  }

  const mics: Array<{ name: string; list: AudioDevice[]; stored: string | null; expected: string }> = [
    { name: 'stored and listed, even bluetooth', list: [mic('bt', 'bluetooth', true), mic('in', 'builtin')], stored: 'bt', expected: 'bt' },
    { name: 'stored gone: the default', list: [mic('usb', 'usb'), mic('in', 'builtin', true)], stored: 'gone', expected: 'in' },
    { name: 'bluetooth default gives way to the built-in one', list: [mic('bt', 'bluetooth', true), mic('usb', 'usb'), mic('in', 'builtin')], stored: 'gone', expected: 'in' },
    { name: 'bluetooth default stays without a built-in one', list: [mic('bt', 'bluetooth', true), mic('usb', 'usb')], stored: null, expected: 'bt' },
    { name: 'no default: the first, even bluetooth', list: [mic('bt', 'bluetooth'), mic('in', 'builtin')], stored: null, expected: 'bt' },
    { name: 'no microphones', list: [], stored: 'x', expected: 'default' },
  ];
  for (const row of mics) {
    it(`microphone: ${row.name}`, () => expect(chooseMicDevice(row.list, row.stored)).toBe(row.expected));
  }

  const alternatives: Array<{ name: string; list: AudioDevice[]; chosen: string; expected: string | null }> = [
    { name: 'built-in preferred over the first other', list: [mic('bt', 'bluetooth'), mic('usb', 'usb'), mic('in', 'builtin')], chosen: 'bt', expected: 'in' },
    { name: 'else the first that is not bluetooth', list: [mic('bt', 'bluetooth'), mic('bt2', 'bluetooth'), mic('usb', 'usb')], chosen: 'bt', expected: 'usb' },
    { name: 'only bluetooth: no advice', list: [mic('bt', 'bluetooth'), mic('bt2', 'bluetooth')], chosen: 'bt', expected: null },
    { name: 'chosen is not bluetooth', list: [mic('bt', 'bluetooth'), mic('in', 'builtin')], chosen: 'in', expected: null },
  ];
  for (const row of alternatives) {
    it(`bluetooth advice: ${row.name}`, () => expect(bluetoothAlternative(row.list, row.chosen)?.id ?? null).toBe(row.expected));
  }

  it('reads the lists by their names and drops entries without an id', () => {
    expect(readDeviceList({ microphones: [mic('m', 'usb'), { name: 'x' }], system_outputs: [out('o')] })).toEqual({
      inputs: [mic('m', 'usb')],
      outputs: [out('o')],
    });
    expect(readDeviceList(null)).toEqual({ inputs: [], outputs: [] });
  });
});

describe('formats', () => {
  it('default topic pads month, day, hour and minute', () => {
    expect(defaultTopic(new Date(2026, 2, 5, 14, 7))).toBe('Mirekoda_2026-03-05_14-07');
    expect(defaultTopic(new Date(2026, 11, 31, 9, 0))).toBe('Mirekoda_2026-12-31_09-00');
  });

  const clocks: Array<[number, string]> = [
    [0, '00:00'],
    [59_999, '00:59'],
    [222_000, '03:42'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [17_940_000, '4:59:00'],
    [-5, '00:00'],
  ];
  for (const [ms, text] of clocks) it(`clock ${ms} ms → ${text}`, () => expect(formatClock(ms)).toBe(text));

  const sizes: Array<[number, string]> = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 - 1, '1024.0 KB'],
    [1024 ** 2, '1.0 MB'],
    [5.25 * 1024 **2, '5.3 MB'],
    [1024 ** 3, '1.00 GB'],
    [1.5 * 1024 ** 3, '1.50 GB'],
  ];
  for (const [bytes, text] of sizes) it(`size ${bytes} → ${text}`, () => expect(formatSize(bytes)).toBe(text));

  const shown: Array<{ name: string; status: string; last: number | null; expected: number }> = [
    { name: 'recording adds the time since the progress', status: 'recording', last: 1_000, expected: 5_750 },
    { name: 'paused keeps the progress', status: 'paused', last: 1_000, expected: 5_000 },
    { name: 'stopping keeps the progress', status: 'stopping', last: 1_000, expected: 5_000 },
    { name: 'no progress yet', status: 'recording', last: null, expected: 5_000 },
  ];
  for (const row of shown) it(`shown time: ${row.name}`, () => expect(displayedMs(row.status, 5_000, row.last, 1_750)).toBe(row.expected));

  it('save summary and the completed analytics', () => {
    expect(saveSummary(185_400, 3.35 * 1024 ** 2)).toEqual({ minutes: 3, seconds: '05', sizeMb: '3.4' });
    expect(completedProps(185_600, 3.35 * 1024 ** 2)).toEqual({ duration_seconds: 186, file_size_mb: 3.4 });
  });
});

describe('level bars', () => {
  const fromDb = (db: number) => 10 ** (db / 20);
  const rows: Array<{ name: string; level: number; percent: number; tone: string }> = [
    { name: 'silence', level: 0, percent: 0, tone: 'accent' },
    { name: 'at the floor of 0.000001', level: 0.000001, percent: 0, tone: 'accent' },
    { name: 'below -60 dB is clamped', level: fromDb(-80), percent: 0, tone: 'accent' },
    { name: '-30 dB is half', level: fromDb(-30), percent: 50, tone: 'accent' },
    { name: '-10 dB is still the accent', level: fromDb(-10), percent: 83, tone: 'accent' },
    { name: 'above -10 dB is amber', level: fromDb(-9.9), percent: 84, tone: 'amber' },
    { name: '-3 dB is still amber', level: fromDb(-3), percent: 95, tone: 'amber' },
    { name: 'above -3 dB is red', level: fromDb(-2.9), percent: 95, tone: 'red' },
    { name: 'full scale', level: 1, percent: 100, tone: 'red' },
    { name: 'over full scale is clamped', level: 4, percent: 100, tone: 'red' },
    { name: 'not a number', level: Number.NaN, percent: 0, tone: 'accent' },
  ];
  for (const row of rows) it(row.name, () => expect(levelBar(row.level)).toEqual({ percent: row.percent, tone: row.tone }));
});

describe('copy file name', () => {
  const rows: Array<[string, string]> = [
    ['Mirekoda_2026-03-05_14-07', 'Mirekoda_2026-03-05_14-07.mp3'],
    ['a/b\\c?d%e*f:g|h"i<j>k', 'a_b_c_d_e_f_g_h_i_j_k.mp3'],
    ['  ', 'Запись.mp3'],
    ['Отчёт. Q1', 'Отчёт. Q1.mp3'],
  ];
  for (const [topic, name] of rows) it(JSON.stringify(topic), () => expect(copyFileName(topic, 'Запись')).toBe(name));
});

describe('disk line', () => {
  const rows: Array<{ name: string; status: unknown; expected: unknown }> = [
    { name: 'no answer', status: null, expected: null },
    { name: 'available 0', status: { available_bytes: 0, blocked: true, remaining_ms: 0 }, expected: null },
    { name: 'available missing', status: { blocked: true }, expected: null },
    { name: 'blocked, megabytes rounded down', status: { available_bytes: 412_999_999, blocked: true, remaining_ms: 10 }, expected: { kind: 'blocked', availableMb: 412 } },
    { name: 'under two hours, minutes rounded down', status: { available_bytes: 9e8, blocked: false, remaining_ms: 7_199_999 }, expected: { kind: 'minutes', minutes: 119 } },
    { name: 'two hours or more: nothing', status: { available_bytes: 9e8, blocked: false, remaining_ms: 7_200_000 }, expected: null },
  ];
  for (const row of rows) it(row.name, () => expect(diskLine(row.status as never)).toEqual(row.expected));
});

describe('plan limits', () => {
  const rows: Array<{ name: string; durationMs: number; limit: number | null; over: boolean }> = [
    { name: '31:30 on a 30 min plan', durationMs: 31.5 * 60_000, limit: 30, over: true },
    { name: '30:05 on a 30 min plan', durationMs: 30 * 60_000 + 5_000, limit: 30, over: false },
    { name: 'exactly limit + 10 s', durationMs: 30 * 60_000 + 10_000, limit: 30, over: false },
    { name: 'no limit', durationMs: 10 * 3_600_000, limit: null, over: false },
  ];
  for (const row of rows) it(row.name, () => expect(overPlanLimit(row.durationMs, row.limit)).toBe(row.over));

  const plans = [{ code: 'free', entitlements: { max_recording_minutes: 30, quota_minutes: 300 } }, { code: 'pro', entitlements: { max_recording_minutes: null } }];
  it('the limit and the quota come from the embedded plan, else the plan list by code', () => {
    expect(planLimitMinutes({ subscription: { plan_code: 'pro', plan: { entitlements: { max_recording_minutes: 90 } } } }, plans)).toBe(90);
    expect(planLimitMinutes({ subscription: { plan_code: 'free' } }, plans)).toBe(30);
    expect(planLimitMinutes({ subscription: { plan_code: 'pro' } }, plans)).toBeNull();
    expect(planLimitMinutes({ subscription: null }, plans)).toBeNull();
    expect(planHasQuota({ subscription: { plan_code: 'free' } }, plans)).toBe(true);
    expect(planHasQuota({ subscription: { plan_code: 'pro', quota: { limit_minutes: 600 } } }, plans)).toBe(true);
    expect(planHasQuota({ subscription: { plan_code: 'pro' } }, plans)).toBe(false);
  });

  const gates: Array<{ name: string; system: string; state: unknown; gate: string | null }> = [
    { name: 'subscriptions off', system: 'off', state: { subscription: null }, gate: null },
    { name: 'state not loaded', system: 'on', state: undefined, gate: null },
    { name: 'no subscription', system: 'on', state: { subscription: null }, gate: 'no_subscription' },
    { name: 'no seat', system: 'on', state: { subscription: { has_seat: false } }, gate: 'no_seat' },
    { name: 'with a seat', system: 'on', state: { subscription: { has_seat: true } }, gate: null },
  ];
  for (const row of gates) it(`gate: ${row.name}`, () => expect(subscriptionGate(row.system, row.state as never)).toBe(row.gate));

  const free = { subscription: { plan_code: 'free', plan: { entitlements: { max_recording_minutes: 30, quota_minutes: 300 } } } };
  const notices: Array<{ name: string; system: string; durationMs: number; sessionState: string; expected: unknown }> = [
    { name: '31:30 on a 30 min plan: the limit notice', system: 'on', durationMs: 31.5 * 60_000, sessionState: 'active', expected: { overLimitMinutes: 30, quota: false } },
    { name: '30:05 on a 30 min plan: none', system: 'on', durationMs: 30 * 60_000 + 5_000, sessionState: 'active', expected: { overLimitMinutes: null, quota: false } },
    { name: 'session not active: the quota notice', system: 'on', durationMs: 60_000, sessionState: 'unknown', expected: { overLimitMinutes: null, quota: true } },
    { name: 'subscriptions off: nothing', system: 'off', durationMs: 31.5 * 60_000, sessionState: 'dead', expected: { overLimitMinutes: null, quota: false } },
  ];
  for (const row of notices) {
    it(`save notices: ${row.name}`, () =>
      expect(saveNotices({ system: row.system, state: free, durationMs: row.durationMs, sessionState: row.sessionState })).toEqual(row.expected));
  }
});

// The bar's rules: the displayed time, the silence, the countdown, the indicator and actions,
// the stop's reveal, the menu's address, current device and switch failures.
import { describe, expect, it } from 'vitest';
import { clockParts, countdownParts, meterPercent } from '../shared/overlayBar/bar';
import {
  type BarState,
  INITIAL_BAR,
  SILENT_AFTER_MS,
  applyCountdown,
  applyCountdownCleared,
  applyDeviceLost,
  applyLevel,
  applyMicBlocked,
  applyOverlayState,
  applyProgress,
  applyStateChanged,
  applyStopped,
  askingOverlayState,
  barView,
  countdown,
  countdownActive,
  currentDeviceId,
  displayedMs,
  isSilent,
  menuFromQuery,
  readLists,
  switchFailure,
} from './state';

const T0 = 1_700_000_000_000;
const recordingAt = (now: number, patch: Partial<BarState> = {}): BarState => ({
  ...applyStateChanged(INITIAL_BAR, { status: 'recording', mic_muted: false, mic_available: true }, now),
  ...patch,
});

describe('displayed time', () => {
  it.each<[string, Partial<BarState>, number]>([
    ['recording: the duration plus the time since the sync', { status: 'recording', durationMs: 5_000, lastSyncAt: T0 }, 5_750],
    ['paused: the duration as reported', { status: 'paused', durationMs: 5_000, lastSyncAt: T0 }, 5_000],
    ['stopped: the duration as reported', { status: 'stopped', durationMs: 9_000, lastSyncAt: T0 }, 9_000],
    ['a sync stamped after now never counts backwards', { status: 'recording', durationMs: 5_000, lastSyncAt: T0 + 2_000 }, 5_000],
  ])('%s', (_name, patch, shown) => {
    expect(displayedMs({ ...INITIAL_BAR, ...patch }, T0 + 750)).toBe(shown);
  });

  it('restarts at 0 and counts a pulse when a recording starts from "stopped", not on a resume', () => {
    const ended = { ...INITIAL_BAR, durationMs: 60_000, pulseNonce: 1 };
    const started = applyStateChanged(ended, { status: 'recording', mic_available: true }, T0);
    expect([started.durationMs, started.pulseNonce, started.lastSyncAt]).toEqual([0, 2, T0]);
    const paused = applyStateChanged(applyProgress(started, { elapsed_ms: 4_000 }, T0 + 4_000), { status: 'paused' }, T0 + 5_000);
    const resumed = applyStateChanged(paused, { status: 'recording' }, T0 + 9_000);
    expect([resumed.durationMs, resumed.pulseNonce]).toEqual([4_000, 2]);
  });

  it.each<[number, string[]]>([
    [0, ['00', '00']],
    [59_999, ['00', '59']],
    [222_000, ['03', '42']],
    [3_600_000, ['1', '00', '00']],
    [36_061_000, ['10', '01', '01']],
    [Number.NaN, ['00', '00']],
  ])('%d ms reads as %j', (ms, parts) => {
    expect(clockParts(ms)).toEqual(parts);
  });
});

describe('overlay state at load', () => {
  const answer = {
    status: 'recording',
    mic_muted: true,
    mic_available: true,
    elapsed_ms: 12_000,
    countdown_limit_ms: 1_800_000,
    countdown_reason: 'plan',
    plan_upgrade_available: true,
    mic_blocked: null,
    mic_lost: false,
    system_lost: false,
  };

  it('takes every field before any event', () => {
    const s = applyOverlayState(askingOverlayState(INITIAL_BAR), { ...answer, system_lost: true }, T0);
    expect(s).toMatchObject({
      status: 'recording',
      statusKnown: true,
      micMuted: true,
      micAvailable: true,
      durationMs: 12_000,
      lastSyncAt: T0,
      pulseNonce: 1,
      countdownLimitMs: 1_800_000,
      countdownReason: 'plan',
      countdownUpgrade: true,
      micBlocked: false,
      lost: { mic: false, system: true },
    });
  });

  // An event between the ask and the answer is newer on what it carries, and only on that.
  const filled = {
    status: 'recording',
    micMuted: true,
    micAvailable: true,
    durationMs: 12_000,
    lastSyncAt: T0 + 10,
    countdownLimitMs: 1_800_000,
    countdownReason: 'plan',
    countdownUpgrade: true,
    micBlocked: true,
    lost: { mic: true, system: false },
  };
  it.each<[string, (s: BarState) => BarState, Partial<BarState>]>([
    ['a progress keeps only its time', (s) => applyProgress(s, { elapsed_ms: 12_400 }, T0 + 5), { durationMs: 12_400, lastSyncAt: T0 + 5 }],
    [
      'a pause keeps its status and microphone, the time comes from the answer',
      (s) => applyStateChanged(s, { status: 'paused', mic_muted: false, mic_available: true }, T0 + 5),
      { status: 'paused', micMuted: false },
    ],
    [
      'a countdown keeps its limit',
      (s) => applyCountdown(s, { limit_ms: 600_000, reason: 'disk', upgrade_available: false }),
      { countdownLimitMs: 600_000, countdownReason: 'disk', countdownUpgrade: false },
    ],
    ['a cleared countdown stays cleared', (s) => applyCountdownCleared(s), { countdownLimitMs: null, countdownUpgrade: false }],
    ['a device found again stays found', (s) => applyDeviceLost(s, { kind: 'mic', lost: false }), { lost: { mic: false, system: false } }],
    ['a microphone let go stays unblocked', (s) => applyMicBlocked(s, { blocked: false }), { micBlocked: false }],
    [
      'a stop keeps its status and what it cleared',
      (s) => applyStopped(s, { reason: 'user' }).state,
      { status: 'stopped', countdownLimitMs: null, countdownUpgrade: false, micBlocked: false, lost: { mic: false, system: false } },
    ],
  ])('%s', (_name, event, fromEvent) => {
    const asked = askingOverlayState(INITIAL_BAR);
    const s = applyOverlayState(event(asked), { ...answer, mic_blocked: 'antivirus', mic_lost: true }, T0 + 10);
    expect(s).toMatchObject({ ...filled, ...fromEvent, statusKnown: true });
  });

  it('after a progress first, the bar draws the recording: levels, microphone, countdown', () => {
    const asked = askingOverlayState(INITIAL_BAR);
    let s = applyProgress(asked, { elapsed_ms: 1_795_000 }, T0);
    s = applyOverlayState(s, { ...answer, mic_muted: false }, T0 + 10);
    s = applyLevel(s, { mic: 0.5, system: 0.25 }, T0 + 20);
    expect(barView(s, T0 + 20, false)).toMatchObject({
      indicator: 'recording',
      micButton: 'on',
      micLevel: 0.5,
      sysLevel: 0.25,
      countdown: { remainingMs: 4_980, reason: 'plan', upgradeOffered: true },
    });
  });

  it('a recording that restarts before the answer keeps its 0 and pulses once', () => {
    const stopped = applyStateChanged(INITIAL_BAR, { status: 'stopped', mic_available: true }, T0);
    const restarted = applyStateChanged(askingOverlayState(stopped), { status: 'recording', mic_available: true }, T0 + 5);
    const s = applyOverlayState(restarted, answer, T0 + 10);
    expect([s.status, s.durationMs, s.lastSyncAt, s.pulseNonce]).toEqual(['recording', 0, T0 + 5, 1]);
  });

  it('events from before the ask give way to the answer', () => {
    const early = applyCountdownCleared(applyStateChanged(INITIAL_BAR, { status: 'paused', mic_available: false }, T0));
    const s = applyOverlayState(askingOverlayState(early), answer, T0 + 10);
    expect(s).toMatchObject({ status: 'recording', micAvailable: true, countdownLimitMs: 1_800_000, durationMs: 12_000 });
  });
});

describe('silence', () => {
  const quiet = { mic: 0.0009, system: 0.0009 };

  it('warns after 90 s of quiet levels, not at 89 s, and a louder level ends it at once', () => {
    let s = applyLevel(recordingAt(T0), quiet, T0);
    s = applyLevel(s, quiet, T0 + 89_000);
    expect(isSilent(s, T0 + 89_000)).toBe(false);
    expect(barView(s, T0 + 89_000, false)).toMatchObject({ micWarning: null, sysWarning: null });
    expect(barView(s, T0 + SILENT_AFTER_MS, false)).toMatchObject({ micWarning: 'silent', sysWarning: 'silent' });
    s = applyLevel(s, { mic: 0.001, system: 0 }, T0 + 91_000);
    expect(isSilent(s, T0 + 91_000)).toBe(false);
  });

  it.each<[string, (s: BarState) => BarState]>([
    ['a pause', (s) => applyStateChanged(s, { status: 'paused', mic_available: true }, T0 + 91_000)],
    ['a stop', (s) => applyStopped(s, { reason: 'user' }).state],
  ])('%s ends it', (_name, change) => {
    const silent = applyLevel(recordingAt(T0), quiet, T0);
    const s = change(silent);
    expect(s.silentSince).toBeNull();
    expect(isSilent(s, T0 + 200_000)).toBe(false);
  });

  it('does not start while paused', () => {
    const paused = applyStateChanged(recordingAt(T0), { status: 'paused', mic_available: true }, T0);
    expect(applyLevel(paused, quiet, T0).silentSince).toBeNull();
  });

  it('warns on the system only while the microphone is muted', () => {
    const s = applyLevel(recordingAt(T0, { micMuted: true }), quiet, T0);
    expect(barView(s, T0 + SILENT_AFTER_MS, false)).toMatchObject({ micWarning: null, sysWarning: 'silent' });
  });
});

describe('countdown', () => {
  it.each<[string, Partial<BarState>, { remainingMs: number; reason: string; upgradeOffered: boolean } | null]>([
    ['none without a limit', { countdownLimitMs: null }, null],
    ['none once stopped', { status: 'stopped', countdownLimitMs: 1_800_000 }, null],
    ['the remaining time, with the upgrade of a plan', { countdownLimitMs: 1_800_000, countdownUpgrade: true }, { remainingMs: 9_500, reason: 'plan', upgradeOffered: true }],
    ['never an upgrade for a full disk', { countdownLimitMs: 1_800_000, countdownReason: 'disk', countdownUpgrade: true }, { remainingMs: 9_500, reason: 'disk', upgradeOffered: false }],
    ['never below 0', { countdownLimitMs: 1_000_000 }, { remainingMs: 0, reason: 'plan', upgradeOffered: false }],
  ])('%s', (_name, patch, expected) => {
    const s: BarState = { ...INITIAL_BAR, status: 'recording', durationMs: 1_790_000, lastSyncAt: T0, ...patch };
    expect(countdown(s, T0 + 500)).toEqual(expected);
  });

  it('shows the remaining seconds rounded up', () => {
    expect(countdownParts(9_500)).toEqual(['00', '10']);
    expect(countdownParts(9_000)).toEqual(['00', '09']);
    expect(countdownParts(-5)).toEqual(['00', '00']);
  });

  it('is active from the event until it is cleared or the recording stops', () => {
    const s = applyCountdown(recordingAt(T0), { limit_ms: 60_000, reason: 'disk', upgrade_available: false });
    expect(countdownActive(s)).toBe(true);
    expect(countdownActive(applyCountdownCleared(s))).toBe(false);
    expect(countdownActive(applyStopped(s, { reason: 'disk_space' }).state)).toBe(false);
  });
});

describe('indicator, actions and the microphone', () => {
  it.each<[string, Partial<BarState>, object]>([
    ['recording', {}, { indicator: 'recording', primary: 'pause', micButton: 'on' }],
    ['paused', { status: 'paused' }, { indicator: 'paused', primary: 'resume', micButton: 'on' }],
    ['muted', { micMuted: true }, { micButton: 'muted', micLevel: 0 }],
    ['no microphone', { micAvailable: false }, { micButton: 'hidden', micLevel: 0 }],
    ['microphone lost', { lost: { mic: true, system: false } }, { micWarning: 'lost', sysWarning: null }],
    ['microphone blocked and lost', { lost: { mic: true, system: false }, micBlocked: true }, { micWarning: 'blocked' }],
    ['system lost', { lost: { mic: false, system: true } }, { micWarning: null, sysWarning: 'lost' }],
  ])('%s', (_name, patch, expected) => {
    const s = { ...recordingAt(T0), levels: { mic: 0.5, system: 0.5 }, ...patch };
    expect(barView(s, T0, false)).toMatchObject(expected);
  });

  it('shows both levels as 0 while not recording', () => {
    const s = { ...recordingAt(T0), status: 'paused' as const, levels: { mic: 0.5, system: 0.5 } };
    expect(barView(s, T0, false)).toMatchObject({ micLevel: 0, sysLevel: 0 });
  });

  it('a stop clears the lost flags and the blocking', () => {
    let s = applyDeviceLost(recordingAt(T0), { kind: 'system', lost: true });
    s = applyMicBlocked(applyDeviceLost(s, { kind: 'mic', lost: true }), { blocked: true });
    expect([s.lost, s.micBlocked]).toEqual([{ mic: true, system: true }, true]);
    const stopped = applyStopped(s, { reason: 'user' }).state;
    expect([stopped.lost, stopped.micBlocked]).toEqual([{ mic: false, system: false }, false]);
  });

  it('ignores a lost device of an unknown kind', () => {
    const s = recordingAt(T0);
    expect(applyDeviceLost(s, { kind: 'camera', lost: true })).toBe(s);
  });

  it.each<[unknown, boolean]>([
    ['user', false],
    ['plan_limit', false],
    ['disk_space', false],
    ['write_failed', true],
    ['processing_failed', true],
    [undefined, true],
  ])('a stop for %j reveals the main window: %s', (reason, reveal) => {
    expect(applyStopped(recordingAt(T0), { reason }).revealMain).toBe(reveal);
  });
});

describe('level meter', () => {
  it.each<[number, number]>([
    [1, 100],
    [4, 100],
    [0.001, 0],
    [0.0316, 50],
    [0.000001, 0],
    [0, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])('%d fills %d per cent', (level, percent) => {
    expect(meterPercent(level)).toBeCloseTo(percent, 0);
  });
});

describe('device menu', () => {
  it.each<[string, ReturnType<typeof menuFromQuery>]>([
    ['?menu=mic', { kind: 'mic', alignEnd: false }],
    ['?menu=sys&align=end', { kind: 'sys', alignEnd: true }],
    ['?menu=sys&align=start', { kind: 'sys', alignEnd: false }],
    ['?menu=%3Cimg%20src%3Dx%3E', null],
    ['?menu=Mic', null],
    ['', null],
  ])('the address %j', (search, expected) => {
    expect(menuFromQuery(search)).toEqual(expected);
  });

  const devices = [
    { id: 'speakers', name: 'Speakers', is_default: true },
    { id: 'hdmi', name: 'HDMI' },
  ];

  it.each<[unknown, string | null]>([
    ['hdmi', 'hdmi'],
    ['', 'speakers'],
    ['default', 'speakers'],
    [null, 'speakers'],
  ])('the device in use %j is marked as %j', (inUse, marked) => {
    expect(currentDeviceId(devices, inUse)).toBe(marked);
  });

  it('reads the lists, dropping devices without an id', () => {
    expect(readLists({ microphones: [{ id: 'a', name: '' }, { name: 'x' }], system_outputs: 'bad' })).toEqual({
      microphones: [{ id: 'a', name: 'a', is_default: false }],
      system_outputs: [],
    });
  });

  it.each<[string, unknown, object | null]>([
    [
      'failed: both devices by name',
      { code: 'recording.system_switch_failed', params: { device: 'hdmi', previous: 'speakers' } },
      { kind: 'failed', device: 'HDMI', previous: 'Speakers' },
    ],
    ['lost: an unknown id as itself', { code: 'recording.system_switch_lost', params: { device: 'usb-9' } }, { kind: 'lost', device: 'usb-9' }],
    ['anything else closes the menu', { code: 'recording.not_active', params: {} }, null],
    ['a refusal text closes the menu', 'refused', null],
  ])('a switch failure, %s', (_name, error, expected) => {
    expect(switchFailure(error, devices)).toEqual(expected);
  });
});

// The overlay bar's state and its rules, kept free of React so the page and its tests share them.
// Every function takes the page clock's "now" (milliseconds) instead of reading a clock.
import {
  type BarCountdown,
  type BarOrientation,
  type BarView,
  type MicButton,
  type MicWarning,
  type SysWarning,
  blinkPhase,
} from '../shared/overlayBar/bar';

export type OverlayStatus = 'recording' | 'paused' | 'stopped';

/** What "recording_get_overlay_state" answers and an event may also set. */
export type FetchedField = 'status' | 'mic' | 'duration' | 'countdown' | 'lostMic' | 'lostSystem' | 'micBlocked';

export interface BarState {
  status: OverlayStatus;
  /** Whether the status has been learnt (from the fetched state or an event). */
  statusKnown: boolean;
  /** The fetched state's fields that an event has set since it was asked for: the answer keeps off them. */
  setByEvent: readonly FetchedField[];
  micMuted: boolean;
  micAvailable: boolean;
  durationMs: number;
  lastSyncAt: number;
  pulseNonce: number;
  countdownLimitMs: number | null;
  countdownReason: string;
  countdownUpgrade: boolean;
  levels: { mic: number; system: number };
  lost: { mic: boolean; system: boolean };
  micBlocked: boolean;
  silentSince: number | null;
  orientation: BarOrientation;
}

export const INITIAL_BAR: BarState = {
  status: 'stopped',
  statusKnown: false,
  setByEvent: [],
  micMuted: false,
  micAvailable: false,
  durationMs: 0,
  lastSyncAt: 0,
  pulseNonce: 0,
  countdownLimitMs: null,
  countdownReason: 'plan',
  countdownUpgrade: false,
  levels: { mic: 0, system: 0 },
  lost: { mic: false, system: false },
  micBlocked: false,
  silentSince: null,
  orientation: 'horizontal',
};

export const SILENT_AFTER_MS = 90_000;
export const SILENT_LEVEL = 0.001;
export const PULSE_MS = 3_000;
export const TICK_MS = 250;
/** Stop reasons that leave the main window alone: the user, the plan's limit, a full disk. */
const QUIET_STOPS = new Set(['user', 'plan_limit', 'disk_space']);

type Payload = Record<string, unknown>;

function record(value: unknown): Payload {
  return typeof value === 'object' && value !== null ? (value as Payload) : {};
}

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function asStatus(value: unknown): OverlayStatus {
  return value === 'recording' || value === 'paused' ? value : 'stopped';
}

export function asOrientation(value: unknown): BarOrientation {
  return value === 'vertical' ? 'vertical' : 'horizontal';
}

function setBy(s: BarState, ...fields: FetchedField[]): readonly FetchedField[] {
  const added = fields.filter((f) => !s.setByEvent.includes(f));
  return added.length === 0 ? s.setByEvent : [...s.setByEvent, ...added];
}

/** A new status, with what follows from it: the flags a stop clears, the silence a pause ends. */
function withStatus(s: BarState, status: OverlayStatus): BarState {
  const next: BarState = { ...s, status, statusKnown: true };
  if (s.status === 'stopped' && status === 'recording') next.pulseNonce = s.pulseNonce + 1;
  if (status === 'stopped') {
    next.lost = { mic: false, system: false };
    next.micBlocked = false;
  }
  if (status !== 'recording') next.silentSince = null;
  return next;
}

/** An event's new status, and the fields it settles beside the status itself. */
function statusFromEvent(s: BarState, status: OverlayStatus): BarState {
  const stop: FetchedField[] = status === 'stopped' ? ['lostMic', 'lostSystem', 'micBlocked'] : [];
  return { ...withStatus(s, status), setByEvent: setBy(s, 'status', ...stop) };
}

/** The bar is about to ask for the fetched state: events from now on keep their fields. */
export function askingOverlayState(s: BarState): BarState {
  return s.setByEvent.length === 0 ? s : { ...s, setByEvent: [] };
}

/**
 * The answer of "recording_get_overlay_state": it fills every field that no event has set since
 * it was asked for. An event is the newer word on its own fields, and only on those: the progress
 * every 500 ms carries only the time, so it must not keep the answer's status, countdown or
 * devices from the bar.
 */
export function applyOverlayState(s: BarState, answer: unknown, now: number): BarState {
  const a = record(answer);
  const fill = (field: FetchedField) => !s.setByEvent.includes(field);
  const next: BarState = { ...(fill('status') ? withStatus(s, asStatus(a.status)) : s) };
  // What a stop cleared stays cleared: the answer was read before the stop.
  const stopped = next.status === 'stopped';
  if (fill('mic')) {
    next.micMuted = a.mic_muted === true;
    next.micAvailable = a.mic_available === true;
  }
  if (fill('duration')) {
    next.durationMs = finite(a.elapsed_ms) ?? 0;
    next.lastSyncAt = now;
  }
  if (fill('countdown')) {
    next.countdownLimitMs = finite(a.countdown_limit_ms);
    next.countdownReason = typeof a.countdown_reason === 'string' ? a.countdown_reason : 'plan';
    next.countdownUpgrade = a.plan_upgrade_available === true;
  }
  if (!stopped) {
    if (fill('micBlocked')) next.micBlocked = a.mic_blocked !== null && a.mic_blocked !== undefined;
    next.lost = {
      mic: fill('lostMic') ? a.mic_lost === true : s.lost.mic,
      system: fill('lostSystem') ? a.system_lost === true : s.lost.system,
    };
  }
  return next;
}

export function applyStateChanged(s: BarState, payload: unknown, now: number): BarState {
  const p = record(payload);
  const status = asStatus(p.status);
  const restart = s.status === 'stopped' && status === 'recording';
  const next = statusFromEvent(s, status);
  return {
    ...next,
    micMuted: p.mic_muted === true,
    micAvailable: p.mic_available === true,
    durationMs: restart ? 0 : s.durationMs,
    lastSyncAt: now,
    setByEvent: restart ? setBy(next, 'mic', 'duration') : setBy(next, 'mic'),
  };
}

export function applyProgress(s: BarState, payload: unknown, now: number): BarState {
  const elapsed = finite(record(payload).elapsed_ms);
  return elapsed === null ? s : { ...s, durationMs: elapsed, lastSyncAt: now, setByEvent: setBy(s, 'duration') };
}

/** "recording-stopped": the new state and whether the main window must come to the front. */
export function applyStopped(s: BarState, payload: unknown): { state: BarState; revealMain: boolean } {
  const reason = record(payload).reason;
  const next = statusFromEvent(s, 'stopped');
  return {
    state: { ...next, countdownLimitMs: null, setByEvent: setBy(next, 'countdown') },
    revealMain: !(typeof reason === 'string' && QUIET_STOPS.has(reason)),
  };
}

export function applyCountdown(s: BarState, payload: unknown): BarState {
  const p = record(payload);
  return {
    ...s,
    countdownLimitMs: finite(p.limit_ms),
    countdownReason: typeof p.reason === 'string' ? p.reason : 'plan',
    countdownUpgrade: p.upgrade_available === true,
    setByEvent: setBy(s, 'countdown'),
  };
}

export function applyCountdownCleared(s: BarState): BarState {
  return { ...s, countdownLimitMs: null, setByEvent: setBy(s, 'countdown') };
}

function level(value: unknown): number {
  return finite(value) ?? 0;
}

export function applyLevel(s: BarState, payload: unknown, now: number): BarState {
  const p = record(payload);
  const levels = { mic: level(p.mic), system: level(p.system) };
  const quiet = s.status === 'recording' && levels.mic < SILENT_LEVEL && levels.system < SILENT_LEVEL;
  const silentSince = quiet ? (s.silentSince ?? now) : null;
  return { ...s, levels, silentSince };
}

export function applyDeviceLost(s: BarState, payload: unknown): BarState {
  const p = record(payload);
  if (p.kind !== 'mic' && p.kind !== 'system') return s;
  const field = p.kind === 'mic' ? 'lostMic' : 'lostSystem';
  return { ...s, lost: { ...s.lost, [p.kind]: p.lost === true }, setByEvent: setBy(s, field) };
}

export function applyMicBlocked(s: BarState, payload: unknown): BarState {
  return { ...s, micBlocked: record(payload).blocked === true, setByEvent: setBy(s, 'micBlocked') };
}

// ---- Derived values ----

export function displayedMs(s: BarState, now: number): number {
  if (s.status !== 'recording') return s.durationMs;
  return s.durationMs + Math.max(0, now - s.lastSyncAt);
}

export function isSilent(s: BarState, now: number): boolean {
  return s.status === 'recording' && s.silentSince !== null && now - s.silentSince >= SILENT_AFTER_MS;
}

export function micButton(s: BarState): MicButton {
  if (!s.micAvailable) return 'hidden';
  return s.micMuted ? 'muted' : 'on';
}

export function countdown(s: BarState, now: number): BarCountdown | null {
  if (s.countdownLimitMs === null || s.status === 'stopped') return null;
  return {
    remainingMs: Math.max(0, s.countdownLimitMs - displayedMs(s, now)),
    reason: s.countdownReason,
    upgradeOffered: s.countdownReason === 'plan' && s.countdownUpgrade,
  };
}

/** True while the badge shows: what "overlay_set_countdown" is told. */
export function countdownActive(s: BarState): boolean {
  return s.countdownLimitMs !== null && s.status !== 'stopped';
}

/** Everything the bar draws at `now`. `pulsing` is the page's own timer after a pulse. */
export function barView(s: BarState, now: number, pulsing: boolean): BarView {
  const mic = micButton(s);
  const silent = isSilent(s, now);
  const recording = s.status === 'recording';
  let micWarning: MicWarning = null;
  if (s.lost.mic || s.micBlocked) micWarning = s.micBlocked ? 'blocked' : 'lost';
  else if (silent && mic === 'on') micWarning = 'silent';
  let sysWarning: SysWarning = null;
  if (s.lost.system) sysWarning = 'lost';
  else if (silent) sysWarning = 'silent';
  return {
    orientation: s.orientation,
    indicator: s.status === 'paused' ? 'paused' : 'recording',
    primary: s.status === 'paused' ? 'resume' : 'pause',
    timeMs: displayedMs(s, now),
    countdown: countdown(s, now),
    micButton: mic,
    micWarning,
    sysWarning,
    micLevel: recording && mic === 'on' ? s.levels.mic : 0,
    sysLevel: recording ? s.levels.system : 0,
    pulsing,
    blinkOn: blinkPhase(displayedMs(s, now)),
  };
}

// ---- The device menu ----

export interface MenuDevice {
  id: string;
  name: string;
  is_default?: boolean;
}

export interface MenuLists {
  microphones: MenuDevice[];
  system_outputs: MenuDevice[];
}

export type MenuKind = 'mic' | 'sys';

export const EMPTY_LISTS: MenuLists = { microphones: [], system_outputs: [] };
export const MENU_POLL_MS = 2_000;

/** The menu's kind and alignment from the page address's query; null draws the bar. */
export function menuFromQuery(search: string): { kind: MenuKind; alignEnd: boolean } | null {
  const query = new URLSearchParams(search);
  const kind = query.get('menu');
  if (kind !== 'mic' && kind !== 'sys') return null;
  return { kind, alignEnd: query.get('align') === 'end' };
}

/** The answer of "audio_list_devices"; a device needs a text id, and its name falls back to it. */
export function readLists(raw: unknown): MenuLists {
  const r = record(raw);
  const list = (v: unknown): MenuDevice[] =>
    Array.isArray(v)
      ? v
          .map(record)
          .filter((d) => typeof d.id === 'string')
          .map((d) => ({
            id: d.id as string,
            name: typeof d.name === 'string' && d.name !== '' ? d.name : (d.id as string),
            is_default: d.is_default === true,
          }))
      : [];
  return { microphones: list(r.microphones), system_outputs: list(r.system_outputs) };
}

/** The device the menu marks: the one in use, or the default while "default" or nothing is. */
export function currentDeviceId(devices: readonly MenuDevice[], inUse: unknown): string | null {
  const id = typeof inUse === 'string' ? inUse : '';
  if (id !== '' && id !== 'default') return id;
  return devices.find((d) => d.is_default)?.id ?? null;
}

export type SwitchStatus =
  | { kind: 'none' }
  | { kind: 'pending' }
  | { kind: 'failed'; device: string; previous: string }
  | { kind: 'lost'; device: string };

/** A failed system-output switch: what the menu says, or null when it just closes. */
export function switchFailure(error: unknown, devices: readonly MenuDevice[]): SwitchStatus | null {
  const e = record(error);
  const params = record(e.params);
  const name = (id: unknown) => {
    const text = typeof id === 'string' ? id : '';
    return devices.find((d) => d.id === text)?.name ?? text;
  };
  if (e.code === 'recording.system_switch_failed') {
    return { kind: 'failed', device: name(params.device), previous: name(params.previous) };
  }
  if (e.code === 'recording.system_switch_lost') return { kind: 'lost', device: name(params.device) };
  return null;
}

// The recording panel's pure rules: device choice, formats, level bars, the default topic, the
// copy's file name, the disk line and the save screen's notices.

export interface AudioDevice {
  id: string;
  name: string;
  is_default?: boolean;
  transport?: string | null;
}

export interface DeviceList {
  outputs: AudioDevice[];
  inputs: AudioDevice[];
}

export const DEFAULT_DEVICE_ID = 'default';

/** The device lists as `audio_list_devices` answers them; anything missing reads as empty. */
export function readDeviceList(raw: unknown): DeviceList {
  const list = (v: unknown): AudioDevice[] =>
    Array.isArray(v)
      ? v.filter((d): d is AudioDevice => typeof d === 'object' && d !== null && typeof (d as AudioDevice).id === 'string')
      : [];
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  return { outputs: list(r.system_outputs), inputs: list(r.microphones) };
}

/** The system output: the stored one while listed, else the default, else the first, else "default". */
export function chooseSystemDevice(outputs: readonly AudioDevice[], stored: string | null): string {
  if (stored && outputs.some((d) => d.id === stored)) return stored;
  return (outputs.find((d) => d.is_default) ?? outputs[0])?.id ?? DEFAULT_DEVICE_ID;
}

/**
 * The microphone: the stored one while listed; else the default (or the first), except that a
 * bluetooth default gives way to a built-in microphone; with none, "default".
 */
export function chooseMicDevice(inputs: readonly AudioDevice[], stored: string | null): string {
  if (stored && inputs.some((d) => d.id === stored)) return stored;
  const preferred = inputs.find((d) => d.is_default) ?? inputs[0];
  if (!preferred) return DEFAULT_DEVICE_ID;
  if (preferred.is_default && preferred.transport === 'bluetooth') {
    const builtin = inputs.find((d) => d.transport === 'builtin');
    if (builtin) return builtin.id;
  }
  return preferred.id;
}

/**
 * When the chosen microphone is bluetooth and another one is built in or not bluetooth: the
 * microphone to offer instead (the built-in one, else the first that is not bluetooth).
 */
export function bluetoothAlternative(inputs: readonly AudioDevice[], chosenId: string): AudioDevice | null {
  const chosen = inputs.find((d) => d.id === chosenId);
  if (!chosen || chosen.transport !== 'bluetooth') return null;
  const others = inputs.filter((d) => d.id !== chosenId);
  return others.find((d) => d.transport === 'builtin') ?? others.find((d) => d.transport !== 'bluetooth') ?? null;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "Mirekoda_YYYY-MM-DD_HH-mm" in local time. */
export function defaultTopic(now: Date): string {
  return `Mirekoda_${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}_${two(now.getHours())}-${two(now.getMinutes())}`;
}

/** "mm:ss" below an hour, else "h:mm:ss". */
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** Bytes as B, KB and MB with one decimal, GB with two. */
export function formatSize(bytes: number): string {
  const b = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  if (b < 1024) return `${Math.round(b)} B`;
  if (b < 1024 ** 2) return `${(b / 1024).toFixed(1)} KB`;
  if (b < 1024 ** 3) return `${(b / 1024 ** 2).toFixed(1)} MB`;
  return `${(b / 1024 ** 3).toFixed(2)} GB`;
}

/** The shown time: while recording, the last progress plus the time since it arrived. */
export function displayedMs(status: string, durationMs: number, lastProgressAt: number | null, now: number): number {
  if (status !== 'recording' || lastProgressAt === null) return durationMs;
  return durationMs + Math.max(0, now - lastProgressAt);
}

export type LevelTone = 'accent' | 'amber' | 'red';

/** A level bar: the level in dB (clamped to -60..0) as a share of 60 dB, and its colour. */
export function levelBar(level: number): { percent: number; tone: LevelTone } {
  if (!Number.isFinite(level) || level <= 0.000001) return { percent: 0, tone: 'accent' };
  const db = Math.min(0, Math.max(-60, 20 * Math.log10(level)));
  const percent = Math.round(((db + 60) / 60) * 100);
  const tone: LevelTone = db > -3 ? 'red' : db > -10 ? 'amber' : 'accent';
  return { percent, tone };
}

const UNSAFE_NAME_CHARS = /[/\\?%*:|"<>]/g;

/** The copy's file name: the topic (or the fallback) with unsafe characters as "_", plus ".mp3". */
export function copyFileName(topic: string, fallback: string): string {
  const base = topic.trim() !== '' ? topic.trim() : fallback;
  return `${base.replace(UNSAFE_NAME_CHARS, '_')}.mp3`;
}

export interface DiskStatus {
  available_bytes?: number | null;
  blocked?: boolean | null;
  remaining_ms?: number | null;
}

export type DiskLine = { kind: 'blocked'; availableMb: number } | { kind: 'minutes'; minutes: number } | null;

export const DISK_WARN_BELOW_MS = 7_200_000;

/** The set-up's disk line. */
export function diskLine(status: DiskStatus | null | undefined): DiskLine {
  const available = status?.available_bytes;
  if (typeof available !== 'number' || !(available > 0)) return null;
  if (status?.blocked) return { kind: 'blocked', availableMb: Math.floor(available / 1_000_000) };
  const remaining = status?.remaining_ms;
  if (typeof remaining === 'number' && remaining >= 0 && remaining < DISK_WARN_BELOW_MS) {
    return { kind: 'minutes', minutes: Math.floor(remaining / 60_000) };
  }
  return null;
}

export const LIMIT_GRACE_MS = 10_000;

/** True when a recording of `durationMs` is longer than the plan's limit plus the grace. */
export function overPlanLimit(durationMs: number, limitMinutes: number | null): boolean {
  if (limitMinutes === null || !(limitMinutes > 0)) return false;
  return durationMs > limitMinutes * 60_000 + LIMIT_GRACE_MS;
}

/** The save screen's summary numbers: whole minutes, two-digit seconds, MiB with one decimal. */
export function saveSummary(durationMs: number, sizeBytes: number): { minutes: number; seconds: string; sizeMb: string } {
  const total = Math.max(0, Math.floor(durationMs / 1000));
  return { minutes: Math.floor(total / 60), seconds: two(total % 60), sizeMb: (Math.max(0, sizeBytes) / 1024 ** 2).toFixed(1) };
}

/** The analytics of a finished recording: seconds rounded, MiB rounded to one decimal. */
export function completedProps(durationMs: number, sizeBytes: number): { duration_seconds: number; file_size_mb: number } {
  return {
    duration_seconds: Math.round(durationMs / 1000),
    file_size_mb: Math.round((sizeBytes / 1024 ** 2) * 10) / 10,
  };
}

// ---- Subscription facts the panel needs ----

interface PlanLike {
  code?: string;
  entitlements?: { max_recording_minutes?: number | null; quota_minutes?: number | null; monthly_quota_minutes?: number | null } | null;
}

export interface SubscriptionStateLike {
  subscription?: {
    plan_code?: string;
    has_seat?: boolean;
    quota?: { limit_minutes?: number | null } | null;
    plan?: PlanLike | null;
  } | null;
}

function planOf(state: SubscriptionStateLike | null | undefined, plans: readonly PlanLike[] | null | undefined): PlanLike | null {
  const sub = state?.subscription;
  if (!sub) return null;
  if (sub.plan) return sub.plan;
  return plans?.find((p) => p.code === sub.plan_code) ?? null;
}

/** The plan's longest recording in minutes, or null when it sets none. */
export function planLimitMinutes(state: SubscriptionStateLike | null | undefined, plans?: readonly PlanLike[] | null): number | null {
  const max = planOf(state, plans)?.entitlements?.max_recording_minutes;
  return typeof max === 'number' && max > 0 ? max : null;
}

/** True when the plan counts minutes against a quota. */
export function planHasQuota(state: SubscriptionStateLike | null | undefined, plans?: readonly PlanLike[] | null): boolean {
  if (typeof state?.subscription?.quota?.limit_minutes === 'number') return true;
  const e = planOf(state, plans)?.entitlements;
  return typeof e?.quota_minutes === 'number' || typeof e?.monthly_quota_minutes === 'number';
}

export type SubscriptionGate = 'no_subscription' | 'no_seat' | null;

/** What blocks recording into a workspace, once its state is known and subscriptions are on. */
export function subscriptionGate(system: string, state: SubscriptionStateLike | null | undefined): SubscriptionGate {
  if (system !== 'on' || state === undefined || state === null) return null;
  if (!state.subscription) return 'no_subscription';
  if (state.subscription.has_seat === false) return 'no_seat';
  return null;
}

export interface SaveNoticeInput {
  system: string;
  state: SubscriptionStateLike | null | undefined;
  plans?: readonly PlanLike[] | null;
  durationMs: number;
  sessionState: string;
}

/**
 * The save screen's notices, only with subscriptions on: the plan's limit when the recording is
 * longer than it (plus the grace), and the quota notice while the backend session is not active.
 */
export function saveNotices(input: SaveNoticeInput): { overLimitMinutes: number | null; quota: boolean } {
  if (input.system !== 'on') return { overLimitMinutes: null, quota: false };
  const limit = planLimitMinutes(input.state, input.plans);
  return {
    overLimitMinutes: overPlanLimit(input.durationMs, limit) ? limit : null,
    quota: planHasQuota(input.state, input.plans) && input.sessionState !== 'active',
  };
}

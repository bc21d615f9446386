// The call prompt's pure logic: what the detector's payloads become, which view a prompt shows,
// when it goes away by itself, the display names of platforms and applications, and how a
// recording is set up. The component (CallPromptPage.tsx) holds the state and calls commands.

/** A detected call as the detector reports it ("calldetect://call-detected"). */
export interface CallDetected {
  call_id: string;
  platform: string | null;
  app_name: string | null;
  confidence: number;
  auto_record: boolean;
  cooldown_remaining_ms: number | null;
  resumed: boolean;
}

export interface CallEnded {
  call_id: string;
  recording_active: boolean;
}

export interface LimitFinished {
  duration_ms: number;
  reason: string;
  cooldown_ms: number | null;
}

export type Content =
  | { kind: 'detected'; p: CallDetected }
  | { kind: 'ended'; p: CallEnded }
  | { kind: 'limit_finished'; p: LimitFinished }
  | { kind: 'unprotected' }
  | { kind: 'started'; recordingId: string | null };

/** A start that failed: the update in progress, or anything else. */
export type PromptError = 'general' | 'update' | null;

export type Mode = 'cooldown' | 'resumed' | 'normal';

// ---- Reading payloads ----

function record(raw: unknown): Record<string, unknown> {
  return typeof raw === 'object' && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function readDetected(raw: unknown): CallDetected {
  const r = record(raw);
  return {
    call_id: text(r.call_id) ?? '',
    platform: text(r.platform),
    app_name: text(r.app_name),
    confidence: count(r.confidence) ?? 0,
    auto_record: r.auto_record === true,
    cooldown_remaining_ms: count(r.cooldown_remaining_ms),
    resumed: r.resumed === true,
  };
}

export function readEnded(raw: unknown): CallEnded {
  const r = record(raw);
  return { call_id: text(r.call_id) ?? '', recording_active: r.recording_active === true };
}

export function readLimitFinished(raw: unknown): LimitFinished {
  const r = record(raw);
  return { duration_ms: count(r.duration_ms) ?? 0, reason: text(r.reason) ?? '', cooldown_ms: count(r.cooldown_ms) };
}

/**
 * The content of the detector's pending prompt ("calldetect_get_pending"): null, or a call-ended
 * prompt without a running recording, shows nothing.
 */
export function contentFromPending(raw: unknown): Content | null {
  const r = record(raw);
  switch (r.kind) {
    case 'call_detected':
      return { kind: 'detected', p: readDetected(r) };
    case 'recording_limit_finished':
      return { kind: 'limit_finished', p: readLimitFinished(r) };
    case 'recording_unprotected':
      return { kind: 'unprotected' };
    case 'call_ended': {
      const p = readEnded(r);
      return p.recording_active ? { kind: 'ended', p } : null;
    }
    default:
      return null;
  }
}

export const EVENTS = {
  detected: 'calldetect://call-detected',
  ended: 'calldetect://call-ended',
  limitFinished: 'calldetect://recording-limit-finished',
  unprotected: 'calldetect://recording-unprotected',
} as const;

/** The content an event sets; null for an event the page ignores (a call that ended unrecorded). */
export function contentFromEvent(event: string, payload: unknown): Content | null {
  switch (event) {
    case EVENTS.detected:
      return { kind: 'detected', p: readDetected(payload) };
    case EVENTS.ended: {
      const p = readEnded(payload);
      return p.recording_active ? { kind: 'ended', p } : null;
    }
    case EVENTS.limitFinished:
      return { kind: 'limit_finished', p: readLimitFinished(payload) };
    case EVENTS.unprotected:
      return { kind: 'unprotected' };
    default:
      return null;
  }
}

// ---- Modes and time-outs ----

export function modeOf(p: CallDetected): Mode {
  if (p.cooldown_remaining_ms !== null && p.cooldown_remaining_ms > 0) return 'cooldown';
  return p.resumed ? 'resumed' : 'normal';
}

/** Whether a detected call starts recording without a click. */
export function recordsAutomatically(p: CallDetected): boolean {
  return p.auto_record && modeOf(p) !== 'cooldown';
}

/** The automatic start's once-only key: the call id and the `resumed` flag. */
export function autoKey(p: CallDetected): string {
  return `${p.call_id}|${p.resumed ? 1 : 0}`;
}

/** Another prompt: another kind, call id or recording id. Closes the menu and the question. */
export function identityOf(content: Content | null): string {
  if (!content) return '';
  switch (content.kind) {
    case 'detected':
    case 'ended':
      return `${content.kind}:${content.p.call_id}`;
    case 'started':
      return `started:${content.recordingId ?? ''}`;
    default:
      return content.kind;
  }
}

export const TIMEOUT_MS = { detected: 30_000, ended: 60_000, started: 5_000, error: 5_000 } as const;

/** How long the shown content stays by itself; null: it stays until the user answers. */
export function timeoutFor(content: Content | null, error: PromptError): number | null {
  if (!content) return null;
  if (content.kind === 'limit_finished' || content.kind === 'unprotected') return null;
  if (error) return TIMEOUT_MS.error;
  return TIMEOUT_MS[content.kind];
}

/**
 * The time-out that runs now, or null: none while the menu is open, nor while a detected call is
 * being recorded automatically (`autoStarting`) without an error.
 */
export function runningTimeout(
  content: Content | null,
  error: PromptError,
  menuOpen: boolean,
  autoStarting: boolean,
): number | null {
  if (menuOpen) return null;
  if (content?.kind === 'detected' && !error && autoStarting && recordsAutomatically(content.p)) return null;
  return timeoutFor(content, error);
}

/** What the time-out does when it fires; the content is cleared after it in every case. */
export type TimeoutAction = { dismiss: true; callId: string; platform: string } | { dismiss: false };

export function onTimeout(content: Content | null, error: PromptError): TimeoutAction {
  if (content?.kind === 'detected' && modeOf(content.p) !== 'cooldown' && !error) {
    return { dismiss: true, callId: content.p.call_id, platform: analyticsPlatform(content.p.platform) };
  }
  return { dismiss: false };
}

// ---- Names and times ----

/** Translates a key of the "calldetect" texts. */
export type Translate = (key: string, options?: Record<string, unknown>) => string;

const PLATFORM_NAMES: Record<string, string> = {
  zoom: 'Zoom',
  teams: 'Microsoft Teams',
  meet: 'Google Meet',
  discord: 'Discord',
  slack: 'Slack',
  salutejazz: 'SaluteJazz',
  vkworkspace: 'VK WorkSpace',
};
const PLATFORM_TEXTS = new Set(['vkcalls', 'telemost', 'mtslink']);

/** A platform slug as shown; any other slug unchanged; no platform, no name. */
export function platformName(slug: string | null, t: Translate): string | null {
  if (slug === null || slug === '') return null;
  if (Object.hasOwn(PLATFORM_NAMES, slug)) return PLATFORM_NAMES[slug];
  if (PLATFORM_TEXTS.has(slug)) return t(`platforms.${slug}`);
  return slug;
}

type Name = string | { text: string };
const APP_RULES: Array<[(n: string) => boolean, Name]> = [
  [(n) => ['zoom', 'zoom.us', 'cpthost', 'caphost'].includes(n), 'Zoom'],
  [(n) => n.includes('teams'), 'Microsoft Teams'],
  [(n) => n === 'meet', 'Google Meet'],
  [(n) => ['telemost', 'yandex.telemost', 'yandextelemost'].includes(n), { text: 'platforms.telemost' }],
  [(n) => n.startsWith('discord'), 'Discord'],
  [(n) => n.startsWith('slack'), 'Slack'],
  [(n) => n.startsWith('jazz') || n === 'salutejazz', 'SaluteJazz'],
  [(n) => n.startsWith('мтс линк') || n.startsWith('mts link') || n === 'mtslink', { text: 'platforms.mtslink' }],
  [(n) => n === 'vkworkspace' || n === 'vk workspace', 'VK WorkSpace'],
  [(n) => n === 'vkcalls' || n === 'vk calls', { text: 'platforms.vkcalls' }],
  [(n) => n.startsWith('chromium'), 'Chromium'],
  [(n) => n === 'chrome' || n.startsWith('google chrome'), 'Google Chrome'],
  [(n) => n === 'msedge' || n.startsWith('microsoft edge'), 'Microsoft Edge'],
  [(n) => n.startsWith('firefox'), 'Firefox'],
  [(n) => n === 'safari' || n.startsWith('safari '), 'Safari'],
  [(n) => n === 'arc' || n.startsWith('arc '), 'Arc'],
  [(n) => n === 'comet' || n.startsWith('comet '), 'Comet'],
  [(n) => n === 'brave' || n.startsWith('brave browser') || n.startsWith('brave-browser'), 'Brave'],
  [(n) => n.startsWith('opera gx'), 'Opera GX'],
  [(n) => n === 'opera' || n.startsWith('opera '), 'Opera'],
  [(n) => n.startsWith('vivaldi'), 'Vivaldi'],
  [(n) => n === 'browser' || n.startsWith('yandex'), { text: 'apps.yandexBrowser' }],
];

/** An application's process name as shown; a name no rule knows is shown unchanged. */
export function appName(name: string | null, t: Translate): string | null {
  if (name === null || name === '') return null;
  const lower = name.toLowerCase();
  for (const [matches, shown] of APP_RULES) {
    if (matches(lower)) return typeof shown === 'string' ? shown : t(shown.text);
  }
  return name;
}

/** The platform's display name, else the application's. */
export function callName(p: CallDetected, t: Translate): string | null {
  return platformName(p.platform, t) ?? appName(p.app_name, t);
}

/** The platform as the usage events carry it. */
export function analyticsPlatform(platform: string | null): string {
  return platform ?? 'unknown';
}

const two = (n: number) => String(n).padStart(2, '0');

/** A recording's length, rounded to whole seconds: MM:SS, or H:MM:SS from one hour on. */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** The cooldown left: M:SS, the seconds rounded up, the minutes not capped. */
export function formatCountdown(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(total / 60)}:${two(total % 60)}`;
}

/** The cooldown left at `now` of a view that appeared at `shownAt`; never below 0. */
export function cooldownLeft(p: CallDetected, shownAt: number, now: number): number {
  return Math.max(0, (p.cooldown_remaining_ms ?? 0) - Math.max(0, now - shownAt));
}

// ---- Starting a recording ----

export interface PermissionAnswer {
  mic?: unknown;
  screen?: unknown;
}

/** The screen always; the microphone only when it is switched on. */
export function permissionsGranted(answer: unknown, micEnabled: boolean): boolean {
  const a = record(answer) as PermissionAnswer;
  return a.screen === 'granted' && (!micEnabled || a.mic === 'granted');
}

interface Device {
  id: string;
  is_default: boolean;
}

function devices(raw: unknown): Device[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .map(record)
    .filter((d) => typeof d.id === 'string')
    .map((d) => ({ id: d.id as string, is_default: d.is_default === true }));
}

/** The stored device when it is listed, else the default one, else the first, else "". */
export function chooseDevice(list: unknown, stored: string | null): string {
  const all = devices(list);
  if (stored !== null && all.some((d) => d.id === stored)) return stored;
  return (all.find((d) => d.is_default) ?? all[0])?.id ?? '';
}

export interface StartOptions {
  include_mic: boolean;
  system_device_id: string;
  mic_device_id: string;
  source: 'auto' | 'call_prompt';
}

export function startOptions(
  deviceAnswer: unknown,
  settings: { micEnabled: boolean; sysDeviceId: string | null; micDeviceId: string | null },
  automatic: boolean,
): StartOptions {
  const r = record(deviceAnswer);
  return {
    include_mic: settings.micEnabled,
    system_device_id: chooseDevice(r.system_outputs, settings.sysDeviceId),
    mic_device_id: chooseDevice(r.microphones, settings.micDeviceId),
    source: automatic ? 'auto' : 'call_prompt',
  };
}

/** The recording id that "recording_start" answered, as text. */
export function recordingIdOf(answer: unknown): string | null {
  if (typeof answer === 'string') return answer;
  if (typeof answer === 'number' && Number.isFinite(answer)) return String(answer);
  const id = record(answer).id ?? record(answer).recording_id;
  return typeof id === 'string' ? id : typeof id === 'number' ? String(id) : null;
}

/** What a refused start turns the prompt into. */
export type StartFailure = { cooldownMs: number } | { error: 'update' | 'general' };

export function startFailure(error: unknown): StartFailure {
  const e = record(error);
  if (e.code === 'recording.cooldown') {
    const raw = record(e.params).remaining_ms;
    const ms = typeof raw === 'number' ? raw : typeof raw === 'string' ? Number(raw) : Number.NaN;
    return { cooldownMs: Number.isFinite(ms) && ms > 0 ? ms : 0 };
  }
  return { error: e.code === 'recording.update_in_progress' ? 'update' : 'general' };
}

// The pure rules of the recording view: speaker names and colours, word tuples and their editing,
// the spoken word, the phase of the view, failure kinds and export file names.

/** A word of a speech: [start s, end s, a third number, the word, sometimes a fifth element]. */
export type WordTuple = [number, number, number, string, ...unknown[]];

export interface Speech {
  uuid: string;
  speaker_id: number;
  timestamp: number;
  text: unknown;
  id?: number;
}

export interface Speaker {
  id: number;
  name: string;
  icon?: string | null;
}

// ---- Speakers ----

export const SPEAKER_NAME_MAX = 64;
export const SHORT_NAME_MAX = 17;
export const SPEAKER_HUES: readonly number[] = [250, 165, 35, 320, 120, 210, 80, 280, 10, 190, 55, 300];

/** A speaker name as it is sent: trimmed and cut to 64 characters (never inside a character). */
export function cutSpeakerName(name: string): string {
  return Array.from(name.trim()).slice(0, SPEAKER_NAME_MAX).join('');
}

/** The name a speech shows: the speaker's name, or null when it has none (the page shows "Спикер {{id}}"). */
export function speakerName(speakers: readonly Speaker[], id: number): string | null {
  const found = speakers.find((s) => s.id === id);
  const name = found?.name?.trim();
  return name ? name : null;
}

/** The first word and the first letter of the second with a dot; at most 17 characters with "…". */
export function shortName(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '';
  const second = words[1] ? Array.from(words[1])[0] : undefined;
  const full = second ? `${words[0]} ${second}.` : words[0];
  const chars = Array.from(full);
  return chars.length > SHORT_NAME_MAX ? `${chars.slice(0, SHORT_NAME_MAX - 1).join('')}…` : full;
}

/** The hue of a speaker: by its position in the list, from the fixed wheel; by id when not listed. */
export function speakerHue(speakers: readonly Speaker[], id: number): number {
  const index = speakers.findIndex((s) => s.id === id);
  const position = index >= 0 ? index : Math.abs(Math.trunc(id));
  return SPEAKER_HUES[position % SPEAKER_HUES.length];
}

// ---- Words ----

function isTuple(value: unknown): value is WordTuple {
  return Array.isArray(value) && value.length >= 4;
}

/** The word tuples of a speech's text; a plain text becomes words without times. */
export function wordsOf(text: unknown): WordTuple[] {
  if (typeof text === 'string') return splitWords(text).map((w) => [0, 0, 0, w] as WordTuple);
  if (!Array.isArray(text)) return [];
  const out: WordTuple[] = [];
  for (const entry of text) {
    if (!isTuple(entry)) continue;
    const [start, end, third, word, ...rest] = entry;
    out.push([Number(start) || 0, Number(end) || 0, Number(third) || 0, String(word ?? ''), ...rest]);
  }
  return out;
}

/** A speech's words joined by spaces. */
export function speechText(text: unknown): string {
  if (typeof text === 'string') return text;
  return wordsOf(text)
    .map((w) => w[3])
    .join(' ');
}

export function splitWords(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== '');
}

/**
 * The tuples after editing a speech to `newText`: the n-th new word keeps the n-th old word's
 * start, end, third number and fifth element; an extra word starts and ends at the end of the
 * word before it (0 at the start) with 0 as third number. Null when the text is empty or unchanged.
 */
export function editWords(old: readonly WordTuple[], newText: string): WordTuple[] | null {
  const words = splitWords(newText);
  if (words.length === 0) return null;
  if (words.join(' ') === old.map((w) => w[3]).join(' ')) return null;
  const out: WordTuple[] = [];
  words.forEach((word, i) => {
    const kept = old[i];
    if (kept) {
      const [start, end, third, , ...rest] = kept;
      out.push([start, end, third, word, ...rest]);
    } else {
      const before = out[i - 1];
      const at = before ? before[1] : 0;
      out.push([at, at, 0, word]);
    }
  });
  return out;
}

/** The tuples of a new speech: [0, 0, 0, word]; null for an empty text. */
export function newSpeechWords(text: string): WordTuple[] | null {
  const words = splitWords(text);
  return words.length === 0 ? null : words.map((w) => [0, 0, 0, w] as WordTuple);
}

// ---- Playback ----

/** The last index whose start is at or before `time` (starts ascending); -1 when none. */
export function lastStartAtOrBefore<T>(items: readonly T[], time: number, startOf: (item: T) => number): number {
  let lo = 0;
  let hi = items.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (startOf(items[mid]) <= time) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

/** The speech playing at `time`: the last one whose start is at or before it; -1 when none. */
export function spokenSpeech(speeches: readonly { timestamp: number }[], time: number): number {
  return lastStartAtOrBefore(speeches, time, (s) => s.timestamp);
}

/** The word being spoken at `time`: start ≤ time < end; -1 when none (also past the last word). */
export function spokenWord(words: readonly WordTuple[], time: number): number {
  const i = lastStartAtOrBefore(words, time, (w) => w[0]);
  return i >= 0 && time < words[i][1] ? i : -1;
}

/** "mm:ss", or "h:mm:ss" from an hour on. */
export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

// ---- Search ----

/** Whether a speech's words, joined by spaces, contain `query` (case-insensitive); all for an empty one. */
export function speechMatches(text: unknown, query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  if (q === '') return true;
  return speechText(text).toLocaleLowerCase().includes(q);
}

// ---- Phase ----

export type ViewPhase = 'loading' | 'failed' | 'processing' | 'locked' | 'read_failed' | 'not_found' | 'ready';

export interface ListItemLike {
  status?: number | null;
  declining_reason_code?: string | null;
  is_access_locked?: boolean | null;
}

export interface ErrorLike {
  kind?: string;
  code?: string;
  params?: Record<string, string>;
}

export interface PhaseInput {
  /** The recording's item in the loaded list, if any. */
  item: ListItemLike | null;
  /** A failure handed over by whoever opened the view. */
  handedFailure: boolean;
  read: 'idle' | 'pending' | 'error' | 'success';
  error: ErrorLike | null;
  conference: { is_access_locked?: boolean | null; is_processed?: boolean | null } | null;
}

export const ACCESS_EXPIRED = 'conferences.access_expired';

export function isNotFound(error: ErrorLike | null): boolean {
  if (!error) return false;
  return error.code === 'conference.not_found' || (error.code === 'api.http_error' && error.params?.status === '404');
}

export function isProcessingStatus(status: number | null | undefined): boolean {
  return status === -1 || status === 0 || status === 1;
}

/** The phase of the view from the list item, the opener's failure and the read. */
export function viewPhase(i: PhaseInput): ViewPhase {
  const reason = i.item?.declining_reason_code;
  if (i.handedFailure || i.item?.status === 3 || (typeof reason === 'string' && reason !== '')) return 'failed';
  if (i.item && isProcessingStatus(i.item.status)) return 'processing';
  if (i.item?.is_access_locked || i.conference?.is_access_locked) return 'locked';
  if (i.read === 'error') {
    if (i.error?.code === ACCESS_EXPIRED) return 'locked';
    return isNotFound(i.error) ? 'not_found' : 'read_failed';
  }
  if (i.read !== 'success' || !i.conference) return 'loading';
  if (!i.item && i.conference.is_processed === false) return 'processing';
  return 'ready';
}

export type FailureKind = 'minutes' | 'file' | 'no_speech' | 'server';

const FILE_CODES = new Set(['003', '005', '006', '007', '008']);

export function failureKind(code: string | null | undefined): FailureKind {
  if (code === '001') return 'minutes';
  if (code === '010') return 'no_speech';
  if (code && FILE_CODES.has(code)) return 'file';
  return 'server';
}

const AUDIO_EXTENSIONS = ['.mp3', '.wav', '.m4a', '.ogg', '.aac', '.flac', '.webm', '.mp4', '.mov', '.mkv'];

/** A failed recording's title without its audio extension. */
export function withoutAudioExtension(title: string): string {
  const lower = title.toLowerCase();
  const ext = AUDIO_EXTENSIONS.find((e) => lower.endsWith(e));
  return ext && title.length > ext.length ? title.slice(0, title.length - ext.length) : title;
}

// ---- Export ----

const UNSAFE_FILE_CHARS = /[/\\?%*:|"<>\u0000-\u001f]/g;

/** The save dialog's proposed name: the title (or the fallback) with unsafe characters replaced, and the extension. */
export function exportFileName(title: string | null | undefined, extension: string, fallback = 'recording'): string {
  const base = title && title.trim() !== '' ? title.trim() : fallback;
  return `${base.replace(UNSAFE_FILE_CHARS, '_')}.${extension}`;
}

/** Snapshot triggers as the page names them. */
export type TriggerKind = 'manual' | 'auto' | 'before_restore' | 'before_reset' | 'other';

export function triggerKind(trigger: string | null | undefined): TriggerKind {
  const t = (trigger ?? '').toLowerCase();
  if (t.includes('restore') || t.includes('rollback')) return 'before_restore';
  if (t.includes('reset')) return 'before_reset';
  if (t.includes('manual')) return 'manual';
  if (t.includes('auto')) return 'auto';
  return 'other';
}

/** Whether a report can be exported: completed and not a template test. */
export function exportableReport(r: { status?: string | null; is_draft_test?: boolean | null }): boolean {
  return r.status === 'completed' && !r.is_draft_test;
}

/** A failed recording's duration as the hint says it: "1 ч 5 мин", "3 мин 10 с"; null when unknown or 0. */
export function spokenDuration(seconds: number | null | undefined, units: { h: string; m: string; s: string }): string | null {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return null;
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const parts: string[] = [];
  if (h > 0) parts.push(`${h} ${units.h}`);
  if (m > 0) parts.push(`${m} ${units.m}`);
  if (s > 0 && h === 0) parts.push(`${s} ${units.s}`);
  return parts.join(' ') || `0 ${units.s}`;
}

/** A long date for a sentence that ends right after it: the Russian year mark "г." is left out. */
export function sentenceDate(longDate: string): string {
  return longDate.replace(/\s*г\.$/, '');
}

export interface FolderLike {
  guid: string;
  name?: string | null;
  parent_guid?: string | null;
}

/** The back button's title: workspace / parent folder / folder, each where known. */
export function backPath(workspace: string | null, folder: { guid: string; name?: string | null } | null, folders: readonly FolderLike[]): string {
  const parts: string[] = [];
  if (workspace) parts.push(workspace);
  if (folder) {
    const known = folders.find((f) => f.guid === folder.guid);
    const parentGuid = known?.parent_guid;
    const parent = parentGuid ? folders.find((f) => f.guid === parentGuid) : undefined;
    if (parent?.name) parts.push(parent.name);
    const name = folder.name || known?.name;
    if (name) parts.push(name);
  }
  return parts.join(' / ');
}

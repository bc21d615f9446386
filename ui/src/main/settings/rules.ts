// The settings screens' pure rules: the feedback text and its budget, the country list, the
// ignored-app chips, the quota line and the release notes' paging.
import { COUNTRIES, type CountryRow } from './countries';

// ---- Feedback ----

export type FeedbackKind = 'bug' | 'feedback';

export const FEEDBACK_LIMIT = 4000;
/** Below this many characters left, the dialog shows what remains. */
export const FEEDBACK_WARN_BELOW = 500;

export const FEEDBACK_TAGS: Readonly<Record<FeedbackKind, string>> = { bug: '[Ошибка]', feedback: '[Отзыв]' };

/** How many characters the message itself may hold: the whole stays within FEEDBACK_LIMIT. */
export function feedbackBudget(kind: FeedbackKind, context: string | null | undefined): number {
  const contextCost = context ? context.length + 2 : 0;
  return Math.max(1, FEEDBACK_LIMIT - (FEEDBACK_TAGS[kind].length + 1) - contextCost);
}

/** The text sent: tag, space, the trimmed message, and the context after an empty line. */
export function feedbackText(kind: FeedbackKind, message: string, context: string | null | undefined): string {
  const body = `${FEEDBACK_TAGS[kind]} ${message.trim()}`;
  return context ? `${body}\n\n${context}` : body;
}

/** The "characters left" count to show, or null while there is room enough. */
export function feedbackLeftShown(kind: FeedbackKind, message: string, context: string | null | undefined): number | null {
  const left = feedbackBudget(kind, context) - message.length;
  return left < FEEDBACK_WARN_BELOW ? Math.max(0, left) : null;
}

/** True for Ctrl+Enter and Cmd+Enter. */
export function isSendChord(e: { key: string; ctrlKey: boolean; metaKey: boolean }): boolean {
  return e.key === 'Enter' && (e.ctrlKey || e.metaKey);
}

/** The context of a recording that failed to process, for the feedback dialog. */
export function failedRecordingContext(r: {
  topic: string | null | undefined;
  conferenceId: string;
  draftId?: string | null;
  reasonCode?: string | null;
}): string {
  const topic = (r.topic ?? '').trim();
  const parts = [topic === '' ? 'запись без названия' : `запись «${topic.slice(0, 120)}»`, `conference ${r.conferenceId}`];
  if (r.draftId) parts.push(`draft ${r.draftId}`);
  if (r.reasonCode) parts.push(`код ${r.reasonCode}`);
  return `(${parts.join(', ')})`;
}

// ---- Countries ----

export interface Country {
  code: string;
  name: string;
}

const named = (row: CountryRow, language: string): Country => ({
  code: row[0],
  name: language.startsWith('en') ? row[2] : row[1],
});

/**
 * The region list: countries matching `query` (either name, or the exact two-letter code), named
 * and sorted in the page's language, the chosen one first.
 */
export function countryList(query: string, language: string, chosen: string, rows: readonly CountryRow[] = COUNTRIES): Country[] {
  const q = query.trim().toLocaleLowerCase();
  const hits = rows.filter(
    ([code, ru, en]) =>
      q === '' || code.toLowerCase() === q || ru.toLocaleLowerCase().includes(q) || en.toLocaleLowerCase().includes(q),
  );
  const collator = new Intl.Collator(language.startsWith('en') ? 'en' : 'ru');
  const list = hits.map((r) => named(r, language)).sort((a, b) => collator.compare(a.name, b.name));
  const first = list.findIndex((c) => c.code === chosen);
  if (first > 0) list.unshift(...list.splice(first, 1));
  return list;
}

/** The name of `code` in the page's language, or the code itself when unknown. */
export function countryName(code: string, language: string, rows: readonly CountryRow[] = COUNTRIES): string {
  const row = rows.find((r) => r[0] === code);
  return row ? named(row, language).name : code;
}

// ---- Ignored applications ----

/** A display name: a text key of the "settings" table's `apps`, or a name shown as it stands. */
export type AppLabel = { key: string } | { name: string };

const startsWithAny = (n: string, prefixes: readonly string[]) => prefixes.some((p) => n.startsWith(p));

/** How the call prompt names an application (first matching rule wins). */
export function appLabel(appName: string): AppLabel {
  const n = appName.toLowerCase();
  const is = (...names: string[]) => names.includes(n);
  if (is('zoom', 'zoom.us', 'cpthost', 'caphost')) return { name: 'Zoom' };
  if (n.includes('teams')) return { name: 'Microsoft Teams' };
  if (is('meet')) return { name: 'Google Meet' };
  if (is('telemost', 'yandex.telemost', 'yandextelemost')) return { key: 'telemost' };
  if (n.startsWith('discord')) return { name: 'Discord' };
  if (n.startsWith('slack')) return { name: 'Slack' };
  if (n.startsWith('jazz') || is('salutejazz')) return { name: 'SaluteJazz' };
  if (startsWithAny(n, ['мтс линк', 'mts link']) || is('mtslink')) return { key: 'mtslink' };
  if (is('vkworkspace', 'vk workspace')) return { name: 'VK WorkSpace' };
  if (is('vkcalls', 'vk calls')) return { key: 'vkcalls' };
  if (n.startsWith('chromium')) return { name: 'Chromium' };
  if (is('chrome') || n.startsWith('google chrome')) return { name: 'Google Chrome' };
  if (is('msedge') || n.startsWith('microsoft edge')) return { name: 'Microsoft Edge' };
  if (n.startsWith('firefox')) return { name: 'Firefox' };
  if (is('safari') || n.startsWith('safari ')) return { name: 'Safari' };
  if (is('arc') || n.startsWith('arc ')) return { name: 'Arc' };
  if (is('comet') || n.startsWith('comet ')) return { name: 'Comet' };
  if (is('brave') || startsWithAny(n, ['brave browser', 'brave-browser'])) return { name: 'Brave' };
  if (n.startsWith('opera gx')) return { name: 'Opera GX' };
  if (is('opera') || n.startsWith('opera ')) return { name: 'Opera' };
  if (n.startsWith('vivaldi')) return { name: 'Vivaldi' };
  if (is('browser') || n.startsWith('yandex')) return { key: 'yandex_browser' };
  return { name: appName };
}

export interface AppGroup {
  label: AppLabel;
  /** Every stored name that shows as this label. */
  names: string[];
}

/** The ignored names grouped by their display name, in the order each group first appears. */
export function groupIgnoredApps(names: readonly string[]): AppGroup[] {
  const groups = new Map<string, AppGroup>();
  for (const name of names) {
    const label = appLabel(name);
    const id = 'key' in label ? `key:${label.key}` : `name:${label.name}`;
    const group = groups.get(id);
    if (group) group.names.push(name);
    else groups.set(id, { label, names: [name] });
  }
  return [...groups.values()];
}

// ---- Subscription ----

export interface QuotaLike {
  limit_minutes?: number | null;
  remaining_minutes?: number | null;
  used_minutes?: number | null;
}

export type QuotaLine =
  | { kind: 'of'; remaining: number; limit: number }
  | { kind: 'remaining'; remaining: number }
  | { kind: 'unlimited' };

/**
 * Which quota line shows: without a limit "unlimited"; with remaining minutes beyond the limit
 * only the remaining; else "remaining of limit". Remaining is `remaining_minutes`, else the limit
 * less `used_minutes`, never below 0.
 */
export function quotaLine(quota: QuotaLike | null | undefined): QuotaLine {
  const limit = quota?.limit_minutes;
  if (typeof limit !== 'number') return { kind: 'unlimited' };
  const remaining = Math.max(
    0,
    typeof quota?.remaining_minutes === 'number' ? quota.remaining_minutes : limit - (quota?.used_minutes ?? 0),
  );
  return remaining > limit ? { kind: 'remaining', remaining } : { kind: 'of', remaining, limit };
}

// ---- Release notes ----

export const RELEASE_NOTES_PAGE = 20;

export function releaseNotesLocale(language: string): 'en' | 'ru' {
  return language.startsWith('en') ? 'en' : 'ru';
}

/** "Show more" while the last page came back full. */
export function hasMoreNotes(lastPageSize: number): boolean {
  return lastPageSize >= RELEASE_NOTES_PAGE;
}

/** A backend date as a long date in the page's language; text that is not a date stays as it is. */
export function longDate(text: string | null | undefined, language: string): string {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleDateString(language.startsWith('en') ? 'en-GB' : 'ru-RU', {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
  });
}

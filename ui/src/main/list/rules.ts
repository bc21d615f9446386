// The recordings list's pure rules: what an item is, the rows shown (items merged with the local
// drafts on their way), day groups, paging, polling, selection ranges and the bulk deletion.
import type { Draft } from '../drafts/rules';
import type { ListScope } from '../stores/workspace';

export interface ListItem {
  id?: number | string;
  status?: number | null;
  declining_reason_code?: string | null;
  topic?: string | null;
  draft_id?: string | null;
  creation_date?: string | null;
  source_type?: string | null;
  user?: { id?: number | string | null; full_name?: string | null } | null;
  folder?: { guid?: string | null; name?: string | null } | null;
  policy?: { move_to_folder?: boolean | null; delete_conference?: boolean | null } | null;
  search_highlight?: { matched_substring?: string | null } | null;
  is_access_locked?: boolean | null;
  access_channel?: string | null;
  access_until?: string | null;
  conference?: {
    guid?: string | null;
    topic?: string | null;
    create_datetime?: string | null;
    duration?: number | null;
    has_public_link?: boolean | null;
  } | null;
  [key: string]: unknown;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The recording's guid; an item the service has not made a recording for yet has none. */
export function itemGuid(i: ListItem): string | null {
  return text(i.conference?.guid);
}

export function isProcessing(i: ListItem): boolean {
  return i.status === -1 || i.status === 0 || i.status === 1;
}

export function isFailed(i: ListItem): boolean {
  return i.status === 3 || text(i.declining_reason_code) !== null;
}

export function isLocked(i: ListItem): boolean {
  return i.is_access_locked === true;
}

export type ItemIcon = 'locked' | 'processing' | 'failed' | 'upload' | 'recording';

export function itemIcon(i: ListItem): ItemIcon {
  if (isLocked(i)) return 'locked';
  if (isProcessing(i) || itemGuid(i) === null) return 'processing';
  if (isFailed(i)) return 'failed';
  return i.source_type === 'upload' ? 'upload' : 'recording';
}

/** The item's topic, else its recording's; null for "untitled". */
export function itemTitle(i: ListItem): string | null {
  return text(i.topic) ?? text(i.conference?.topic);
}

/** The link mark: a public link on a recording that is ready and open. */
export function showsLinkMark(i: ListItem): boolean {
  return i.conference?.has_public_link === true && !isProcessing(i) && !isFailed(i) && !isLocked(i);
}

/** May be deleted: the policy does not forbid it and the plan has not closed it. */
export function isDeletable(i: ListItem): boolean {
  return i.policy?.delete_conference !== false && !isLocked(i);
}

function parseTime(v: unknown): number | null {
  const s = text(v);
  if (s === null) return null;
  const ms = Date.parse(s);
  return Number.isFinite(ms) ? ms : null;
}

/** An item's date in ms: its recording's creation time, else the item's; 0 when neither reads. */
export function itemTime(i: ListItem): number {
  return parseTime(i.conference?.create_datetime) ?? parseTime(i.creation_date) ?? 0;
}

export interface DurationParts {
  h: number;
  m: number;
  s: number;
}

/** Whole hours, minutes and seconds of a length; null for no length. */
export function durationParts(seconds: unknown): DurationParts | null {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return null;
  const total = Math.round(seconds);
  return { h: Math.floor(total / 3600), m: Math.floor((total % 3600) / 60), s: total % 60 };
}

/** The key (table "conferences") of a length's text: hours and minutes only where there are any. */
export function durationKey(p: DurationParts): string {
  if (p.h > 0) return 'list.duration_h';
  return p.m > 0 ? 'list.duration_m' : 'list.duration_s';
}

/** The status line of a ready item: the folder's name and, for another user's recording, its author. */
export function ownerLine(i: ListItem, userId: number | string | null): string {
  const parts: string[] = [];
  const folder = text(i.folder?.name);
  if (folder) parts.push(folder);
  const owner = i.user?.id;
  const author = text(i.user?.full_name);
  if (author && owner != null && userId != null && String(owner) !== String(userId)) parts.push(author);
  return parts.join(' · ');
}

// ---- Search ----

export const MIN_SEARCH_LENGTH = 2;
export const SEARCH_DEBOUNCE_MS = 300;

/** The text sent as the search: trimmed, and nothing below two characters. */
export function effectiveSearch(query: string): string {
  const q = query.trim();
  return q.length >= MIN_SEARCH_LENGTH ? q : '';
}

export interface Segment {
  text: string;
  hit: boolean;
}

/** `title` cut around the first case-insensitive occurrence of `needle`. */
export function highlight(title: string, needle: string | null | undefined): Segment[] {
  const n = needle ?? '';
  const at = n === '' ? -1 : title.toLocaleLowerCase().indexOf(n.toLocaleLowerCase());
  if (at < 0) return [{ text: title, hit: false }];
  const out: Segment[] = [];
  if (at > 0) out.push({ text: title.slice(0, at), hit: false });
  out.push({ text: title.slice(at, at + n.length), hit: true });
  if (at + n.length < title.length) out.push({ text: title.slice(at + n.length), hit: false });
  return out;
}

// ---- Paging and polling ----

export interface Page {
  items?: ListItem[];
  total_count?: number;
}

export function loadedItems(pages: readonly Page[] | undefined): ListItem[] {
  return (pages ?? []).flatMap((p) => (Array.isArray(p.items) ? p.items : []));
}

/** The next page to ask for, or undefined when the items loaded so far cover `total_count`. */
export function nextPage(pages: readonly Page[]): number | undefined {
  const last = pages[pages.length - 1];
  if (!last || !Array.isArray(last.items) || last.items.length === 0) return undefined;
  const total = typeof last.total_count === 'number' ? last.total_count : 0;
  return loadedItems(pages).length < total ? pages.length + 1 : undefined;
}

export const POLL_MS = 5_000;

/** The list is asked again while an item or a local draft processes. */
export function needsPolling(items: readonly ListItem[], drafts: readonly Pick<Draft, 'status'>[]): boolean {
  return items.some(isProcessing) || drafts.some((d) => d.status === 'processing');
}

/** The failed items' keys that `before` did not hold. */
export function newFailed(before: ReadonlySet<string>, items: readonly ListItem[]): string[] {
  const out: string[] = [];
  for (const i of items) {
    if (!isFailed(i)) continue;
    const key = itemGuid(i) ?? String(i.id ?? '');
    if (!before.has(key)) out.push(key);
  }
  return out;
}

// ---- Rows: the items merged with the local drafts ----

export type Row =
  | { kind: 'item'; key: string; time: number; item: ListItem }
  | { kind: 'draft'; key: string; time: number; draft: Draft };

function draftMatches(d: Draft, i: ListItem): boolean {
  const id = text(i.draft_id);
  if (id !== null && (id === d.id || id.startsWith(`${d.id}-`))) return true;
  const guid = itemGuid(i);
  return guid !== null && guid === d.conference_id;
}

export interface MergeContext {
  orgGuid: string | null;
  scope: ListScope;
  /** Drafts already shown as recordings. */
  shown: readonly string[];
  /** A search is running: drafts are not part of its answer. */
  searching: boolean;
}

function draftInScope(d: Draft, ctx: MergeContext): boolean {
  if (ctx.searching || d.target_org_guid !== ctx.orgGuid) return false;
  if (ctx.scope.kind === 'all') return true;
  return ctx.scope.kind === 'folder' && d.target_folder_guid === ctx.scope.folderGuid;
}

/**
 * The shown rows, newest first: each recording once; an item without a recording only when it
 * has a topic or no draft and matches no local draft; then the drafts on their way to this
 * place that no item stands for yet.
 */
export function mergeRows(items: readonly ListItem[], drafts: readonly Draft[], ctx: MergeContext): Row[] {
  const rows: Row[] = [];
  const seen = new Set<string>();
  items.forEach((item, n) => {
    const guid = itemGuid(item);
    if (guid !== null) {
      if (seen.has(guid)) return;
      seen.add(guid);
      rows.push({ kind: 'item', key: `c:${guid}`, time: itemTime(item), item });
      return;
    }
    if (itemTitle(item) === null && text(item.draft_id) !== null) return;
    if (drafts.some((d) => draftMatches(d, item))) return;
    rows.push({ kind: 'item', key: `i:${String(item.id ?? n)}`, time: itemTime(item), item });
  });
  const shown = new Set(ctx.shown);
  for (const d of drafts) {
    if (d.status !== 'uploading' && d.status !== 'processing' && d.status !== 'failed') continue;
    if (d.conference_id !== null || shown.has(d.id) || !draftInScope(d, ctx)) continue;
    if (items.some((i) => draftMatches(d, i))) continue;
    rows.push({ kind: 'draft', key: `d:${d.id}`, time: d.created_at * 1000, draft: d });
  }
  // A stable sort keeps the service's order among equal dates.
  return rows.sort((a, b) => b.time - a.time);
}

// ---- Day groups ----

export type DayLabel =
  | { kind: 'today' }
  | { kind: 'yesterday' }
  | { kind: 'weekday'; date: Date }
  | { kind: 'date'; date: Date }
  | { kind: 'unknown' };

const dayStart = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

/** The local day of `time` seen from `now`: today, yesterday, this week (from Monday), or a date. */
export function dayLabel(time: number, now: Date): DayLabel {
  if (!(time > 0)) return { kind: 'unknown' };
  const date = new Date(time);
  const today = dayStart(now);
  const day = dayStart(date);
  // Days counted on calendar dates, so a change of clock time does not shift them.
  const back = Math.round((today - day) / 86_400_000);
  if (back === 0) return { kind: 'today' };
  if (back === 1) return { kind: 'yesterday' };
  const sinceMonday = (now.getDay() + 6) % 7;
  if (back > 0 && back <= sinceMonday) return { kind: 'weekday', date };
  return { kind: 'date', date };
}

export interface DayGroup<R> {
  key: string;
  label: DayLabel;
  rows: R[];
}

/** Consecutive rows of one local day form a group (rows come newest first). */
export function groupByDay<R extends { time: number }>(rows: readonly R[], now: Date): DayGroup<R>[] {
  const groups: DayGroup<R>[] = [];
  for (const row of rows) {
    const key = row.time > 0 ? String(dayStart(new Date(row.time))) : 'unknown';
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.rows.push(row);
    else groups.push({ key, label: dayLabel(row.time, now), rows: [row] });
  }
  return groups;
}

// ---- Selection ----

export interface Selection {
  selected: string[];
  anchor: string | null;
}

export const NO_SELECTION: Selection = { selected: [], anchor: null };

/**
 * A click on the box of `guid`: toggles it and makes it the anchor; with Shift, adds every row
 * from the anchor to it in display order (`order`).
 */
export function clickSelect(sel: Selection, order: readonly string[], guid: string, shift: boolean): Selection {
  const from = sel.anchor === null ? -1 : order.indexOf(sel.anchor);
  const to = order.indexOf(guid);
  if (shift && from >= 0 && to >= 0) {
    const [a, b] = from <= to ? [from, to] : [to, from];
    const range = order.slice(a, b + 1);
    return { selected: [...new Set([...sel.selected, ...range])], anchor: guid };
  }
  const selected = sel.selected.includes(guid) ? sel.selected.filter((g) => g !== guid) : [...sel.selected, guid];
  return { selected, anchor: guid };
}

/** The selected recordings that may be deleted, and how many of the selection may not. */
export function deletionPlan(selected: readonly string[], items: readonly ListItem[]): { guids: string[]; refused: number } {
  const byGuid = new Map<string, ListItem>();
  for (const i of items) {
    const g = itemGuid(i);
    if (g !== null && !byGuid.has(g)) byGuid.set(g, i);
  }
  const guids = selected.filter((g) => {
    const item = byGuid.get(g);
    return item !== undefined && isDeletable(item);
  });
  return { guids, refused: selected.length - guids.length };
}

/** Upload percentage of a draft row: capped at 99 until the service has the whole file. */
export function uploadPercent(chunksUploaded: number, totalChunks: number): number {
  if (!(totalChunks > 0)) return 0;
  return Math.min(99, Math.max(0, Math.floor((chunksUploaded / totalChunks) * 100)));
}

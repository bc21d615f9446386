// The drafts list's pure rules: reading the core's drafts, states, filters, sizes, the stall and
// network-retry ticks, the settle back-off, linking drafts to the service's recordings and the
// minutes shortfall of a retry.

export type DraftStatus = 'recorded' | 'uploading' | 'processing' | 'completed' | 'failed';

export interface Draft {
  id: string;
  status: DraftStatus;
  created_at: number;
  topic: string | null;
  filename: string;
  size_bytes: number;
  duration_ms: number;
  conference_id: string | null;
  order_code: string | null;
  error_code: string | null;
  declining_reason_code: string | null;
  target_org_guid: string | null;
  target_folder_guid: string | null;
  integrity: string;
  recording_session_id: string | null;
}

export interface UploadProgress {
  draft_id: string;
  chunks_uploaded: number;
  total_chunks: number;
}

const STATUSES: readonly DraftStatus[] = ['recorded', 'uploading', 'processing', 'completed', 'failed'];

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The drafts as `drafts_list` answers them; entries without an id or a known status are dropped. */
export function readDrafts(raw: unknown): Draft[] {
  if (!Array.isArray(raw)) return [];
  const out: Draft[] = [];
  for (const entry of raw) {
    if (typeof entry !== 'object' || entry === null) continue;
    const r = entry as Record<string, unknown>;
    const id = text(r.id);
    const status = r.status as DraftStatus;
    if (!id || !STATUSES.includes(status)) continue;
    out.push({
      id,
      status,
      created_at: num(r.created_at),
      topic: text(r.topic),
      filename: typeof r.filename === 'string' ? r.filename : `${id}.mp3`,
      size_bytes: num(r.size_bytes),
      duration_ms: num(r.duration_ms),
      conference_id: text(r.conference_id),
      order_code: text(r.order_code),
      error_code: text(r.error_code),
      declining_reason_code: text(r.declining_reason_code),
      target_org_guid: text(r.target_org_guid),
      target_folder_guid: text(r.target_folder_guid),
      integrity: typeof r.integrity === 'string' ? r.integrity : 'ok',
      recording_session_id: text(r.recording_session_id),
    });
  }
  return out;
}

/** Newest first; equal times keep a stable order by id. */
export function newestFirst(drafts: readonly Draft[]): Draft[] {
  return [...drafts].sort((a, b) => b.created_at - a.created_at || a.id.localeCompare(b.id));
}

export function draftTitle(d: Draft): string {
  return d.topic ?? d.filename;
}

/** The recording file is still on disk (the core says so by not reporting it missing). */
export function hasFile(d: Draft): boolean {
  return d.error_code !== 'recording_missing' && d.size_bytes > 0;
}

// ---- Sizes ----

export const MIB = 1024 ** 2;
const GIB = 1024 ** 3;

/** "—" for nothing; whole MiB with "МБ" under 1024 MiB; GiB with one decimal and "ГБ" above. */
export function formatDiskSize(bytes: number, units: { mb: string; gb: string } = { mb: 'МБ', gb: 'ГБ' }): string {
  const b = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  if (b === 0) return '—';
  if (b < GIB) return `${Math.round(b / MIB)} ${units.mb}`;
  return `${(b / GIB).toFixed(1)} ${units.gb}`;
}

/** The disk the list takes: drafts without a recording, or with their file still there. */
export function diskUsage(drafts: readonly Draft[]): number {
  return drafts.filter((d) => d.conference_id === null || hasFile(d)).reduce((sum, d) => sum + d.size_bytes, 0);
}

/** Completed drafts whose file is still on disk: what "clear sent" removes. */
export function sentWithFiles(drafts: readonly Draft[]): Draft[] {
  return drafts.filter((d) => d.status === 'completed' && hasFile(d));
}

// ---- Filters ----

export type DraftFilter = 'all' | 'recorded' | 'uploading' | 'failed';
export const FILTERS: readonly DraftFilter[] = ['all', 'recorded', 'uploading', 'failed'];

export function filterDrafts(drafts: readonly Draft[], filter: DraftFilter): Draft[] {
  return filter === 'all' ? [...drafts] : drafts.filter((d) => d.status === filter);
}

export function filterCounts(drafts: readonly Draft[]): Record<DraftFilter, number> {
  const counts = { all: drafts.length, recorded: 0, uploading: 0, failed: 0 };
  for (const d of drafts) if (d.status !== 'processing' && d.status !== 'completed') counts[d.status] += 1;
  return counts;
}

/** Which optional columns a list of `width` pixels shows. */
export function visibleColumns(width: number): { size: boolean; duration: boolean; date: boolean } {
  return { size: width >= 940, duration: width >= 800, date: width >= 660 };
}

// ---- State and actions of a row ----

export type DraftState =
  | { kind: 'uploading'; percent: number }
  | { kind: 'failed'; textKey: string }
  | { kind: 'processing' }
  | { kind: 'done' }
  | { kind: 'suspect' }
  | { kind: 'not_sent' };

export const FAILED_TEXT_CODES: readonly string[] = [
  'minutes_not_enough',
  'send_not_started',
  'upload_stalled',
  'upload_interrupted',
  'recording_missing',
  'max_file_duration_exceeded',
  'organization_subscription_required',
  'seat_required',
  'order_gone',
  'network',
  'target_not_found',
  'no_own_workspace',
];

/** The key (table "conferences") of a failed draft's text. */
export function failedTextKey(errorCode: string | null): string {
  return `draft_error.${errorCode && FAILED_TEXT_CODES.includes(errorCode) ? errorCode : 'other'}`;
}

/** Chunks uploaded as a whole percentage, or null without progress. */
export function progressPercent(progress: UploadProgress | undefined): number | null {
  if (!progress || !(progress.total_chunks > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((progress.chunks_uploaded / progress.total_chunks) * 100)));
}

export function draftState(d: Draft, progress: UploadProgress | undefined): DraftState {
  if (d.status === 'uploading') return { kind: 'uploading', percent: progressPercent(progress) ?? 0 };
  if (d.status === 'failed') return { kind: 'failed', textKey: failedTextKey(d.error_code) };
  if (d.status === 'processing') return { kind: 'processing' };
  if (d.conference_id !== null || d.status === 'completed') return { kind: 'done' };
  if (d.integrity === 'suspect') return { kind: 'suspect' };
  return { kind: 'not_sent' };
}

export interface DraftActions {
  process: boolean;
  retry: boolean;
  download: boolean;
  remove: boolean;
}

export function draftActions(d: Draft): DraftActions {
  if (d.status === 'uploading' || d.status === 'processing') {
    return { process: false, retry: false, download: false, remove: false };
  }
  return {
    process: d.status === 'recorded',
    retry: d.status === 'failed' && d.error_code !== 'recording_missing' && d.error_code !== 'order_gone',
    download: hasFile(d),
    remove: true,
  };
}

/** "draft_retried"'s mode: a draft with an order is reprocessed, else uploaded again. */
export function retryMode(d: Draft | undefined): 'reprocess' | 'upload' {
  return d?.order_code ? 'reprocess' : 'upload';
}

// ---- Event effects ----

export function orderProcessedProps(d: Draft | undefined, orderCode: string | null | undefined) {
  return {
    order_code: orderCode || 'unknown',
    files_count: 1,
    total_duration_seconds: Math.round((d?.duration_ms ?? 0) / 1000),
    is_promo: false,
    payment_source: 'balance',
    input_method: 'call_recording',
  };
}

export function uploadFailedProps(errorCode: string | null | undefined, progress: UploadProgress | undefined) {
  return { error_code: errorCode || 'unknown', bytes_done_pct: progressPercent(progress) };
}

// ---- The 30 s tick: stalled uploads ----

export const TICK_MS = 30_000;
export const STALL_MS = 180_000;

export interface StallState {
  /** The time of the last progress (or of first sight) per uploading draft. */
  lastProgressAt: Record<string, number>;
  /** Drafts already reported as stalled. */
  reported: string[];
}

/**
 * One tick over the uploading drafts: the ones to report as stalled, and the state after it. A
 * draft seen uploading for the first time starts its clock now; drafts no longer uploading are
 * forgotten.
 */
export function stallTick(state: StallState, drafts: readonly Draft[], now: number): { stalled: string[]; state: StallState } {
  const uploading = drafts.filter((d) => d.status === 'uploading').map((d) => d.id);
  const lastProgressAt: Record<string, number> = {};
  const reported: string[] = [];
  const stalled: string[] = [];
  for (const id of uploading) {
    const since = state.lastProgressAt[id] ?? now;
    lastProgressAt[id] = since;
    if (state.reported.includes(id)) reported.push(id);
    else if (now - since > STALL_MS) {
      stalled.push(id);
      reported.push(id);
    }
  }
  return { stalled, state: { lastProgressAt, reported } };
}

// ---- The 30 s tick: drafts failed for the network ----

export interface RetryMark {
  attempts: number;
  since: number;
}

export const NETWORK_BACKOFF_MS: readonly number[] = [60_000, 120_000, 300_000, 600_000];

/** The wait before the next retry of a draft retried `attempts` times. */
export function networkBackoffMs(attempts: number): number {
  return NETWORK_BACKOFF_MS[Math.min(Math.max(0, attempts), NETWORK_BACKOFF_MS.length - 1)];
}

/**
 * One tick over the drafts failed for the network: first sight only marks; a mark whose wait ran
 * out is retried (attempts + 1, clock restarted). `all` (the network came back) retries every
 * such draft at once. Marks of drafts that are neither failed for the network nor uploading go.
 */
export function networkTick(
  marks: Record<string, RetryMark>,
  drafts: readonly Draft[],
  now: number,
  all = false,
): { retry: string[]; marks: Record<string, RetryMark> } {
  const next: Record<string, RetryMark> = {};
  const retry: string[] = [];
  for (const d of drafts) {
    const mark = marks[d.id];
    if (d.status === 'failed' && d.error_code === 'network') {
      if (all || (mark && now - mark.since >= networkBackoffMs(mark.attempts))) {
        retry.push(d.id);
        next[d.id] = { attempts: (mark?.attempts ?? 0) + 1, since: now };
      } else {
        next[d.id] = mark ?? { attempts: 0, since: now };
      }
    } else if (mark && d.status === 'uploading') {
      next[d.id] = mark;
    }
  }
  return { retry, marks: next };
}

// ---- Settling processing ----

export const SETTLE_CALL_LIMIT = 6;
export const SETTLE_MAX_DELAY_MS = 15_000;

/** The wait before the n-th call (n from 1) of `drafts_resolve_processing`. */
export function settleDelayMs(n: number): number {
  return Math.min(SETTLE_MAX_DELAY_MS, 1500 * 2 ** (Math.max(1, n) - 1));
}

const processingWithOrder = (d: Draft) => d.status === 'processing' && d.order_code !== null;

/** Drafts the core may still settle: processing with an order, or failed with one and no reason. */
export function settleSet(drafts: readonly Draft[]): Draft[] {
  return drafts.filter(
    (d) => processingWithOrder(d) || (d.status === 'failed' && d.order_code !== null && d.declining_reason_code === null),
  );
}

/** The set's identity (ids and statuses): a change starts the sequence again. */
export function settleKey(drafts: readonly Draft[]): string {
  return settleSet(drafts)
    .map((d) => `${d.id}:${d.status}`)
    .sort()
    .join('|');
}

/** Whether a call may follow `callsMade` calls. */
export function settleGoesOn(callsMade: number, drafts: readonly Draft[]): boolean {
  if (settleSet(drafts).length === 0) return false;
  return callsMade < SETTLE_CALL_LIMIT || drafts.some(processingWithOrder);
}

// ---- Linking drafts to the service's recordings ----

export interface RecordingItem {
  id?: string | number;
  status?: number | null;
  declining_reason_code?: string | null;
  topic?: string | null;
  draft_id?: string | null;
  creation_date?: string | null;
  conference?: { guid?: string | null; topic?: string | null } | null;
  [key: string]: unknown;
}

export interface LinkArgs {
  draftId: string;
  conferenceGuid: string;
  conferenceStatus: number;
  decliningReasonCode: string | null;
  topic: string | null;
}

const itemTopic = (i: RecordingItem): string | null => text(i.topic) ?? text(i.conference?.topic);

/** The recording carries the draft's id (the id itself, or the id and "-"): proof that it is this draft's. */
function belongsById(i: RecordingItem, d: Draft): boolean {
  return typeof i.draft_id === 'string' && (i.draft_id === d.id || i.draft_id.startsWith(`${d.id}-`));
}

function later(a: RecordingItem, b: RecordingItem): boolean {
  const da = a.creation_date ?? '';
  const db = b.creation_date ?? '';
  if (da !== db) return da > db;
  const ia = Number(a.id);
  const ib = Number(b.id);
  if (Number.isFinite(ia) && Number.isFinite(ib)) return ia > ib;
  return String(a.id ?? '') > String(b.id ?? '');
}

/**
 * The item that is a processing draft's recording, by draft id only; the latest wins. A title
 * proves nothing (a same-titled recording of someone else in a team workspace): the core alone
 * links by title, and it keeps the draft's status when it does.
 */
export function matchItem(d: Draft, items: readonly RecordingItem[]): RecordingItem | null {
  let best: RecordingItem | null = null;
  for (const i of items) {
    if (!belongsById(i, d) || !text(i.conference?.guid)) continue;
    if (!best || later(i, best)) best = i;
  }
  return best;
}

function linkOf(d: Draft, i: RecordingItem): LinkArgs {
  return {
    draftId: d.id,
    conferenceGuid: i.conference!.guid!,
    conferenceStatus: typeof i.status === 'number' ? i.status : 0,
    decliningReasonCode: text(i.declining_reason_code),
    topic: itemTopic(i),
  };
}

/**
 * The links to make from a loaded recordings list, with the failures to report. A draft already
 * linked is settled by its recording's outcome only when the link is sure: the draft has an order
 * (the order named the recording) or the recording carries the draft's id. A link the core made
 * by title alone stays as the core left it.
 */
export function planLinks(drafts: readonly Draft[], items: readonly RecordingItem[]): { links: LinkArgs[]; failed: LinkArgs[] } {
  const links: LinkArgs[] = [];
  const failed: LinkArgs[] = [];
  for (const d of drafts) {
    if (d.status !== 'processing') continue;
    if (d.conference_id === null) {
      const item = matchItem(d, items);
      if (item) links.push(linkOf(d, item));
      continue;
    }
    const item = items.find((i) => i.conference?.guid === d.conference_id);
    if (!item || (item.status !== 2 && item.status !== 3)) continue;
    if (d.order_code === null && !belongsById(item, d)) continue;
    const link = linkOf(d, item);
    links.push(link);
    if (item.status === 3) failed.push(link);
  }
  return { links, failed };
}

// ---- The minutes shortfall of a retry ----

export interface ShortfallInput {
  durationMs: number;
  /** The plan's remaining minutes: a number, null for unlimited, undefined for no quota. */
  quotaRemainingMinutes: number | null | undefined;
  balanceSeconds: number;
}

/** Seconds the retry lacks: the charge (rounded up) taken from the quota, then the balance. */
export function shortfallSeconds(i: ShortfallInput): number {
  const charge = Math.ceil(Math.max(0, i.durationMs) / 1000);
  if (i.quotaRemainingMinutes === null) return 0;
  const fromQuota = Math.max(0, i.quotaRemainingMinutes ?? 0) * 60;
  const rest = Math.max(0, charge - fromQuota);
  return Math.max(0, rest - Math.max(0, i.balanceSeconds));
}

export function shortfallMinutes(seconds: number): number {
  return Math.ceil(seconds / 60);
}

// ---- Dates ----

const two = (n: number) => String(n).padStart(2, '0');

/** A row's date: "DD.MM.YYYY HH:mm" in local time. */
export function rowDate(createdAt: number): string {
  const d = new Date(createdAt * 1000);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** "mm:ss" below an hour, else "h:mm:ss". */
export function rowDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export interface WorkspaceLike {
  guid: string;
  type?: string;
  balance_seconds?: number | null;
  spend_minutes_mode?: string | null;
}

export interface SubscriptionLike {
  subscription?: { plan_code?: string | null; quota?: { remaining_minutes?: number | null } | null } | null;
}

export interface PlanLike {
  code?: string;
  price_rub?: number | null;
  is_public?: boolean;
}

export type MinutesCheck =
  | { kind: 'enough' }
  | { kind: 'distributed' }
  | { kind: 'short'; seconds: number; minutes: number };

/** The plan's remaining minutes: null for unlimited, undefined without a subscription or quota. */
export function quotaRemaining(state: SubscriptionLike | null | undefined): number | null | undefined {
  const quota = state?.subscription?.quota;
  if (!quota || !('remaining_minutes' in quota)) return undefined;
  const left = quota.remaining_minutes;
  return typeof left === 'number' ? left : null;
}

/**
 * Whether a draft that lacked minutes can go again: the target workspace (else the personal one)
 * gives the balance, the subscription (when asked) the quota.
 */
export function minutesCheck(
  d: Draft,
  workspaces: readonly WorkspaceLike[],
  subscription: SubscriptionLike | null | undefined,
): MinutesCheck {
  const ws = workspaces.find((w) => w.guid === d.target_org_guid) ?? workspaces.find((w) => w.type === 'personal');
  const seconds = shortfallSeconds({
    durationMs: d.duration_ms,
    quotaRemainingMinutes: quotaRemaining(subscription),
    balanceSeconds: typeof ws?.balance_seconds === 'number' ? ws.balance_seconds : 0,
  });
  if (seconds <= 0) return { kind: 'enough' };
  if (ws?.spend_minutes_mode === 'distributed_by_admin') return { kind: 'distributed' };
  return { kind: 'short', seconds, minutes: shortfallMinutes(seconds) };
}

/** A public plan that costs more than the current one (none or free counts as 0). */
export function dearerPlanExists(plans: readonly PlanLike[] | null | undefined, currentCode: string | null | undefined): boolean {
  if (!Array.isArray(plans)) return false;
  const price = (p: PlanLike | undefined) => (typeof p?.price_rub === 'number' ? p.price_rub : 0);
  const current = price(plans.find((p) => p.code === currentCode));
  return plans.some((p) => p.is_public !== false && price(p) > current);
}

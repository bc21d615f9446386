// The import queue's pure rules: which files are taken, how the core's answers move a file along,
// when the estimate runs, what the order will cost and whether it may be sent.
import type { WorkspaceLike } from '../drafts/rules';
import { MIB, formatDiskSize } from '../drafts/rules';
import type { Organization } from '../stores/workspace';

export type ImportStatus =
  | 'pre_checking'
  | 'extracting'
  | 'queued'
  | 'uploading'
  | 'done'
  | 'done_too_long'
  | 'done_failed'
  | 'rejected_size'
  | 'rejected_extract'
  | 'rejected_duration'
  | 'rejected_probe'
  | 'error';

export interface ImportFile {
  id: string;
  path: string;
  /** The file that is uploaded: the picked file itself or its extracted sound. */
  upload_path: string;
  filename: string;
  /** Names the upload on the service. */
  identifier: string;
  size_bytes: number;
  duration_seconds: number | null;
  server_duration_seconds: number | null;
  extracted_size_bytes: number | null;
  has_video: boolean;
  status: ImportStatus;
  progress: number;
  last_chunk_at: number | null;
}

export const MAX_FILES = 10;
export const UPLOAD_SLOTS = 3;
/** 1536 MiB: the largest file that is uploaded. */
export const SIZE_LIMIT = 1_610_612_736;
/** A done upload older than this is gone on the service. */
export const EXPIRY_MS = 250 * 60_000;
export const REFRESH_MS = 60_000;

export const ACCEPTED_EXTENSIONS: readonly string[] = [
  'mp3',
  'm4a',
  'm4v',
  'ogg',
  'wav',
  'flac',
  'wma',
  'mp4',
  'mov',
  'mkv',
  'flv',
  'avi',
  'wmv',
  'aac',
  'webm',
  'opus',
];

const PENDING: readonly ImportStatus[] = ['pre_checking', 'extracting', 'queued', 'uploading'];
const REJECTED: readonly ImportStatus[] = ['rejected_size', 'rejected_extract', 'rejected_duration', 'rejected_probe'];

/** The last component of a path (either separator). */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export function isAccepted(path: string): boolean {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 && ACCEPTED_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

export function newFile(path: string, id: string, identifier: string): ImportFile {
  return {
    id,
    path,
    upload_path: path,
    filename: baseName(path),
    identifier,
    size_bytes: 0,
    duration_seconds: null,
    server_duration_seconds: null,
    extracted_size_bytes: null,
    has_video: false,
    status: 'pre_checking',
    progress: 0,
    last_chunk_at: null,
  };
}

export interface AddOutcome {
  /** The paths to add, in the order given. */
  paths: string[];
  /** Names of the refused files (other extensions). */
  unsupported: string[];
  /** Some files did not fit under the maximum. */
  overflow: boolean;
}

/**
 * Which of `paths` join the queue: other extensions are refused, paths already there (or given
 * twice) are ignored, and only the first ones that fit under the maximum are taken.
 */
export function planAdd(queue: readonly ImportFile[], paths: readonly string[]): AddOutcome {
  const known = new Set(queue.map((f) => f.path));
  const unsupported: string[] = [];
  const fresh: string[] = [];
  for (const path of paths) {
    if (typeof path !== 'string' || path === '') continue;
    if (!isAccepted(path)) {
      unsupported.push(baseName(path));
      continue;
    }
    if (known.has(path)) continue;
    known.add(path);
    fresh.push(path);
  }
  const room = Math.max(0, MAX_FILES - queue.length);
  return { paths: fresh.slice(0, room), unsupported, overflow: fresh.length > room };
}

// ---- The core's answers ----

export interface PreCheckResult {
  path: string;
  status: string;
  size_bytes: number;
  duration_seconds: number | null;
  has_video: boolean;
  probe_fail_reason: string | null;
  probe_exit_code: number | null;
}

const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const textOr = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** `order_pre_check`'s answer; entries without a path are dropped. */
export function readPreCheck(raw: unknown): PreCheckResult[] {
  if (!Array.isArray(raw)) return [];
  const out: PreCheckResult[] = [];
  for (const entry of raw) {
    if (typeof entry !== 'object' || entry === null) continue;
    const r = entry as Record<string, unknown>;
    if (typeof r.path !== 'string') continue;
    out.push({
      path: r.path,
      status: typeof r.status === 'string' ? r.status : 'rejected_probe',
      size_bytes: finite(r.size_bytes) ?? 0,
      duration_seconds: finite(r.duration_seconds),
      has_video: r.has_video === true,
      probe_fail_reason: textOr(r.probe_fail_reason),
      probe_exit_code: finite(r.probe_exit_code),
    });
  }
  return out;
}

/** A file after its pre-check: rejections keep their status; a good file goes on to extraction or the queue. */
export function afterPreCheck(f: ImportFile, r: PreCheckResult | undefined): ImportFile {
  if (!r) return { ...f, status: 'rejected_probe' };
  const base = { ...f, size_bytes: r.size_bytes, duration_seconds: r.duration_seconds, has_video: r.has_video };
  if (r.status === 'ok') return { ...base, status: r.has_video ? 'extracting' : 'queued' };
  if (r.status === 'rejected_size' || r.status === 'rejected_duration') return { ...base, status: r.status };
  return { ...base, status: 'rejected_probe' };
}

export interface Extraction {
  action: string;
  new_path: string | null;
  new_size_bytes: number | null;
  reason: string | null;
}

export function readExtraction(raw: unknown): Extraction {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  return {
    action: typeof r.action === 'string' ? r.action : 'failed',
    new_path: textOr(r.new_path),
    new_size_bytes: finite(r.new_size_bytes),
    reason: textOr(r.reason),
  };
}

/**
 * A file after its extraction (`null`: the command failed). The extracted sound is uploaded in
 * place of the file unless it is itself too big (then `cleanup` names it for removal); without a
 * sound, a file too big to send whole is refused.
 */
export function afterExtraction(f: ImportFile, x: Extraction | null): { file: ImportFile; cleanup: string | null } {
  const tooBig = f.size_bytes > SIZE_LIMIT;
  if (x && x.action === 'extracted' && x.new_path) {
    const size = x.new_size_bytes ?? 0;
    const file = { ...f, upload_path: x.new_path, filename: baseName(x.new_path), extracted_size_bytes: size };
    if (size > SIZE_LIMIT) return { file: { ...file, status: 'rejected_size' }, cleanup: x.new_path };
    return { file: { ...file, status: 'queued' }, cleanup: null };
  }
  const failed = !x || x.action === 'failed';
  if (tooBig) return { file: { ...f, status: failed ? 'rejected_extract' : 'rejected_size' }, cleanup: null };
  return { file: { ...f, status: 'queued' }, cleanup: null };
}

// ---- Uploads ----

/** The queued files to start now, so that at most three upload at once. */
export function uploadsToStart(queue: readonly ImportFile[]): ImportFile[] {
  const running = queue.filter((f) => f.status === 'uploading').length;
  return queue.filter((f) => f.status === 'queued').slice(0, Math.max(0, UPLOAD_SLOTS - running));
}

export function chunkPercent(chunksUploaded: number, totalChunks: number): number {
  if (!(totalChunks > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((chunksUploaded / totalChunks) * 100)));
}

export function isExpired(f: ImportFile, now: number): boolean {
  return f.status === 'done' && f.last_chunk_at !== null && now - f.last_chunk_at > EXPIRY_MS;
}

export function isPending(f: ImportFile): boolean {
  return PENDING.includes(f.status);
}

export function isSettled(f: ImportFile): boolean {
  return !isPending(f);
}

export function isRejected(f: ImportFile): boolean {
  return REJECTED.includes(f.status);
}

// ---- The estimate ----

/** The identity of a set of uploads: the sorted identifiers. */
export function identifiersKey(identifiers: readonly string[]): string {
  return [...identifiers].sort().join('|');
}

/**
 * The identifiers to estimate: once nothing is on its way and something is done, when the done
 * files differ from those of the last estimate; null otherwise.
 */
export function estimateTrigger(queue: readonly ImportFile[], lastKey: string | null): string[] | null {
  if (queue.some(isPending)) return null;
  const done = queue.filter((f) => f.status === 'done').map((f) => f.identifier).sort();
  if (done.length === 0) return null;
  return identifiersKey(done) === lastKey ? null : done;
}

export interface EstimateItem {
  identifier: string;
  status: string;
  duration_seconds: number | null;
}

export function readEstimate(raw: unknown): EstimateItem[] {
  const items = (typeof raw === 'object' && raw !== null ? (raw as { items?: unknown }).items : null) ?? [];
  if (!Array.isArray(items)) return [];
  return items
    .filter((i): i is Record<string, unknown> => typeof i === 'object' && i !== null && typeof i.identifier === 'string')
    .map((i) => ({
      identifier: i.identifier as string,
      status: typeof i.status === 'string' ? i.status : '',
      duration_seconds: finite(i.duration_seconds),
    }));
}

/** A done file after the estimate: "ok" keeps the server's duration, "too_long" and the rest settle it otherwise. */
export function afterEstimate(f: ImportFile, items: readonly EstimateItem[]): ImportFile {
  if (f.status !== 'done') return f;
  const item = items.find((i) => i.identifier === f.identifier);
  if (!item) return f;
  if (item.status === 'ok') return { ...f, server_duration_seconds: item.duration_seconds };
  return { ...f, status: item.status === 'too_long' ? 'done_too_long' : 'done_failed' };
}

// ---- The summary and its charge ----

/** The seconds the done, unexpired files last: the server's figure, else the pre-check's; under a second counts as one. */
export function totalSeconds(queue: readonly ImportFile[], now: number): number {
  let sum = 0;
  for (const f of queue) {
    if (f.status !== 'done' || isExpired(f, now)) continue;
    const d = f.server_duration_seconds ?? f.duration_seconds ?? 0;
    sum += d > 0 && d < 1 ? 1 : Math.max(0, d);
  }
  return Math.round(sum);
}

export type Charge =
  | { kind: 'unlimited'; total: number; shortfall: 0 }
  | {
      kind: 'quota';
      total: number;
      fromQuota: number;
      fromBalance: number;
      quotaLeft: number;
      balanceLeft: number;
      shortfall: number;
    }
  | { kind: 'balance'; total: number; balance: number; balanceLeft: number; shortfall: number };

/**
 * What `total` seconds cost: the plan's quota first (`quotaMinutes`: null unlimited, undefined
 * none), then the workspace's balance; whatever is left is the shortfall.
 */
export function chargeFor(total: number, quotaMinutes: number | null | undefined, balanceSeconds: number): Charge {
  const balance = Math.max(0, balanceSeconds);
  if (quotaMinutes === null) return { kind: 'unlimited', total, shortfall: 0 };
  if (quotaMinutes === undefined) {
    return { kind: 'balance', total, balance, balanceLeft: Math.max(0, balance - total), shortfall: Math.max(0, total - balance) };
  }
  const quota = Math.max(0, quotaMinutes) * 60;
  const fromQuota = Math.min(total, quota);
  const fromBalance = total - fromQuota;
  return {
    kind: 'quota',
    total,
    fromQuota,
    fromBalance,
    quotaLeft: quota - fromQuota,
    balanceLeft: Math.max(0, balance - fromBalance),
    shortfall: Math.max(0, fromBalance - balance),
  };
}

/** "order_processed"'s payment source: both parts "mixed", the quota alone (or unlimited) "quota", else "balance". */
export function paymentSource(c: Charge): 'mixed' | 'quota' | 'balance' {
  if (c.kind === 'unlimited') return 'quota';
  if (c.kind === 'quota' && c.fromQuota > 0) return c.fromBalance > 0 ? 'mixed' : 'quota';
  return 'balance';
}

export function orderProcessedProps(orderCode: string | null | undefined, filesCount: number, c: Charge) {
  return {
    order_code: orderCode || 'unknown',
    files_count: filesCount,
    total_duration_seconds: c.total,
    is_promo: false,
    payment_source: paymentSource(c),
    input_method: 'manual_upload',
  };
}

export type SubmitGate =
  | { kind: 'no_target' }
  | { kind: 'expired' }
  | { kind: 'allowed'; note: boolean }
  | { kind: 'blocked'; withQuota: boolean; shortfall: number };

export interface GateInput {
  charge: Charge;
  workspace: (WorkspaceLike & { owner?: { id?: number | string | null } | null }) | null;
  user: { id: number | string; is_postpaid?: unknown } | null;
  anyExpired: boolean;
}

/**
 * Whether the order may be sent. A shortfall is let through for an enterprise workspace or one a
 * post-paid user owns, blocked in the user's own workspace that spends from a common bank, and let
 * through with a note elsewhere (the service decides).
 */
export function submitGate(i: GateInput): SubmitGate {
  if (!i.workspace) return { kind: 'no_target' };
  if (i.anyExpired) return { kind: 'expired' };
  if (i.charge.shortfall <= 0) return { kind: 'allowed', note: false };
  const ownerId = i.workspace.owner?.id;
  const ownedByUser = ownerId != null && i.user != null && String(ownerId) === String(i.user.id);
  if (i.workspace.type === 'enterprise' || (ownedByUser && i.user?.is_postpaid === true)) {
    return { kind: 'allowed', note: false };
  }
  if (ownedByUser && i.workspace.spend_minutes_mode === 'common_bank') {
    return { kind: 'blocked', withQuota: i.charge.kind === 'quota', shortfall: i.charge.shortfall };
  }
  return { kind: 'allowed', note: true };
}

/** The order's files: the done ones, with the defaults of an import. */
export function orderFiles(queue: readonly ImportFile[]) {
  return queue
    .filter((f) => f.status === 'done')
    .map((f) => ({ identifier: f.identifier, filename: f.filename, language: 'auto', speakers_count: -1, denoiser: 0 }));
}

// ---- The target ----

/** The active workspace, else the user's personal one; none while the list is unknown. */
export function importTarget(
  list: readonly Organization[] | undefined,
  activeGuid: string | null,
  userId: number | string | null,
): Organization | null {
  if (!Array.isArray(list)) return null;
  const active = activeGuid ? list.find((o) => o.guid === activeGuid) : undefined;
  if (active) return active;
  return (
    list.find((o) => o.type === 'personal' && o.owner?.id != null && userId != null && String(o.owner.id) === String(userId)) ??
    list.find((o) => o.type === 'personal' && o.owner?.id == null) ??
    null
  );
}

// ---- Texts ----

/** Minutes and seconds of a duration ("12 мин 05 сек"). */
export function minutesSeconds(seconds: number): { minutes: number; seconds: string } {
  const s = Math.max(0, Math.round(seconds));
  return { minutes: Math.floor(s / 60), seconds: String(s % 60).padStart(2, '0') };
}

export type RowState =
  | { kind: 'checking' }
  | { kind: 'extracting' }
  | { kind: 'queued' }
  | { kind: 'uploading'; percent: number }
  | { kind: 'done'; seconds: number | null }
  | { kind: 'expired' }
  | { kind: 'rejected'; status: ImportStatus };

export function rowState(f: ImportFile, now: number): RowState {
  switch (f.status) {
    case 'pre_checking':
      return { kind: 'checking' };
    case 'extracting':
      return { kind: 'extracting' };
    case 'queued':
      return { kind: 'queued' };
    case 'uploading':
      return { kind: 'uploading', percent: f.progress };
    case 'done':
      return isExpired(f, now) ? { kind: 'expired' } : { kind: 'done', seconds: f.server_duration_seconds };
    default:
      return { kind: 'rejected', status: f.status };
  }
}

/** Which retry a row offers: an error uploads again; an expired upload is checked again from the start. */
export function retryKind(f: ImportFile, now: number): 'upload' | 'recheck' | null {
  if (f.status === 'error') return 'upload';
  return isExpired(f, now) ? 'recheck' : null;
}

/**
 * A file row's size: as the drafts list writes sizes, but with one decimal under 10 MiB, so a
 * short clip does not read "0 МБ".
 */
export function formatFileSize(bytes: number, units: { mb: string; gb: string }, locale = 'ru'): string {
  const b = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  if (b === 0 || b >= 10 * MIB) return formatDiskSize(b, units);
  const mib = Math.max(0.1, b / MIB);
  return `${mib.toLocaleString(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${units.mb}`;
}

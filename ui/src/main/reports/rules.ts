// Pure rules of the reports tab: a report's state, how often the list is read again, which tabs
// show, and where a report's Markdown sits in the backend's answer.

/** One report of `reports_list`. */
export interface ReportItem {
  guid: string;
  status: string;
  report_template_name: string;
  report_template_guid?: string | null;
  is_draft_test?: boolean;
  error_message?: string | null;
  created_at?: string | null;
  completed_at?: string | null;
}

/** The answer of `reports_list`. */
export interface ReportsReply {
  report_status?: string;
  reports: ReportItem[];
  should_poll?: boolean;
  retry_after_ms?: number | null;
}

/** The answer of `report_get`. */
export interface ReportReply {
  guid: string;
  status: string;
  report_template_name: string;
  output_payload: unknown;
}

export type ReportState = 'ready' | 'draft' | 'generating' | 'failed';

/** A report still pending after this long is taken as failed. */
export const GENERATING_LIMIT_MS = 16 * 60_000;
/** The list is read again this often while a report is generating. */
export const POLL_MS = 3_000;
/**
 * The bounds of the backend's advised interval: a browser timer takes at most 2^31 − 1 ms and
 * fires at once past it, and an interval far below a second would ask for the list back to back.
 */
export const POLL_MIN_MS = 1_000;
export const POLL_MAX_MS = 60_000;
/** Tabs shown before the rest go under "Ещё". */
export const VISIBLE_TABS = 4;

/** Milliseconds of a backend time text; one without an offset is UTC. Null when unreadable. */
export function backendTimeMs(text: string | null | undefined): number | null {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const t = text.trim();
  const zoned = /[zZ]$|[+-]\d\d:?\d\d$/.test(t) || !/T|\d \d/.test(t) ? t : `${t}Z`;
  const ms = Date.parse(zoned);
  return Number.isFinite(ms) ? ms : null;
}

function isPending(status: string): boolean {
  return status === 'pending' || status === 'processing';
}

/**
 * "ready" (completed), "draft" (a completed test of a template draft), "generating" (pending or
 * processing for less than 16 minutes; an unknown creation time counts as recent), "failed".
 */
export function reportState(report: ReportItem, nowMs: number): ReportState {
  if (report.status === 'completed') return report.is_draft_test ? 'draft' : 'ready';
  if (isPending(report.status)) {
    const created = backendTimeMs(report.created_at);
    if (created === null || nowMs - created < GENERATING_LIMIT_MS) return 'generating';
  }
  return 'failed';
}

/**
 * How long until the list is read again, or false to stop: only while a report generates; the
 * backend's `retry_after_ms`, kept within [POLL_MIN_MS, POLL_MAX_MS], wins when it sets
 * `should_poll`.
 */
export function pollInterval(reply: ReportsReply | undefined, nowMs: number): number | false {
  if (!reply) return false;
  if (!reply.reports.some((r) => reportState(r, nowMs) === 'generating')) return false;
  const advised = reply.retry_after_ms;
  if (reply.should_poll && typeof advised === 'number' && Number.isFinite(advised) && advised > 0) {
    return Math.min(POLL_MAX_MS, Math.max(POLL_MIN_MS, advised));
  }
  return POLL_MS;
}

/** Milliseconds until the oldest generating report turns failed, or null when none generates. */
export function nextExpiryMs(reports: readonly ReportItem[], nowMs: number): number | null {
  let soonest: number | null = null;
  for (const r of reports) {
    if (reportState(r, nowMs) !== 'generating') continue;
    const created = backendTimeMs(r.created_at);
    if (created === null) continue;
    const left = created + GENERATING_LIMIT_MS - nowMs;
    if (soonest === null || left < soonest) soonest = left;
  }
  return soonest === null ? null : Math.max(0, soonest);
}

/** The reports by creation time, oldest first (unknown times last, in the backend's order). */
export function sortReports(reports: readonly ReportItem[]): ReportItem[] {
  return reports
    .map((r, i) => ({ r, i, t: backendTimeMs(r.created_at) }))
    .sort((a, b) => {
      if (a.t === null && b.t === null) return a.i - b.i;
      if (a.t === null) return 1;
      if (b.t === null) return -1;
      return a.t - b.t || a.i - b.i;
    })
    .map((x) => x.r);
}

/** The selected report: the user's choice while it exists, else the last report. */
export function selectedGuid(sorted: readonly ReportItem[], chosen: string | null): string | null {
  if (chosen !== null && sorted.some((r) => r.guid === chosen)) return chosen;
  return sorted.length > 0 ? sorted[sorted.length - 1].guid : null;
}

/**
 * The tabs in view and those under "Ещё": at most four in view, the selected one always among
 * them (it takes the last place when it would be hidden).
 */
export function splitTabs(sorted: readonly ReportItem[], selected: string | null): { shown: ReportItem[]; more: ReportItem[] } {
  if (sorted.length <= VISIBLE_TABS) return { shown: [...sorted], more: [] };
  const shown = sorted.slice(0, VISIBLE_TABS);
  const index = sorted.findIndex((r) => r.guid === selected);
  if (index >= VISIBLE_TABS) shown[VISIBLE_TABS - 1] = sorted[index];
  const inView = new Set(shown.map((r) => r.guid));
  return { shown, more: sorted.filter((r) => !inView.has(r.guid)) };
}

/** The neighbour selected after `guid` is removed: the next one, else the one before. */
export function neighbourAfterRemoval(sorted: readonly ReportItem[], guid: string): string | null {
  const index = sorted.findIndex((r) => r.guid === guid);
  if (index < 0) return null;
  return sorted[index + 1]?.guid ?? sorted[index - 1]?.guid ?? null;
}

const CONTENT_KEYS = ['content', 'markdown', 'text', 'html', 'body', 'output'] as const;

/** The report's Markdown: a text payload itself, else the first text under one of the content keys. */
export function reportMarkdown(payload: unknown): string {
  if (typeof payload === 'string') return payload;
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return '';
  const record = payload as Record<string, unknown>;
  for (const key of CONTENT_KEYS) {
    const value = record[key];
    if (typeof value === 'string') return value;
  }
  return '';
}

/**
 * A file name for `name` plus `extension`: characters that file systems refuse are replaced,
 * an empty name becomes "report".
 */
export function exportFileName(name: string, extension: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = name.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').trim();
  return `${cleaned === '' ? 'report' : cleaned}.${extension}`;
}

// ---- The AI features on the plan ----

export type AiFeature = 'reports' | 'chat';

export interface PlanLike {
  code?: string;
  is_public?: boolean;
  entitlements?: { features?: string[] | null } | null;
}

export interface SubscriptionLike {
  subscription?: { plan_code?: string; has_seat?: boolean; plan?: PlanLike | null } | null;
}

/**
 * A feature is available when subscriptions are not on, no plan is known, the user has no seat,
 * or the plan includes it.
 */
export function featureAvailable(
  system: string,
  state: SubscriptionLike | null | undefined,
  plans: readonly PlanLike[] | null | undefined,
  feature: AiFeature,
): boolean {
  if (system !== 'on') return true;
  const sub = state?.subscription;
  if (!sub) return true;
  if (sub.has_seat === false) return true;
  const plan = sub.plan ?? plans?.find((p) => p.code === sub.plan_code);
  const features = plan?.entitlements?.features;
  if (!plan || !Array.isArray(features)) return true;
  return features.includes(feature);
}

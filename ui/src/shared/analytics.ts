// The product-analytics events the pages may send and the properties each may carry. The main
// page talks to the analytics service; the other pages hand their events to it as the
// page-to-page event "analytics://track" {event, props}, which it checks against this table.
import { emitTo } from './bridge';

export type AnalyticsProps = Record<string, unknown>;

export const ANALYTICS_RELAY_EVENT = 'analytics://track';

/** Every event with its allowed property names. */
export const ANALYTICS_EVENTS: Readonly<Record<string, readonly string[]>> = {
  app_opened: ['cold_start'],
  app_updated: ['from_version', 'to_version'],
  app_crashed: ['panic_location', 'message', 'crashed_version'],
  user_logged_in: ['method', 'provider'],
  user_signed_up: ['method'],
  login_failed: ['code'],
  permission_granted: ['kind'],
  permission_denied: ['kind'],
  recording_started: ['system_audio', 'mic', 'is_first', 'source'],
  recording_completed: ['duration_seconds', 'file_size_mb'],
  recording_failed: ['code', 'stage'],
  recording_limit_hit: ['limit'],
  upload_failed: ['error_code', 'bytes_done_pct'],
  upload_resumed: ['mode'],
  file_probe_failed: ['reason', 'exit_code'],
  order_processed: [
    'order_code',
    'files_count',
    'total_duration_seconds',
    'is_promo',
    'payment_source',
    'input_method',
  ],
  order_processing_failed: ['reason', 'order_code'],
  transcript_viewed: [
    'conference_id',
    'is_first',
    'duration_seconds',
    'language',
    'speakers_count',
    'is_processed',
    'processing_error_code',
    'share_mode',
    'is_owner',
    'reports_count',
    'report_status',
    'is_promo',
    'promo_status',
  ],
  transcript_report_generated: ['conference_id', 'report_id'],
  smart_report_template_created: [],
  transcript_edited: ['conference_id'],
  ui_language_changed: ['to'],
  settings_changed: ['key'],
  call_detected: ['platform', 'confidence'],
  call_prompt_accepted: ['platform', 'auto'],
  call_prompt_dismissed: ['platform', 'reason'],
  recording_cancelled: ['duration_seconds', 'source'],
  draft_retried: ['mode', 'error_code'],
  draft_deleted: ['status', 'forced'],
  paywall_shown: ['feature', 'conference_id', 'trigger', 'reason'],
  checkout_started: ['kind', 'plan_code', 'seats'],
  checkout_completed: ['kind'],
  checkout_abandoned: ['kind'],
  subscription_cancelled: ['plan_code'],
  subscription_resumed: ['plan_code'],
  update_started: ['to_version', 'mandatory'],
  update_failed: ['stage', 'code'],
  update_deferred: ['to_version', 'mandatory'],
  ai_chat_asked: ['conference_id', 'is_first'],
  ai_chat_failed: ['conference_id', 'code'],
  audio_extract_failed: ['reason'],
  transcript_exported: ['conference_id', 'format'],
  workspace_created: [],
  workspace_switched: ['is_personal'],
  member_invited: ['org_guid'],
  invitation_accepted: ['org_guid'],
  invitation_declined: ['org_guid'],
  conferences_moved: ['count', 'to_root', 'partial'],
  conferences_deleted: ['count', 'partial'],
  folder_created: ['nested'],
  user_logged_out: ['forced'],
  logout_blocked: ['kind'],
  feedback_sent: ['kind'],
  view_opened: ['view'],
  share_dialog_opened: ['conference_id', 'link_active', 'can_manage'],
  public_link_enabled: ['conference_id', 'regenerated', 'is_first', 'share_mode', 'has_reports'],
  public_link_copied: ['conference_id'],
  public_link_revoked: ['conference_id'],
  public_link_failed: ['conference_id', 'action', 'code'],
  mcp_server_toggled: ['enabled'],
  mcp_port_changed: ['port'],
  mcp_client_created: ['kind'],
  mcp_client_revoked: ['kind'],
  mcp_tool_called: ['tool', 'ok', 'error_code'],
  cloud_mcp_connect_opened: ['client_kind'],
  cloud_mcp_token_created: ['client_kind'],
  cloud_mcp_token_revoked: [],
  cloud_mcp_connection_revoked: [],
  cloud_mcp_instructions_saved: ['with_credential'],
  onboarding_shown: ['ai_already'],
  onboarding_completed: ['ai'],
  onboarding_closed: ['step'],
  ai_consent_accepted: ['source'],
};

export type RelayCheck =
  | { ok: true; event: string; props: AnalyticsProps }
  | { ok: false; reason: string };

/**
 * Checks a relayed payload: `event` must be a known event and every key of `props` one of its
 * properties. Missing props count as none.
 */
export function checkRelayPayload(payload: unknown): RelayCheck {
  if (typeof payload !== 'object' || payload === null) return { ok: false, reason: 'not an object' };
  const { event, props } = payload as { event?: unknown; props?: unknown };
  if (typeof event !== 'string' || !Object.hasOwn(ANALYTICS_EVENTS, event)) {
    return { ok: false, reason: `unknown event ${String(event)}` };
  }
  if (props === undefined || props === null) return { ok: true, event, props: {} };
  if (typeof props !== 'object' || Array.isArray(props)) return { ok: false, reason: 'props not an object' };
  const allowed = ANALYTICS_EVENTS[event];
  for (const key of Object.keys(props)) {
    if (!allowed.includes(key)) return { ok: false, reason: `property ${key} not allowed for ${event}` };
  }
  return { ok: true, event, props: props as AnalyticsProps };
}

/** From the overlay or call-prompt page: hands an event to the main page. Failures are ignored. */
export function relayTrack(event: string, props: AnalyticsProps = {}): void {
  emitTo('main', ANALYTICS_RELAY_EVENT, { event, props }).catch(() => {});
}

// ---- Crash messages ----

export const CRASH_MESSAGE_MAX_CHARS = 300;

const HOME_PATTERNS: RegExp[] = [/\/home\/[^/\s"'`]+/g, /\/root(?=[/\s"'`]|$)/g, /\/Users\/[^/\s"'`]+/g];

// Things that look like secrets: bearer values, JWTs, key=value pairs naming a secret, and long
// runs of token characters.
const SECRET_PATTERNS: RegExp[] = [
  /\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+/gi,
  /\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]*)?/g,
  /\b(access_token|refresh_token|token|password|secret|api_key|apikey|challenge_token)(["']?\s*[:=]\s*["']?)[^\s"',;&]+/gi,
  /[A-Za-z0-9_+=-]{32,}/g,
];

/**
 * The crash message as analytics may carry it: the home folder replaced by "~", anything
 * token-like replaced by "[redacted]", and at most CRASH_MESSAGE_MAX_CHARS characters.
 */
export function scrubCrashMessage(message: string): string {
  let out = message;
  for (const p of HOME_PATTERNS) out = out.replace(p, '~');
  out = out.replace(SECRET_PATTERNS[0], (_m, scheme: string) => `${scheme} [redacted]`);
  out = out.replace(SECRET_PATTERNS[1], '[redacted]');
  out = out.replace(SECRET_PATTERNS[2], (_m, name: string, sep: string) => `${name}${sep}[redacted]`);
  out = out.replace(SECRET_PATTERNS[3], '[redacted]');
  if (out.length > CRASH_MESSAGE_MAX_CHARS) out = `${out.slice(0, CRASH_MESSAGE_MAX_CHARS - 1)}…`;
  return out;
}

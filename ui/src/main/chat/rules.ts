// Pure rules of the chat tab: how streamed pieces build an answer, when a reread history is
// complete, who took part, which block replaces the input, and the low-quota line.

export interface ChatMessage {
  id: number;
  role: string;
  text: string;
  created_at?: string;
  reasoning_text?: string;
  total_tokens?: number | null;
  tool_trace?: unknown;
}

export interface ChatQuota {
  limit: number;
  used: number;
  remaining: number;
  period_end: string;
  channel?: string | null;
}

export interface ChatHistory {
  messages: ChatMessage[];
  context_usage: number;
  is_limit_reached: boolean;
  suggested_questions: string[];
  short_summary: string;
  chat_quota: ChatQuota | null;
  unavailable_reason: string | null;
}

/** A chat reply as the tab uses it: fields the core always sends are checked, not trusted. */
export function readChatHistory(raw: unknown): ChatHistory {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) throw new Error('llm_history: the reply is not a chat');
  const r = raw as Partial<ChatHistory>;
  return {
    messages: Array.isArray(r.messages) ? r.messages.map((m) => ({ ...m, text: typeof m?.text === 'string' ? m.text : '' })) : [],
    context_usage: typeof r.context_usage === 'number' ? r.context_usage : 0,
    is_limit_reached: r.is_limit_reached === true,
    suggested_questions: Array.isArray(r.suggested_questions) ? r.suggested_questions.filter((q) => typeof q === 'string') : [],
    short_summary: typeof r.short_summary === 'string' ? r.short_summary : '',
    chat_quota: typeof r.chat_quota === 'object' && r.chat_quota !== null ? r.chat_quota : null,
    unavailable_reason: typeof r.unavailable_reason === 'string' ? r.unavailable_reason : null,
  };
}

/** The payload of "llm-chunk". */
export interface LlmChunk {
  request_id: string;
  conf_id: string;
  text: string;
  done: boolean;
  type?: string | null;
  name?: string | null;
  args?: unknown;
  content?: string | null;
  context_usage?: number | null;
}

export type Segment =
  | { kind: 'reasoning'; text: string }
  | { kind: 'text'; text: string }
  | { kind: 'tool_call'; name: string; args: unknown }
  | { kind: 'tool_result'; content: string };

/** Builds the answer's segments: reasoning and text join the segment before of their kind. */
export function segmentsOf(chunks: readonly LlmChunk[]): Segment[] {
  const out: Segment[] = [];
  for (const chunk of chunks) {
    const last = out[out.length - 1];
    switch (chunk.type) {
      case 'reasoning':
        if (last?.kind === 'reasoning') out[out.length - 1] = { kind: 'reasoning', text: last.text + chunk.text };
        else if (chunk.text !== '') out.push({ kind: 'reasoning', text: chunk.text });
        break;
      case 'tool_call':
        out.push({ kind: 'tool_call', name: chunk.name ?? '', args: chunk.args ?? null });
        break;
      case 'tool_result':
        out.push({ kind: 'tool_result', content: chunk.content ?? chunk.text ?? '' });
        break;
      default:
        if (last?.kind === 'text') out[out.length - 1] = { kind: 'text', text: last.text + chunk.text };
        else if (chunk.text !== '') out.push({ kind: 'text', text: chunk.text });
    }
  }
  return out;
}

/** The answer's text: its text segments joined. */
export function answerText(segments: readonly Segment[]): string {
  return segments
    .filter((s): s is Extract<Segment, { kind: 'text' }> => s.kind === 'text')
    .map((s) => s.text)
    .join('');
}

/** The last context usage the pieces reported, or null. */
export function lastContextUsage(chunks: readonly LlmChunk[]): number | null {
  for (let i = chunks.length - 1; i >= 0; i--) {
    const usage = chunks[i].context_usage;
    if (typeof usage === 'number' && Number.isFinite(usage)) return usage;
  }
  return null;
}

export function isUserRole(role: string): boolean {
  return role === 'user' || role === 'human';
}

/**
 * A reread history replaces the shown conversation when the server has at least as many
 * messages as are shown and its last message is not empty.
 */
export function historyComplete(server: ChatHistory, shownCount: number): boolean {
  const last = server.messages[server.messages.length - 1];
  return server.messages.length >= shownCount && last !== undefined && last.text.trim() !== '';
}

export interface SpeechLike {
  speaker_id: number | string;
}
export interface SpeakerLike {
  id: number | string;
  name: string;
}

/** Speakers with speeches and a name, by number of speeches (more first), then first appearance. */
export function participants(speeches: readonly SpeechLike[], speakers: readonly SpeakerLike[]): SpeakerLike[] {
  const counts = new Map<string, { count: number; first: number }>();
  speeches.forEach((s, i) => {
    const key = String(s.speaker_id);
    const seen = counts.get(key);
    if (seen) seen.count += 1;
    else counts.set(key, { count: 1, first: i });
  });
  return speakers
    .filter((p) => p.name.trim() !== '' && counts.has(String(p.id)))
    .sort((a, b) => {
      const ca = counts.get(String(a.id))!;
      const cb = counts.get(String(b.id))!;
      return cb.count - ca.count || ca.first - cb.first;
    });
}

/** Suggested questions not yet asked (in the history or in `pending`, a question still shown apart). */
export function openSuggestions(history: ChatHistory | undefined, pending: readonly string[] = []): string[] {
  if (!history) return [];
  const asked = new Set([...history.messages.filter((m) => isUserRole(m.role)).map((m) => m.text), ...pending].map((q) => q.trim()));
  return history.suggested_questions.filter((q) => q.trim() !== '' && !asked.has(q.trim()));
}

export type ChatBlock =
  | { kind: 'questions_limit'; periodEnd: string | null; bot: boolean }
  | { kind: 'conference_limit'; max: number }
  | { kind: 'no_subscription' }
  | { kind: 'no_seat' };

/** The recording's own question limit when the service names none. */
export const DEFAULT_CONFERENCE_LIMIT = 30;

export function isBotChannel(channel: string | null | undefined): boolean {
  return typeof channel === 'string' && /telegram|bot/i.test(channel);
}

function count(text: string | undefined, fallback: number): number {
  const n = text === undefined ? NaN : Number(text);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : fallback;
}

/** The block of a failed answer's code, or null when the code has none. */
export function blockOfError(
  code: string,
  params: Record<string, string> | undefined,
  quota: ChatQuota | null | undefined,
): ChatBlock | null {
  switch (code) {
    case 'chat.questions_limit':
      return { kind: 'questions_limit', periodEnd: params?.period_end || quota?.period_end || null, bot: isBotChannel(quota?.channel) };
    case 'chat.conference_limit':
      return { kind: 'conference_limit', max: count(params?.max_questions, DEFAULT_CONFERENCE_LIMIT) };
    case 'subscription.org_required':
      return { kind: 'no_subscription' };
    case 'subscription.seat_required':
      return { kind: 'no_seat' };
    default:
      return null;
  }
}

const REASON_BLOCKS: Record<string, ChatBlock['kind']> = {
  chat_questions_limit_exceeded: 'questions_limit',
  questions_limit: 'questions_limit',
  max_llm_questions_per_conference_exceeded: 'conference_limit',
  conference_limit: 'conference_limit',
  organization_subscription_required: 'no_subscription',
  org_required: 'no_subscription',
  no_subscription: 'no_subscription',
  seat_required: 'no_seat',
  no_seat: 'no_seat',
};

/**
 * The block a history asks for: its unavailable reason, else its limit mark (the recording's
 * own limit), else a quota with nothing left.
 */
export function blockOfHistory(history: ChatHistory | undefined): ChatBlock | null {
  if (!history) return null;
  const quota = history.chat_quota;
  const byReason = history.unavailable_reason ? REASON_BLOCKS[history.unavailable_reason] : undefined;
  const kind = byReason ?? (history.is_limit_reached ? 'conference_limit' : quota && quota.remaining <= 0 ? 'questions_limit' : null);
  switch (kind) {
    case 'questions_limit':
      return { kind, periodEnd: quota?.period_end || null, bot: isBotChannel(quota?.channel) };
    case 'conference_limit':
      return { kind, max: DEFAULT_CONFERENCE_LIMIT };
    case 'no_subscription':
    case 'no_seat':
      return { kind };
    default:
      return null;
  }
}

/** The low-quota line's facts: 1 to 3 questions left, or null. */
export function lowQuota(quota: ChatQuota | null | undefined): { count: number; periodEnd: string; bot: boolean } | null {
  if (!quota || quota.remaining < 1 || quota.remaining > 3) return null;
  return { count: quota.remaining, periodEnd: quota.period_end, bot: isBotChannel(quota.channel) };
}

/** A date as day and long month in `language` ("5 марта"); the text itself when unreadable. */
export function dayLongMonth(text: string, language: string): string {
  const ms = Date.parse(text);
  if (!Number.isFinite(ms)) return text;
  return new Intl.DateTimeFormat(language === 'en' ? 'en-GB' : 'ru-RU', { day: 'numeric', month: 'long' }).format(new Date(ms));
}

/** A random id for one question. */
export function newRequestId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  c?.getRandomValues?.(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The display rules of the subscription section: which feature rows the catalogue shows and how
// each line reads, the buttons of a plan card, the current plan card's derived facts, money and
// dates, the seat clamp, the receipt e-mail rule and the payment history's texts.
import { calendarDate } from '../../admin/rules';
import type { Allowance, Billing, Card, PaymentMethod, Plan, Quota, Subscription, SubscriptionState } from '../data';

// ---- Plans ----

export type Feature = 'reports' | 'chat' | 'mcp' | 'api';

export const MAX_SEATS_CAP = 50;
export const DEFAULT_REPORTS = 3;
export const DEFAULT_PRIORITY = 1;

/** A plan without a price, or with 0, is a free plan. */
export function isFreePlan(plan: Pick<Plan, 'price_rub'> | null | undefined): boolean {
  return !plan?.price_rub;
}

export function isCustomPlan(plan: Pick<Plan, 'is_public'> | null | undefined): boolean {
  return plan?.is_public === false;
}

export function hasFeature(plan: Plan, feature: Feature): boolean {
  const features = plan.entitlements?.features;
  return Array.isArray(features) && features.includes(feature);
}

/** Upload minutes per month; null is unlimited. */
export function planQuota(plan: Plan): number | null {
  const e = plan.entitlements;
  return e?.quota_minutes ?? e?.monthly_quota_minutes ?? null;
}

/** The plan's seat maximum: 50 when it sets none, always within 1..50. */
export function maxSeats(plan: Plan | null | undefined): number {
  const raw = plan?.entitlements?.max_seats;
  if (typeof raw !== 'number' || !Number.isFinite(raw)) return MAX_SEATS_CAP;
  return Math.min(MAX_SEATS_CAP, Math.max(1, Math.floor(raw)));
}

export function reportsLimit(plan: Plan): number {
  return plan.entitlements?.max_reports_per_conference ?? DEFAULT_REPORTS;
}

export function queuePriority(plan: Plan): number {
  return plan.entitlements?.queue_priority ?? DEFAULT_PRIORITY;
}

/** A feature's limit per plan: a number, or null for unlimited. */
export function featureLimit(plan: Plan, feature: 'reports' | 'chat' | 'mcp'): number | null {
  if (feature === 'reports') return reportsLimit(plan);
  if (feature === 'chat') return plan.entitlements?.chat_questions_per_period ?? null;
  return plan.entitlements?.mcp_tool_calls_per_period ?? null;
}

// ---- Catalogue rows ----

export type RowKind = 'retention' | 'length' | 'reports' | 'chat' | 'api_mcp' | 'mcp' | 'api' | 'priority';

/** The feature rows of the whole catalogue, in display order. */
export function catalogueRows(plans: readonly Plan[]): RowKind[] {
  const rows: RowKind[] = ['retention'];
  if (plans.some((p) => p.entitlements?.max_recording_minutes != null)) rows.push('length');
  rows.push('reports');
  if (plans.some((p) => hasFeature(p, 'chat'))) rows.push('chat');
  const combined =
    plans.every((p) => hasFeature(p, 'api') === hasFeature(p, 'mcp')) &&
    plans.every((p) => !hasFeature(p, 'mcp') || featureLimit(p, 'mcp') === null);
  if (combined) rows.push('api_mcp');
  else rows.push('mcp', 'api');
  if (new Set(plans.map(queuePriority)).size >= 2) rows.push('priority');
  return rows;
}

export type PriorityLevel = 'low' | 'high' | 'highest';

/** The lowest value is "low"; the highest is "highest" with three values or more; the rest "high". */
export function priorityLevel(plans: readonly Plan[], plan: Plan): PriorityLevel {
  const values = [...new Set(plans.map(queuePriority))].sort((a, b) => a - b);
  const own = queuePriority(plan);
  if (own === values[0]) return 'low';
  if (values.length >= 3 && own === values[values.length - 1]) return 'highest';
  return 'high';
}

/**
 * A plan's limit is marked limited when it is the smallest among the plans with the feature and
 * some such plan allows more (or has no limit).
 */
export function isLimited(plans: readonly Plan[], plan: Plan, feature: 'reports' | 'chat' | 'mcp'): boolean {
  if (!hasFeature(plan, feature)) return false;
  const own = featureLimit(plan, feature);
  if (own === null) return false;
  const limits = plans.filter((p) => hasFeature(p, feature)).map((p) => featureLimit(p, feature));
  const numbers = limits.filter((l): l is number => l !== null);
  const smallest = Math.min(...numbers);
  return own === smallest && limits.some((l) => l === null || l > smallest);
}

export type Span = { kind: 'none' } | { kind: 'weeks' | 'days' | 'hours' | 'minutes'; count: number };

/** Retention: none for the whole history, whole weeks when the days divide by 7, else days. */
export function retentionSpan(days: number | null | undefined): Span {
  if (days == null) return { kind: 'none' };
  if (days > 0 && days % 7 === 0) return { kind: 'weeks', count: days / 7 };
  return { kind: 'days', count: days };
}

/** Longest recording: none without a limit, whole hours from 60 minutes, else minutes. */
export function lengthSpan(minutes: number | null | undefined): Span {
  if (minutes == null) return { kind: 'none' };
  if (minutes >= 60 && minutes % 60 === 0) return { kind: 'hours', count: minutes / 60 };
  return { kind: 'minutes', count: minutes };
}

export type Mark = 'check' | 'minus' | 'empty';

/** One line of a plan card: its mark, which text and count, and whether it is subdued. */
export interface FeatureLine {
  row: RowKind;
  mark: Mark;
  /** The text's key under "plans.line"; null for an empty line. */
  text: string | null;
  count?: number;
  subdued: boolean;
}

/** The line that a catalogue row shows for a plan. */
export function featureLine(plans: readonly Plan[], plan: Plan, row: RowKind): FeatureLine {
  const free = isFreePlan(plan);
  const line = (mark: Mark, text: string | null, count?: number, limited = false): FeatureLine => ({
    row,
    mark,
    text,
    ...(count === undefined ? {} : { count }),
    subdued: mark !== 'empty' && (limited || (free && mark === 'check')),
  });
  const e = plan.entitlements;
  switch (row) {
    case 'retention': {
      const span = retentionSpan(e?.retention_days);
      return span.kind === 'none' ? line('check', 'history_all') : line('check', `history_${span.kind}`, span.count);
    }
    case 'length': {
      const span = lengthSpan(e?.max_recording_minutes);
      return span.kind === 'none' ? line('empty', null) : line('check', `length_${span.kind}`, span.count);
    }
    case 'reports':
      if (!hasFeature(plan, 'reports')) return line('minus', 'reports_none');
      return line('check', 'reports', reportsLimit(plan), isLimited(plans, plan, 'reports'));
    case 'chat':
    case 'mcp': {
      const feature = row;
      if (!hasFeature(plan, feature)) return line('minus', `${feature}_none`);
      const limit = featureLimit(plan, feature);
      if (limit === null) return line('check', `${feature}_unlimited`);
      return line('check', feature, limit, isLimited(plans, plan, feature));
    }
    case 'api_mcp':
      return line(hasFeature(plan, 'api') ? 'check' : 'minus', 'api_mcp');
    case 'api':
      return line(hasFeature(plan, 'api') ? 'check' : 'minus', 'api');
    case 'priority': {
      const level = priorityLevel(plans, plan);
      return line(level === 'low' ? 'minus' : 'check', `priority_${level}`);
    }
  }
}

// ---- The card's button ----

export type CardButton = 'current' | 'none' | 'to_free' | 'change' | 'buy';

/** Whether the subscription is on a free plan (by its plan's price; by the code "free" when the plan is unknown). */
export function onFreePlan(sub: Pick<Subscription, 'plan_code'>, plan: Plan | null | undefined): boolean {
  return plan ? isFreePlan(plan) : sub.plan_code === 'free';
}

/**
 * What a catalogue card offers: the current plan none; a free plan nothing under a granted
 * subscription, the way back from a paid plan, else buy; a paid plan a change from a paid plan,
 * else buy. Without a subscription every plan is bought.
 */
export function cardButton(plan: Plan, sub: Subscription | null | undefined, current: Plan | null | undefined): CardButton {
  if (!sub) return 'buy';
  if (plan.code === sub.plan_code) return 'current';
  const fromPaid = !onFreePlan(sub, current) && sub.granted !== true;
  if (isFreePlan(plan)) {
    if (sub.granted === true) return 'none';
    return fromPaid ? 'to_free' : 'buy';
  }
  return fromPaid ? 'change' : 'buy';
}

// ---- Subscription facts ----

export type SubscriptionKind = 'custom' | 'granted' | 'billing';

export function subscriptionKind(sub: Subscription, plan: Plan | null | undefined): SubscriptionKind {
  if (isCustomPlan(plan)) return 'custom';
  if (sub.granted === true) return 'granted';
  return 'billing';
}

/** Custom and granted subscriptions run until `granted_until`, else (custom) the period end. */
export function validUntil(sub: Subscription, kind: SubscriptionKind): string | null {
  if (kind === 'billing') return null;
  return sub.granted_until ?? (kind === 'custom' ? (sub.period_end ?? null) : null);
}

/** Upload minutes left: `remaining_minutes`, else limit − used, not below 0; null without a limit. */
export function remainingMinutes(quota: Quota | null | undefined): number | null {
  if (quota?.limit_minutes == null) return null;
  if (quota.remaining_minutes != null) return quota.remaining_minutes;
  return Math.max(0, quota.limit_minutes - (quota.used_minutes ?? 0));
}

export type Usage = { kind: 'unlimited' } | { kind: 'of'; remaining: number; limit: number } | { kind: 'left'; remaining: number };

/** "осталось X из Y", or only "осталось X" when more than the limit remains. */
export function usageOf(remaining: number | null, limit: number | null): Usage {
  if (remaining === null || limit === null) return { kind: 'unlimited' };
  return remaining > limit ? { kind: 'left', remaining } : { kind: 'of', remaining, limit };
}

export function allowanceUsage(allowance: Allowance | null | undefined): Usage {
  if (!allowance) return { kind: 'unlimited' };
  return usageOf(allowance.remaining, allowance.limit);
}

export type MethodState = 'none' | 'unavailable' | 'not_saveable' | 'method' | 'no_method';

export function paymentMethodState(state: SubscriptionState): MethodState {
  if (state.subscription?.plan_code === 'free') return 'none';
  const billing = state.billing;
  if (!billing) return 'unavailable';
  if (billing.last_attach_error === 'method_not_saveable') return 'not_saveable';
  if (billing.payment_method) return 'method';
  return 'no_method';
}

/** The method's title; else a card's type, " •• " and its last four digits; else its type. */
export function paymentMethodTitle(method: PaymentMethod | null | undefined): string {
  if (!method) return '';
  if (method.title) return method.title;
  const card = method.card;
  if (card?.last4) return card.card_type ? `${card.card_type} •• ${card.last4}` : `•• ${card.last4}`;
  return method.type ?? '';
}

/** "MM/YY" when both parts are there. */
export function cardExpiry(card: Card | null | undefined): string | null {
  const month = card?.expiry_month;
  const year = card?.expiry_year;
  if (!month || !year) return null;
  return `${month}/${String(year).slice(-2)}`;
}

export type MethodIcon = 'card' | 'bank' | 'transfer' | 'wallet';

const BANKS = new Set(['sberbank', 'tinkoff_bank', 'alfabank']);

export function methodIcon(method: PaymentMethod | null | undefined): MethodIcon {
  const type = method?.type;
  if (type === 'bank_card' || (!type && method?.card)) return 'card';
  if (type && BANKS.has(type)) return 'bank';
  if (type === 'sbp') return 'transfer';
  return 'wallet';
}

/**
 * The next charge: `next_charge_amount`; otherwise nothing while a plan change is pending or the
 * subscription has several seats (the amount no longer says it); otherwise `amount`.
 */
export function nextChargeAmount(billing: Billing, seats: number | null | undefined): string | null {
  if (billing.next_charge_amount != null && billing.next_charge_amount !== '') return billing.next_charge_amount;
  if (billing.pending_plan_code || (seats ?? 1) > 1) return null;
  return billing.amount ?? null;
}

export interface ScheduledChange {
  date: string;
  planCode: string | null;
  seats: number | null;
}

/** A change waiting for the next charge: another plan, another seat count, or both. */
export function scheduledChange(sub: Subscription, billing: Billing | null | undefined): ScheduledChange | null {
  if (!billing?.next_charge_at) return null;
  const planCode = billing.pending_plan_code && billing.pending_plan_code !== sub.plan_code ? billing.pending_plan_code : null;
  const seats = sub.pending_seats != null && sub.pending_seats !== sub.seats ? sub.pending_seats : null;
  if (planCode === null && seats === null) return null;
  return { date: billing.next_charge_at, planCode, seats };
}

export type HeadButtons = 'upgrade' | 'resume' | 'manage' | 'none';

/** The current plan card's buttons (billing subscriptions only). */
export function headButtons(sub: Subscription, plan: Plan | null, kind: SubscriptionKind, catalogue: boolean): HeadButtons {
  if (kind !== 'billing') return 'none';
  if (catalogue && (onFreePlan(sub, plan) || sub.status === 'expired')) return 'upgrade';
  if (sub.cancelled === true) return 'resume';
  return 'manage';
}

export type StatusLine = 'no_seat' | 'grace' | 'expired';

export function statusLine(sub: Subscription): StatusLine | null {
  if (sub.has_seat === false) return 'no_seat';
  if (sub.status === 'grace') return 'grace';
  if (sub.status === 'expired') return 'expired';
  return null;
}

// ---- Seats ----

/** Any input as a seat count: rounded, within 1..max; not a number gives 1. */
export function clampSeats(value: unknown, max: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 1;
  return Math.min(Math.max(1, max), Math.max(1, Math.round(n)));
}

export const SEAT_CHOICES = [1, 3, 5, 10] as const;

export function seatChoices(max: number): number[] {
  return SEAT_CHOICES.filter((n) => n <= max);
}

// ---- Receipt e-mail ----

const LOCAL_ATOM = /^[\p{L}\p{N}!#$%&'*+/=?^_`{|}~-]+$/u;
const DOMAIN_LABEL = /^[\p{L}\p{N}-]{1,63}$/u;
const FINAL_LABEL = /^\p{L}{2,63}$/u;
const REFUSED_ENDINGS = new Set(['arpa', 'invalid', 'local', 'localhost', 'onion', 'test']);

/** The receipt address rule: dot-separated local atoms, domain labels, a final label of letters. */
export function isReceiptEmail(text: string): boolean {
  const at = text.lastIndexOf('@');
  if (at <= 0) return false;
  const local = text.slice(0, at);
  const labels = text.slice(at + 1).split('.');
  if (!local.split('.').every((atom) => LOCAL_ATOM.test(atom))) return false;
  if (labels.length < 2) return false;
  const final = labels[labels.length - 1];
  if (!FINAL_LABEL.test(final) || REFUSED_ENDINGS.has(final.toLowerCase())) return false;
  return labels.slice(0, -1).every((label) => DOMAIN_LABEL.test(label));
}

// ---- Numbers, money and dates ----

export function locale(language: string): string {
  return language.startsWith('en') ? 'en-US' : 'ru-RU';
}

export function formatNumber(n: number, language: string): string {
  return new Intl.NumberFormat(locale(language), { maximumFractionDigits: 2 }).format(n);
}

export function currencySign(currency: string | null | undefined): string {
  const code = (currency ?? 'RUB').trim();
  return code === '' || code.toUpperCase() === 'RUB' ? '₽' : code;
}

/** An amount with its sign after a space: no decimals when whole, else exactly two. */
export function formatMoney(amount: string | number | null | undefined, currency: string | null | undefined, language: string): string {
  const sign = currencySign(currency);
  const text = typeof amount === 'number' ? String(amount) : (amount ?? '').trim();
  const n = text === '' ? NaN : Number(text);
  if (!Number.isFinite(n)) return `${text} ${sign}`;
  const whole = Number.isInteger(n);
  const digits = whole ? 0 : 2;
  const written = new Intl.NumberFormat(locale(language), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(n);
  return `${written} ${sign}`;
}

/** A difference of two amounts as text ("" stays ""): for the proration line. */
export function amountDifference(a: string | null | undefined, b: string | null | undefined): string {
  const x = Number(a);
  const y = Number(b);
  if (!Number.isFinite(x) || !Number.isFinite(y) || (a ?? '').trim() === '' || (b ?? '').trim() === '') return '';
  return String(Math.round((x - y) * 100) / 100);
}

export type DateForm = 'short' | 'long' | 'full';

/** The `YYYY-MM-DD` part as a local date: day and short month, day and long month, or the full date. */
export function formatDate(text: string | null | undefined, language: string, form: DateForm): string {
  const date = calendarDate(text);
  if (!date) return text ?? '';
  const options: Intl.DateTimeFormatOptions =
    form === 'short'
      ? { day: 'numeric', month: 'short' }
      : form === 'long'
        ? { day: 'numeric', month: 'long' }
        : { day: 'numeric', month: 'long', year: 'numeric' };
  return new Intl.DateTimeFormat(locale(language), options).format(date).replace(/\s*г\.$/u, '');
}

// ---- Payment history ----

export const FAILURE_REASONS = [
  '3d_secure_failed',
  'call_issuer',
  'card_expired',
  'country_forbidden',
  'expired_on_capture',
  'expired_on_confirmation',
  'fraud_suspected',
  'general_decline',
  'identification_required',
  'insufficient_funds',
  'internal_timeout',
  'invalid_card_number',
  'invalid_csc',
  'issuer_unavailable',
  'payment_method_limit_exceeded',
  'payment_method_restricted',
  'permission_revoked',
] as const;

const KNOWN_REASONS: ReadonlySet<string> = new Set(FAILURE_REASONS);
const KINDS = new Set(['initial', 'renewal', 'upgrade', 'card_update']);

/** The text key of a failure reason ("other" for any reason without its own text). */
export function failureKey(reason: string): string {
  return KNOWN_REASONS.has(reason) ? reason : 'other';
}

export function paymentKindKey(kind: string | null | undefined): string {
  return kind && KINDS.has(kind) ? kind : 'other';
}

export type PaymentStatus = 'succeeded' | 'canceled' | 'pending' | 'other';

export function paymentStatus(status: string | null | undefined): PaymentStatus {
  return status === 'succeeded' || status === 'canceled' || status === 'pending' ? status : 'other';
}

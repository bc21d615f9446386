// The pure rules of the subscription set-up, the gate, the paywall, access and cooldown dialogs
// and the profile block.
import { type AiFeature, featureAvailable } from '../../reports/rules';
import { type SubscriptionGate, subscriptionGate } from '../../recording/rules';
import type { Plan, Quota, SubscriptionState } from '../data';

// ---- Set-up ----

export const METHOD_UNAVAILABLE = 'subscription.method_unavailable';
export const ALREADY_ACTIVE = 'subscription.already_active';
export const INIT_FAILED = '[subscription] init failed: ';
export const ACTIVATION_FAILED = '[subscription] free activation failed: ';

export type SetupCall = 'get' | 'activate';
export type SetupAnswer = { call: SetupCall; ok: true; value: unknown } | { call: SetupCall; ok: false; error: unknown };

export type SetupStep =
  | { kind: 'activate' }
  | { kind: 'read' }
  | { kind: 'on'; state: SubscriptionState; activated: boolean }
  | { kind: 'off' }
  | { kind: 'retry'; line: string };

/** A reply that is a subscription state: an object whose `subscription` is an object or null. */
export function isState(value: unknown): value is SubscriptionState {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const sub = (value as { subscription?: unknown }).subscription;
  return sub === null || (typeof sub === 'object' && sub !== undefined && !Array.isArray(sub));
}

function errorCode(error: unknown): string {
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : '';
}

/** The log line of a failed step: its prefix and the error's code, message and body as JSON. */
export function failureLine(call: SetupCall, error: unknown): string {
  const e = (typeof error === 'object' && error !== null ? error : { message: String(error) }) as {
    code?: unknown;
    message?: unknown;
    params?: { body?: unknown } | null;
  };
  const detail = { code: e.code ?? null, message: e.message ?? null, body: e.params?.body ?? null };
  return (call === 'get' ? INIT_FAILED : ACTIVATION_FAILED) + JSON.stringify(detail);
}

/** What the set-up does after an answer of `subscription_get` or `subscription_activate_free`. */
export function setupNext(answer: SetupAnswer): SetupStep {
  if (!answer.ok) {
    const code = errorCode(answer.error);
    if (code === METHOD_UNAVAILABLE) return { kind: 'off' };
    if (code === ALREADY_ACTIVE && answer.call === 'activate') return { kind: 'read' };
    return { kind: 'retry', line: failureLine(answer.call, answer.error) };
  }
  if (!isState(answer.value)) {
    const error = { code: 'invalid_reply', message: 'the reply is not a subscription state', params: {} };
    return { kind: 'retry', line: failureLine(answer.call, error) };
  }
  if (answer.call === 'get' && answer.value.subscription === null) return { kind: 'activate' };
  return { kind: 'on', state: answer.value, activated: answer.call === 'activate' };
}

const RETRY_DELAYS_MS = [5_000, 15_000, 30_000, 60_000];
export const RETRY_LATER_MS = 120_000;

/** The wait before the set-up's retry number `attempt` (from 0). */
export function retryDelayMs(attempt: number): number {
  return RETRY_DELAYS_MS[attempt] ?? RETRY_LATER_MS;
}

export const REACTIVATION_GAP_MS = 60_000;

/** Whether the free plan may be asked for again: subscriptions on, none in the personal state,
 *  and none asked for within the last minute. */
export function reactivationDue(system: string, personal: unknown, lastAt: number | null, now: number): boolean {
  if (system !== 'on' || !isState(personal) || personal.subscription !== null) return false;
  return lastAt === null || now - lastAt >= REACTIVATION_GAP_MS;
}

export const WELCOMED_KEY_PREFIX = 'subscription-free-welcomed-';

// ---- Gate ----

export type GateReason = SubscriptionGate;

/** Why recording and uploads into the active workspace are closed, or null. */
export function gateReason(system: string, state: SubscriptionState | null | undefined): GateReason {
  return subscriptionGate(system, state as never);
}

// ---- Paywall ----

export type PaywallFeature = AiFeature | 'mcp' | 'api';

/** Whether the plan of the active workspace gives `feature`. */
export function paywallNeeded(
  system: string,
  state: SubscriptionState | null | undefined,
  plans: readonly Plan[] | null | undefined,
  feature: PaywallFeature,
): boolean {
  // The check reads only the feature's name: the feature set of the catalogue is open.
  return !featureAvailable(system, state as never, plans as never, feature as AiFeature);
}

function priceOf(p: Plan): number {
  return typeof p.price_rub === 'number' ? p.price_rub : 0;
}

/** The names of the public plans that include `feature`, cheapest first, joined by " · ". */
export function plansWithFeature(plans: readonly Plan[] | null | undefined, feature: string): string {
  return (plans ?? [])
    .filter((p) => p.is_public !== false && (p.entitlements?.features ?? []).includes(feature))
    .sort((a, b) => priceOf(a) - priceOf(b))
    .map((p) => p.name)
    .join(' · ');
}

/** A plan whose terms are set by a contract. */
export function isCustomPlan(plan: Plan | null | undefined): boolean {
  return plan?.is_public === false;
}

// ---- Cooldown ----

/** Whether the pause after a long recording applies in the active workspace. */
export function cooldownApplies(system: string, state: SubscriptionState | null | undefined): boolean {
  if (system !== 'on') return false;
  if (!state) return true;
  const sub = state.subscription;
  return !sub || sub.plan_code === 'free' || sub.has_seat === false;
}

/** Milliseconds left until `untilMs`, never below 0. */
export function remainingMs(untilMs: number | null, now: number): number {
  return untilMs === null ? 0 : Math.max(0, untilMs - now);
}

/** "m:ss" of the time left, rounded up to the second. */
export function countdownText(ms: number): string {
  const total = Math.ceil(Math.max(0, ms) / 1000);
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

/** The cheapest public plan with a price. */
export function cheapestPaidPlan(plans: readonly Plan[] | null | undefined): Plan | null {
  const paid = (plans ?? []).filter((p) => p.is_public !== false && p.code !== 'free' && priceOf(p) > 0);
  return paid.reduce<Plan | null>((best, p) => (best === null || priceOf(p) < priceOf(best) ? p : best), null);
}

export interface Perk {
  key: string;
  count?: number;
}

/** The four perks of a plan named in the cooldown dialog; general ones without a plan. */
export function perksOf(plan: Plan | null): Perk[] {
  if (!plan) return [{ key: 'perk_long' }, { key: 'perk_no_pause' }, { key: 'perk_history' }, { key: 'perk_ai' }];
  const max = plan.entitlements?.max_recording_minutes;
  const days = plan.entitlements?.retention_days;
  const length: Perk =
    typeof max === 'number' && max > 0
      ? max % 60 === 0
        ? { key: 'perk_hours', count: max / 60 }
        : { key: 'perk_minutes', count: max }
      : { key: 'perk_unlimited' };
  const history: Perk = typeof days === 'number' && days > 0 ? { key: 'perk_history_days', count: days } : { key: 'perk_history_all' };
  return [length, { key: 'perk_no_pause' }, history, { key: 'perk_ai' }];
}

// ---- Profile block ----

/** "Улучшить" is offered on a free plan while some paid plan exists. */
export function offersUpgrade(system: string, state: SubscriptionState | null | undefined, plans: readonly Plan[] | null | undefined): boolean {
  return system === 'on' && state?.subscription?.plan_code === 'free' && cheapestPaidPlan(plans) !== null;
}

/** The plan's monthly price for the menu: only a priced public plan not given under a contract. */
export function monthlyPrice(plan: Plan | null, granted: boolean): number | null {
  if (!plan || granted || isCustomPlan(plan)) return null;
  const price = priceOf(plan);
  return price > 0 ? price : null;
}

export interface QuotaLine {
  remaining: number;
  limit: number;
  /** More remains than the limit (bought minutes on top). */
  over: boolean;
  /** The bar's fill, 0 to 100. */
  percent: number;
  warn: boolean;
}

/** The uploads line: remaining minutes (given, else the limit minus the used ones, not below 0). */
export function quotaLine(quota: Quota | null | undefined): QuotaLine | null {
  const limit = quota?.limit_minutes;
  if (typeof limit !== 'number' || !Number.isFinite(limit) || limit < 0) return null;
  const given = quota?.remaining_minutes;
  const used = typeof quota?.used_minutes === 'number' ? quota.used_minutes : 0;
  const remaining = Math.max(0, typeof given === 'number' ? given : limit - used);
  const ratio = limit > 0 ? remaining / limit : 0;
  return {
    remaining,
    limit,
    over: remaining > limit,
    percent: Math.round(Math.min(1, ratio) * 100),
    warn: ratio < 0.1,
  };
}

// ---- Access ----

/** The active plan's name and how many days recordings stay open on it (null when not known). */
export function retentionOf(
  state: SubscriptionState | null | undefined,
  plans: readonly Plan[] | null | undefined,
): { plan: string | null; days: number | null } {
  const sub = state?.subscription;
  if (!sub) return { plan: null, days: null };
  const plan = sub.plan ?? plans?.find((p) => p.code === sub.plan_code) ?? null;
  const days = plan?.entitlements?.retention_days;
  return { plan: plan?.name ?? null, days: typeof days === 'number' && days > 0 ? days : null };
}

// The subscription records as the core hands them to the page, and the queries that read them.
// Every screen reads a workspace's state through `subscriptionQuery`, so they share one cache
// entry: ['subscription', guid or 'personal'].
import { queryOptions } from '@tanstack/react-query';
import { command } from '../../shared/command';

export interface PlanEntitlements {
  max_recording_minutes?: number | null;
  quota_minutes?: number | null;
  monthly_quota_minutes?: number | null;
  features?: string[] | null;
  retention_days?: number | null;
  model_tier?: string | null;
  queue_priority?: number | null;
  max_seats?: number | null;
  chat_questions_per_period?: number | null;
  mcp_tool_calls_per_period?: number | null;
  max_reports_per_conference?: number | null;
}

export interface Plan {
  code: string;
  name: string;
  price_rub?: number | null;
  is_public?: boolean;
  entitlements?: PlanEntitlements | null;
}

export interface Quota {
  limit_minutes?: number | null;
  used_minutes?: number | null;
  remaining_minutes?: number | null;
}

export interface Allowance {
  limit: number;
  used: number;
  remaining: number;
}

export interface Subscription {
  plan_code: string;
  status: string;
  period_start?: string | null;
  period_end?: string | null;
  quota?: Quota | null;
  cancelled?: boolean;
  seats?: number;
  pending_seats?: number | null;
  has_seat?: boolean;
  chat_questions?: Allowance | null;
  mcp_tool_calls?: Allowance | null;
  plan?: Plan | null;
  granted?: boolean;
  granted_until?: string | null;
}

export interface Card {
  first6?: string;
  last4: string;
  card_type?: string;
  expiry_month?: string;
  expiry_year?: string;
}

export interface PaymentMethod {
  type?: string;
  title?: string;
  card?: Card | null;
}

export interface Billing {
  status: string;
  plan_code: string;
  plan_name: string;
  amount: string;
  currency: string;
  current_period_start?: string | null;
  current_period_end?: string | null;
  next_charge_at?: string | null;
  next_charge_amount?: string | null;
  cancel_at_period_end?: boolean;
  pending_plan_code?: string | null;
  payment_method?: PaymentMethod | null;
  last_attach_error?: string | null;
}

export interface SeatsSummary {
  seats: number;
  assigned: number;
  free: number;
  members_without_seat: number;
}

export interface SubscriptionState {
  subscription: Subscription | null;
  billing: Billing | null;
  seats_summary: SeatsSummary | null;
}

export interface ChargeNowBreakdown {
  new_plan_amount: string;
  current_plan_amount: string;
  remaining_days: number;
  period_days: number;
  new_seats?: number | null;
  current_seats?: number | null;
}

export interface ChangePlanPreview {
  kind: string;
  plan_code: string;
  plan_name: string;
  currency: string;
  charge_now?: string | null;
  charge_now_breakdown?: ChargeNowBreakdown | null;
  effective_at: string;
  next_charge_at?: string | null;
  next_charge_amount?: string | null;
  payment_method?: PaymentMethod | null;
  expires_at: string;
  quote_id: string;
}

export interface Payment {
  payment_id: string;
  kind: string;
  attempt_number: number;
  amount: string;
  status: string;
  period_start?: string | null;
  period_end?: string | null;
  failure_reason?: string | null;
  created_at: string;
}

export interface RedirectUrl {
  redirect_url: string;
}

export const SUBSCRIPTION_FRESH_MS = 30_000;
export const PLANS_FRESH_MS = 10 * 60_000;

/** The query key of a workspace's state; the personal workspace when `orgGuid` is null. */
export function subscriptionKey(orgGuid: string | null) {
  return ['subscription', orgGuid ?? 'personal'] as const;
}

export function subscriptionQuery(orgGuid: string | null, enabled = true) {
  return queryOptions({
    queryKey: subscriptionKey(orgGuid),
    queryFn: () => command('subscription_get', { organizationGuid: orgGuid }),
    enabled,
    staleTime: SUBSCRIPTION_FRESH_MS,
  });
}

export function plansQuery(enabled = true) {
  return queryOptions({
    queryKey: ['subscription-plans'] as const,
    queryFn: () => command('subscription_plans'),
    enabled,
    staleTime: PLANS_FRESH_MS,
  });
}

/** The subscription's own plan, else the listed plan with its code. */
export function planOf(state: SubscriptionState | null | undefined, plans: readonly Plan[] | null | undefined): Plan | null {
  const sub = state?.subscription;
  if (!sub) return null;
  return sub.plan ?? plans?.find((p) => p.code === sub.plan_code) ?? null;
}

// What the current plan gives the recording view: its name, whether it is a custom one, its AI
// features and the reports per recording.
import { useQuery } from '@tanstack/react-query';
import { plansQuery, subscriptionQuery } from '../billing/data';
import { useBillingGate } from '../stores/billingGate';
import { useWorkspace } from '../stores/workspace';

export interface PlanLike {
  code?: string | null;
  name?: string | null;
  is_custom?: boolean | null;
  entitlements?: { features?: string[] | null; max_reports_per_conference?: number | null } | null;
}

export interface SubscriptionStateLike {
  subscription?: { plan_code?: string | null; plan?: PlanLike | null } | null;
}

export interface PlanView {
  name: string;
  custom: boolean;
  /** The plan's features; null when not known (nothing is locked then). */
  features: string[] | null;
  /** Reports per recording; null when unlimited or not known. */
  maxReports: number | null;
}

export const DEFAULT_MAX_REPORTS = 3;

export function planView(state: SubscriptionStateLike | null | undefined, plans: readonly PlanLike[] | null | undefined): PlanView {
  const sub = state?.subscription ?? null;
  const code = sub?.plan_code ?? sub?.plan?.code ?? null;
  const plan = (code ? plans?.find((p) => p.code === code) : undefined) ?? sub?.plan ?? null;
  const features = Array.isArray(plan?.entitlements?.features) ? plan.entitlements.features : null;
  let maxReports: number | null = null;
  if (plan?.entitlements) {
    const max = plan.entitlements.max_reports_per_conference;
    maxReports = max === undefined ? DEFAULT_MAX_REPORTS : max;
  }
  return {
    name: plan?.name ?? code ?? '',
    custom: !!plan?.is_custom || (code ?? '').toLowerCase().startsWith('custom'),
    features,
    maxReports,
  };
}

/** Whether the plan lacks `feature`; a plan not known lacks nothing. */
export function lacks(plan: PlanView, feature: string): boolean {
  return plan.features !== null && !plan.features.includes(feature);
}

/** Whether the view marks `feature` locked: only while the service sells subscriptions, as the
 *  AI tabs' own gate decides; otherwise every feature counts as available. */
export function featureLocked(system: string, plan: PlanView, feature: string): boolean {
  return system === 'on' && lacks(plan, feature);
}

/** The reports tab's badge: the count, with the maximum when there is one. */
export function reportsBadge(count: number, max: number | null): string {
  return max === null ? String(count) : `${count}/${max}`;
}

export function usePlan(): PlanView {
  const system = useBillingGate((s) => s.system);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const state = useQuery(subscriptionQuery(orgGuid, system !== 'off'));
  const plans = useQuery(plansQuery(system !== 'off'));
  return planView(state.data, Array.isArray(plans.data) ? plans.data : null);
}

// What the gate, the dialogs and the profile block read about the active workspace: its state,
// the plans, who may manage it and why recording there is closed.
import { useQuery } from '@tanstack/react-query';
import { mayManage } from '../../admin/rules';
import { organizationsQuery } from '../../app/recordings';
import { useBillingGate } from '../../stores/billingGate';
import { useSession } from '../../stores/session';
import { useWorkspace } from '../../stores/workspace';
import { planOf, plansQuery, subscriptionQuery } from '../data';
import { gateReason } from './rules';

export function useActiveGate() {
  const system = useBillingGate((s) => s.system);
  const user = useSession((s) => s.user);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const activeName = useWorkspace((s) => s.activeOrgName);
  const on = system === 'on' && user !== null;
  const subscription = useQuery(subscriptionQuery(orgGuid, on && orgGuid !== null));
  const plans = useQuery(plansQuery(on));
  const organizations = useQuery({ ...organizationsQuery, enabled: user !== null });
  const org = organizations.data?.find((o) => o.guid === orgGuid) ?? null;
  const state = subscription.data ?? undefined;
  return {
    system,
    orgGuid,
    orgName: org?.name ?? activeName ?? '',
    canManage: !!org && mayManage(org, user?.id ?? null),
    state,
    plans: plans.data ?? null,
    plan: planOf(state, plans.data),
    reason: gateReason(system, state),
  };
}

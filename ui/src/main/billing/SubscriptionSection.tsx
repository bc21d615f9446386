// The subscription section of the billing view: the current plan card, the plan catalogue, the
// order and change dialogs and the payment history of the active workspace. Only its owner or a
// holder of `change_organization_info` acts; everybody else sees it read-only.
import { useQuery } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { errorText } from '../../shared/i18n';
import { mayManage } from '../admin/rules';
import { openPaymentPage } from '../app/checkout';
import { organizationsQuery } from '../app/recordings';
import { useBillingGate } from '../stores/billingGate';
import { useSession } from '../stores/session';
import { useWorkspace } from '../stores/workspace';
import { type Plan, planOf, plansQuery, subscriptionQuery } from './data';
import { resumeSubscription, updateCard } from './plans/actions';
import { CancelDialog } from './plans/CancelDialog';
import { Catalogue } from './plans/Catalogue';
import { ChangeDialog } from './plans/ChangeDialog';
import { CurrentPlanCard } from './plans/CurrentPlanCard';
import { PaymentHistory } from './plans/History';
import { OrderDialog } from './plans/OrderDialog';
import './plans/plans.css';
import { isCustomPlan, onFreePlan, subscriptionKind } from './plans/rules';

export const SECTION_REFRESH_MS = 60_000;
export const PENDING_REFRESH_MS = 5_000;

type Open = { kind: 'order'; plan: Plan } | { kind: 'change'; plan: Plan } | { kind: 'cancel' } | null;

export function SubscriptionSection() {
  const { t } = useTranslation('subscription');
  const user = useSession((s) => s.user);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const system = useBillingGate((s) => s.system);
  const pendingOp = useBillingGate((s) => s.pendingOp);
  const organizations = useQuery({ ...organizationsQuery, enabled: !!user });
  const org = organizations.data?.find((o) => o.guid === orgGuid) ?? null;
  const manager = !!org && mayManage(org, user?.id ?? null);
  const on = system !== 'off' && !!orgGuid;
  const pending = pendingOp !== null && pendingOp.orgGuid === orgGuid ? pendingOp : null;
  const state = useQuery({
    ...subscriptionQuery(orgGuid, on),
    refetchOnMount: 'always',
    refetchInterval: pending ? PENDING_REFRESH_MS : SECTION_REFRESH_MS,
  });
  const plans = useQuery(plansQuery(on));
  const [open, setOpen] = useState<Open>(null);
  const catalogueRef = useRef<HTMLElement>(null);

  if (!on || !orgGuid) return <div data-testid="billing-subscription" />;

  const guard = (action: () => void) => {
    if (manager) action();
    else toast.error(t('section.not_allowed'));
  };

  if (!state.data) {
    return (
      <div className="mk-subscription" data-testid="billing-subscription">
        {state.isError ? (
          <div className="mk-list-state">
            <p className="mk-muted">{errorText(state.error)}</p>
            <button type="button" className="mk-button mk-button-secondary" onClick={() => void state.refetch()}>
              {t('section.retry')}
            </button>
          </div>
        ) : (
          <div className="mk-placeholder-rows" aria-busy>
            <div className="mk-placeholder-row" />
            <div className="mk-placeholder-row" />
          </div>
        )}
      </div>
    );
  }

  const planList = Array.isArray(plans.data) ? plans.data : [];
  const sub = state.data.subscription;
  const plan = planOf(state.data, planList);
  const custom = !!sub && isCustomPlan(plan);
  const free = !!sub && onFreePlan(sub, plan);
  const catalogue = planList.length > 0 && !custom;
  const pendingPlan = pending?.kind === 'purchase' ? pending : null;
  const pendingUrl = pendingPlan?.redirectUrl ?? null;

  const choose = (target: Plan, action: 'to_free' | 'change' | 'buy') =>
    guard(() => setOpen(action === 'buy' ? { kind: 'order', plan: target } : action === 'change' ? { kind: 'change', plan: target } : { kind: 'cancel' }));
  const card = (
    <CurrentPlanCard
      state={state.data}
      plan={plan}
      plans={planList}
      orgGuid={orgGuid}
      catalogue={catalogue}
      cardPending={pending?.kind === 'card'}
      guard={guard}
      onUpgrade={() => catalogueRef.current?.scrollIntoView({ behavior: 'smooth', block: 'start' })}
      onChangeSeats={() => guard(() => plan && setOpen({ kind: 'change', plan }))}
      onCancel={() => guard(() => setOpen({ kind: 'cancel' }))}
      onResume={() => guard(() => sub && void resumeSubscription(orgGuid, sub.plan_code))}
      onCardUpdate={() => guard(() => void updateCard(orgGuid))}
    />
  );

  return (
    <div className="mk-subscription" data-testid="billing-subscription">
      {!manager && (
        <div className="mk-card mk-subscription-note" data-testid="subscription-member-note">
          <p className="mk-card-text">{t('section.member_note')}</p>
        </div>
      )}
      {custom ? (
        card
      ) : (
        <>
          {!sub && (
            <p className="mk-subscription-none" data-testid="subscription-none">
              {t('section.none')}
            </p>
          )}
          {sub && !free && card}
          {pendingPlan && (
            <div className="mk-card mk-subscription-pending" data-testid="checkout-pending">
              <Loader2 size={16} className="mk-spin" aria-hidden />
              <span>{t('section.pending_purchase', { plan: planList.find((p) => p.code === pendingPlan.planCode)?.name || pendingPlan.planCode })}</span>
              {pendingUrl && (
                <button
                  type="button"
                  className="mk-link-button"
                  onClick={() =>
                    void openPaymentPage(pendingUrl).then((opened) => {
                      if (!opened) toast.error(t('section.open_failed'));
                    })
                  }
                >
                  {t('section.open_payment')}
                </button>
              )}
            </div>
          )}
          {planList.length > 0 && <Catalogue ref={catalogueRef} plans={planList} subscription={sub} currentPlan={plan} onChoose={choose} />}
          {sub && subscriptionKind(sub, plan) === 'billing' && <PaymentHistory orgGuid={orgGuid} />}
        </>
      )}
      {open?.kind === 'order' && (
        <OrderDialog
          plan={open.plan}
          orgGuid={orgGuid}
          onFreePlan={free}
          onClose={() => setOpen(null)}
          onExistingSubscription={(target) => setOpen({ kind: 'change', plan: target })}
          onClosingPrevious={() => toast.error(t('order.closing_previous'))}
        />
      )}
      {open?.kind === 'change' && sub && <ChangeDialog plan={open.plan} currentPlan={plan} subscription={sub} orgGuid={orgGuid} onClose={() => setOpen(null)} />}
      {open?.kind === 'cancel' && sub && (
        <CancelDialog
          orgGuid={orgGuid}
          planCode={sub.plan_code}
          planName={plan?.name || sub.plan_code}
          periodEnd={sub.period_end}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}

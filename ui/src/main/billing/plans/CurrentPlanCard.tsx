// The current plan card: its head with the price, the buttons, the status lines and the details
// (next charge, payment method, seats, allowances, validity, renewal and a scheduled change).
import { ArrowLeftRight, CreditCard, Landmark, Loader2, Wallet } from 'lucide-react';
import { type ReactNode, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SUPPORT_EMAIL } from '../../../shared/i18n/support';
import { openExternal } from '../../../shared/links';
import type { Plan, SubscriptionState } from '../data';
import { cancelScheduledChange } from './actions';
import {
  type MethodIcon,
  type Usage,
  allowanceUsage,
  cardExpiry,
  formatDate,
  formatMoney,
  formatNumber,
  hasFeature,
  headButtons,
  isFreePlan,
  methodIcon,
  nextChargeAmount,
  paymentMethodState,
  paymentMethodTitle,
  remainingMinutes,
  scheduledChange,
  statusLine,
  subscriptionKind,
  usageOf,
  validUntil,
} from './rules';
import { Bold, SUPPORT_MAILTO, type Translate } from './texts';

const ICONS: Record<MethodIcon, typeof CreditCard> = { card: CreditCard, bank: Landmark, transfer: ArrowLeftRight, wallet: Wallet };

export interface CurrentPlanCardProps {
  state: SubscriptionState;
  plan: Plan | null;
  plans: readonly Plan[];
  orgGuid: string;
  catalogue: boolean;
  /** A card change for this workspace waits for the payment service. */
  cardPending: boolean;
  guard: (action: () => void) => void;
  onUpgrade: () => void;
  onChangeSeats: () => void;
  onCancel: () => void;
  onResume: () => void;
  onCardUpdate: () => void;
}

function usageText(usage: Usage, t: Translate, language: string, unit: 'minutes' | 'count'): string {
  if (usage.kind === 'unlimited') return t('card.unlimited');
  const remaining = formatNumber(usage.remaining, language);
  const prefix = unit === 'minutes' ? 'card.minutes' : 'card.count';
  return usage.kind === 'left'
    ? t(`${prefix}_left`, { remaining })
    : t(`${prefix}_of`, { remaining, limit: formatNumber(usage.limit, language) });
}

function Detail({ label, children, testId }: { label: string; children: ReactNode; testId: string }) {
  return (
    <div className="mk-current-detail" data-testid={testId}>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </div>
  );
}

export function CurrentPlanCard(props: CurrentPlanCardProps) {
  const { state, plan, plans, orgGuid, cardPending, guard } = props;
  const { t, i18n } = useTranslation('subscription');
  const language = i18n.language;
  const [cancellingChange, setCancellingChange] = useState(false);
  const sub = state.subscription;
  if (!sub) return null;
  const billing = state.billing;
  const kind = subscriptionKind(sub, plan);
  const paid = !isFreePlan(plan);
  const seats = Math.max(1, sub.seats ?? 1);
  const price = plan?.price_rub ?? 0;
  const buttons = headButtons(sub, plan, kind, props.catalogue);
  const status = statusLine(sub);
  const methodState = paymentMethodState(state);
  const scheduled = kind === 'billing' ? scheduledChange(sub, billing) : null;
  const until = validUntil(sub, kind);
  const planName = (code: string) => plans.find((p) => p.code === code)?.name || code;

  const method = billing?.payment_method ?? null;
  const Icon = ICONS[methodIcon(method)];
  const expiry = cardExpiry(method?.card);

  const cancelChange = () =>
    guard(() => {
      setCancellingChange(true);
      void cancelScheduledChange(orgGuid, billing?.pending_plan_code ?? null).finally(() => setCancellingChange(false));
    });

  let nextCharge: ReactNode = null;
  if (kind === 'billing' && paid && billing?.next_charge_at && sub.cancelled !== true) {
    const amount = nextChargeAmount(billing, sub.seats);
    const date = formatDate(billing.next_charge_at, language, 'short');
    nextCharge = (
      <Detail label={t('card.next_charge')} testId="current-next-charge">
        {amount === null ? (
          t('card.next_charge_new', { date })
        ) : (
          <>
            <b>{formatMoney(amount, billing.currency, language)}</b> {date}
          </>
        )}
      </Detail>
    );
  }

  return (
    <section className="mk-card mk-current" data-testid="current-plan" data-kind={kind}>
      <header className="mk-current-head">
        <div>
          <p className="mk-muted mk-current-eyebrow">{t('card.title')}</p>
          <h2 className="mk-current-name">{plan?.name || sub.plan_code}</h2>
          {kind === 'custom' && <p className="mk-muted">{t('card.custom')}</p>}
          {kind === 'billing' && (
            <p className="mk-muted" data-testid="current-price">
              {t('card.price_month', { price: formatNumber(price * seats, language) })}
              {paid && ` · ${t('card.seats_price', { count: seats, price: formatNumber(price, language) })}`}
            </p>
          )}
        </div>
        <div className="mk-current-buttons">
          {buttons === 'upgrade' && (
            <button type="button" className="mk-button mk-button-primary" onClick={props.onUpgrade}>
              {t('card.upgrade')}
            </button>
          )}
          {buttons === 'resume' && (
            <button type="button" className="mk-button mk-button-primary" data-testid="current-resume" onClick={props.onResume}>
              {t('card.resume')}
            </button>
          )}
          {buttons === 'manage' && (
            <>
              <button type="button" className="mk-button mk-button-secondary" data-testid="current-seats" onClick={props.onChangeSeats}>
                {t('card.seats')}
              </button>
              <button type="button" className="mk-button mk-button-secondary" data-testid="current-cancel" onClick={props.onCancel}>
                {t('card.cancel')}
              </button>
            </>
          )}
        </div>
      </header>
      {status && (
        <p className="mk-current-status" data-status={status} data-testid="current-status">
          {t(`card.status_${status}`)}
        </p>
      )}
      {sub.cancelled === true && sub.status !== 'expired' && (
        <p className="mk-current-status" data-status="cancelled" data-testid="current-cancelled">
          {t('card.status_cancelled', { date: formatDate(sub.period_end, language, 'short') })}
        </p>
      )}
      {kind === 'custom' && (
        <p className="mk-muted">
          {t('card.contract')}{' '}
          <a
            className="mk-link"
            href={SUPPORT_MAILTO}
            onClick={(e) => {
              e.preventDefault();
              openExternal(SUPPORT_MAILTO);
            }}
          >
            {SUPPORT_EMAIL}
          </a>
        </p>
      )}
      <dl className="mk-current-details">
        {nextCharge}
        {kind === 'billing' && methodState !== 'none' && (
          <Detail label={t('card.method')} testId="current-method">
            {methodState === 'unavailable' ? (
              t('card.method_unavailable')
            ) : (
              <>
                {methodState === 'method' || (methodState === 'not_saveable' && method) ? (
                  <span className="mk-current-method">
                    <Icon size={16} aria-hidden data-icon={methodIcon(method)} />
                    <span>{paymentMethodTitle(method)}</span>
                    {expiry && <span className="mk-muted">{t('card.method_until', { date: expiry })}</span>}
                  </span>
                ) : (
                  <span>{t('card.method_missing')}</span>
                )}{' '}
                {cardPending ? (
                  <span className="mk-muted mk-current-waiting" data-testid="current-card-waiting">
                    <Loader2 size={14} className="mk-spin" aria-hidden /> {t('card.method_waiting')}
                  </span>
                ) : (
                  <button type="button" className="mk-link-button" data-testid="current-card-update" onClick={props.onCardUpdate}>
                    {method ? t('card.method_change') : t('card.method_attach')}
                  </button>
                )}
                {methodState === 'not_saveable' && <span className="mk-current-warning">{t('card.method_not_saveable')}</span>}
              </>
            )}
          </Detail>
        )}
        {(paid || kind !== 'billing') && (
          <Detail label={t('card.seats_label')} testId="current-seats-line">
            {state.seats_summary ? (
              <>
                {t('card.seats_taken', { assigned: state.seats_summary.assigned, count: state.seats_summary.seats })}
                {state.seats_summary.free > 0 && ` ${t('card.seats_free', { count: state.seats_summary.free })}`}
              </>
            ) : (
              t('card.seats_count', { count: seats })
            )}
          </Detail>
        )}
        {kind === 'custom' && sub.has_seat !== false && (
          <Detail label={t('card.minutes_label')} testId="current-minutes">
            <Bold text={usageText(usageOf(remainingMinutes(sub.quota), sub.quota?.limit_minutes ?? null), t, language, 'minutes')} />
          </Detail>
        )}
        {plan && hasFeature(plan, 'chat') && (
          <Detail label={t('card.chat_label')} testId="current-chat">
            <Bold text={usageText(allowanceUsage(sub.chat_questions), t, language, 'count')} />
          </Detail>
        )}
        {plan && hasFeature(plan, 'mcp') && (
          <Detail label={t('card.mcp_label')} testId="current-mcp">
            <Bold text={usageText(allowanceUsage(sub.mcp_tool_calls), t, language, 'count')} />
          </Detail>
        )}
        {until && (
          <Detail label={t('card.valid_label')} testId="current-valid">
            {formatDate(until, language, 'full')}
          </Detail>
        )}
        {sub.period_end && (
          <Detail label={kind === 'billing' ? t('card.renews') : t('card.quota_renews')} testId="current-renews">
            {formatDate(sub.period_end, language, kind === 'billing' ? 'short' : 'long')}
          </Detail>
        )}
        {scheduled && (
          <Detail label={t('card.scheduled')} testId="current-scheduled">
            <span>
              {(() => {
                const date = formatDate(scheduled.date, language, 'short');
                if (scheduled.planCode && scheduled.seats !== null)
                  return t('card.scheduled_both', { date, plan: planName(scheduled.planCode), count: scheduled.seats });
                if (scheduled.planCode) return t('card.scheduled_plan', { date, plan: planName(scheduled.planCode) });
                return t('card.scheduled_seats', { date, count: scheduled.seats ?? 0 });
              })()}
            </span>{' '}
            <button type="button" className="mk-link-button" data-testid="current-scheduled-cancel" disabled={cancellingChange} onClick={cancelChange}>
              {cancellingChange ? t('card.scheduled_cancelling') : t('card.scheduled_cancel')}
            </button>
          </Detail>
        )}
      </dl>
    </section>
  );
}

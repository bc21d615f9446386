// The change dialog: another plan or another seat count. A quote is asked 500 ms after the last
// seat change; confirming hands the quote's id back, and an expired quote is asked for again.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../../shared/i18n';
import { toastError } from '../../app/toasts';
import type { ChangePlanPreview, Plan, Subscription } from '../data';
import { changePlan, previewChange, updateCard } from './actions';
import { amountDifference, clampSeats, formatDate, formatMoney, maxSeats, paymentMethodTitle } from './rules';
import { SeatStepper } from './SeatStepper';

export const QUOTE_DEBOUNCE_MS = 500;

export interface ChangeDialogProps {
  plan: Plan;
  currentPlan: Plan | null;
  subscription: Subscription;
  orgGuid: string;
  onClose: () => void;
}

function QuoteLines({ quote, from, to }: { quote: ChangePlanPreview; from: number; to: number }) {
  const { t, i18n } = useTranslation('subscription');
  const language = i18n.language;
  const money = (amount: string | null | undefined) => formatMoney(amount, quote.currency, language);
  if (quote.kind === 'downgrade') {
    return (
      <p className="mk-change-line" data-testid="change-downgrade">
        {t('change.downgrade', { date: formatDate(quote.effective_at, language, 'long'), plan: quote.plan_name || quote.plan_code })}
      </p>
    );
  }
  const method = paymentMethodTitle(quote.payment_method);
  const breakdown = quote.charge_now_breakdown;
  const diff = breakdown ? amountDifference(breakdown.new_plan_amount, breakdown.current_plan_amount) : '';
  return (
    <>
      <p className="mk-change-charge" data-testid="change-charge">
        {method
          ? t('change.charge_with', { amount: money(quote.charge_now), method })
          : t('change.charge', { amount: money(quote.charge_now) })}
      </p>
      {from !== to && <p className="mk-change-line">{t('change.seats', { from, to })}</p>}
      {breakdown && diff !== '' && (
        <p className="mk-change-line mk-muted" data-testid="change-proration">
          {t('change.proration', { count: breakdown.remaining_days, period: breakdown.period_days, diff: money(diff) })}
        </p>
      )}
      {quote.next_charge_amount && quote.next_charge_at && (
        <p className="mk-change-line mk-muted" data-testid="change-then">
          {t('change.then', { amount: money(quote.next_charge_amount), date: formatDate(quote.next_charge_at, language, 'long') })}
        </p>
      )}
    </>
  );
}

export function ChangeDialog({ plan, currentPlan, subscription, orgGuid, onClose }: ChangeDialogProps) {
  const { t } = useTranslation('subscription');
  const max = maxSeats(plan);
  const currentSeats = Math.max(1, subscription.seats ?? 1);
  const [seats, setSeats] = useState(() => clampSeats(currentSeats, max));
  const [settled, setSettled] = useState(seats);
  const [notice, setNotice] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  useEffect(() => {
    if (seats === settled) return;
    const timer = setTimeout(() => setSettled(seats), QUOTE_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [seats, settled]);

  const samePlan = plan.code === subscription.plan_code;
  const unchanged = samePlan && settled === currentSeats;
  const quote = useQuery({
    queryKey: ['subscription-preview', orgGuid, plan.code, settled] as const,
    queryFn: () => previewChange(orgGuid, plan.code, settled),
    enabled: !unchanged,
    retry: false,
    staleTime: 0,
    gcTime: 0,
  });
  const settling = seats !== settled;
  const counting = !unchanged && (settling || quote.isFetching || (!quote.data && !quote.isError));
  const ready = !unchanged && !counting && !!quote.data && !running;
  const needsMethod = !!quote.data && !quote.data.payment_method;

  const title = samePlan
    ? t('change.title_seats')
    : (plan.price_rub ?? 0) > (currentPlan?.price_rub ?? 0)
      ? t('change.title_upgrade', { plan: plan.name || plan.code })
      : t('change.title_change', { plan: plan.name || plan.code });

  const close = () => {
    if (!running) onClose();
  };
  const confirm = async () => {
    if (!ready || !quote.data) return;
    if (needsMethod) {
      onClose();
      await updateCard(orgGuid);
      return;
    }
    setRunning(true);
    setNotice(null);
    const outcome = await changePlan(orgGuid, quote.data, plan.code, settled);
    setRunning(false);
    if (outcome.ok) {
      onClose();
    } else if (outcome.error.code === 'subscription.quote_expired') {
      setNotice(t('change.quote_updated'));
      void quote.refetch();
    } else {
      toastError(outcome.error);
      onClose();
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog mk-plan-dialog"
          data-testid="change-dialog"
          aria-describedby={undefined}
          onPointerDownOutside={(e) => running && e.preventDefault()}
          onEscapeKeyDown={(e) => running && e.preventDefault()}
        >
          <Dialog.Title className="mk-dialog-title">{title}</Dialog.Title>
          <SeatStepper
            seats={seats}
            max={max}
            price={plan.price_rub}
            disabled={running}
            onChange={(next) => {
              setSeats(next);
              setNotice(null);
            }}
          />
          <div className="mk-change-quote" data-testid="change-quote" aria-live="polite">
            {notice && (
              <p className="mk-form-message" role="alert" data-testid="change-notice">
                {notice}
              </p>
            )}
            {unchanged ? (
              <p className="mk-muted" data-testid="change-same">
                {t('change.same')}
              </p>
            ) : counting ? (
              <p className="mk-muted" data-testid="change-counting">
                {t('change.counting')}
              </p>
            ) : quote.isError ? (
              <div className="mk-change-failed" data-testid="change-failed">
                <p className="mk-form-message">{t('change.quote_failed')}</p>
                <p className="mk-muted">{errorText(quote.error)}</p>
                <button type="button" className="mk-button mk-button-secondary" onClick={() => void quote.refetch()}>
                  {t('change.retry')}
                </button>
              </div>
            ) : quote.data ? (
              <>
                <QuoteLines quote={quote.data} from={currentSeats} to={settled} />
                {needsMethod && (
                  <p className="mk-form-message" data-testid="change-need-method">
                    {t('change.need_method')}
                  </p>
                )}
              </>
            ) : null}
          </div>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={running} onClick={close}>
              {t('change.cancel')}
            </button>
            {!unchanged && (
              <button type="button" className="mk-button mk-button-primary" data-testid="change-confirm" disabled={!ready} onClick={() => void confirm()}>
                {needsMethod ? t('change.attach') : quote.data?.kind === 'downgrade' ? t('change.switch') : t('change.pay')}
              </button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

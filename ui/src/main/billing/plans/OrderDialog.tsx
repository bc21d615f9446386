// The order dialog: the plan, its features, the seats, the terms, the consent, the optional promo
// code and, when the service asks for it, the receipt e-mail. Confirming starts the purchase.
import * as Dialog from '@radix-ui/react-dialog';
import { Check, X } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../../shared/i18n';
import { openExternal } from '../../../shared/links';
import type { Plan } from '../data';
import { purchase } from './actions';
import { featureLimit, formatNumber, hasFeature, isReceiptEmail, maxSeats, planQuota, retentionSpan } from './rules';
import { SeatStepper } from './SeatStepper';
import { Bold, OFFER_URL, type Translate } from './texts';

/** The plan's features as the order dialog lists them. */
export function orderFeatures(plan: Plan, t: Translate, language: string): string[] {
  const n = (count: number) => ({ count, n: formatNumber(count, language) });
  const out: string[] = [];
  const quota = planQuota(plan);
  out.push(quota === null ? t('order.quota_unlimited') : t('order.quota', n(quota)));
  if (hasFeature(plan, 'reports')) out.push(t('plans.line.reports', n(featureLimit(plan, 'reports') ?? 0)));
  if (hasFeature(plan, 'chat')) {
    const limit = featureLimit(plan, 'chat');
    out.push(limit === null ? t('plans.line.chat_unlimited') : t('plans.line.chat', n(limit)));
  }
  const retention = retentionSpan(plan.entitlements?.retention_days);
  out.push(retention.kind === 'none' ? t('plans.line.history_all') : t(`plans.line.history_${retention.kind}`, { count: retention.count }));
  if (hasFeature(plan, 'mcp')) {
    const limit = featureLimit(plan, 'mcp');
    out.push(limit === null ? t('plans.line.mcp_unlimited') : t('plans.line.mcp', n(limit)));
  }
  if (hasFeature(plan, 'api')) out.push(t('plans.line.api'));
  return out;
}

export interface OrderDialogProps {
  plan: Plan;
  orgGuid: string;
  /** The workspace is on a free plan: a purchase refused as "exists" becomes a plan change. */
  onFreePlan: boolean;
  onClose: () => void;
  onExistingSubscription: (plan: Plan) => void;
  onClosingPrevious: () => void;
}

export function OrderDialog({ plan, orgGuid, onFreePlan, onClose, onExistingSubscription, onClosingPrevious }: OrderDialogProps) {
  const { t, i18n } = useTranslation('subscription');
  const language = i18n.language;
  const max = maxSeats(plan);
  const price = plan.price_rub ?? 0;
  const [seats, setSeats] = useState(1);
  const [agreed, setAgreed] = useState(false);
  const [promoOpen, setPromoOpen] = useState(false);
  const [promo, setPromo] = useState('');
  const [promoError, setPromoError] = useState<string | null>(null);
  const [emailAsked, setEmailAsked] = useState(false);
  const [email, setEmail] = useState('');
  const [emailLeft, setEmailLeft] = useState(false);
  const [emailRejected, setEmailRejected] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  const address = email.trim();
  const emailValid = isReceiptEmail(address);
  const emailBad = emailRejected || (emailLeft && address !== '' && !emailValid);
  const ready = agreed && !running && (!emailAsked || emailValid);

  const close = () => {
    if (!running) onClose();
  };
  const submit = async () => {
    if (!ready) return;
    setRunning(true);
    setProblem(null);
    setPromoError(null);
    const trimmedPromo = promo.trim();
    const outcome = await purchase({
      orgGuid,
      planCode: plan.code,
      seats: max <= 1 ? 1 : seats,
      promoCode: trimmedPromo === '' ? null : trimmedPromo,
      billingEmail: emailAsked && emailValid ? address : null,
    });
    setRunning(false);
    if (outcome.ok) {
      onClose();
      return;
    }
    const { error } = outcome;
    switch (error.code) {
      case 'subscription.email_required':
        setEmailAsked(true);
        break;
      case 'subscription.billing_email_invalid':
        setEmailAsked(true);
        setEmailRejected(true);
        break;
      case 'subscription.promo_not_applicable':
      case 'subscription.promo_not_found':
        setPromoOpen(true);
        setPromoError(errorText(error));
        break;
      case 'subscription.exists':
        onClose();
        if (onFreePlan) onExistingSubscription(plan);
        else onClosingPrevious();
        break;
      default:
        setProblem(errorText(error));
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog mk-plan-dialog"
          data-testid="order-dialog"
          onPointerDownOutside={(e) => running && e.preventDefault()}
          onEscapeKeyDown={(e) => running && e.preventDefault()}
        >
          <button type="button" className="mk-icon-button mk-plan-dialog-close" aria-label={t('order.close')} title={t('order.close')} onClick={close}>
            <X size={16} aria-hidden />
          </button>
          <Dialog.Title className="mk-dialog-title">{t('order.title', { plan: plan.name || plan.code })}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{t('order.subtitle')}</Dialog.Description>
          <div className="mk-order-plan">
            <span className="mk-order-plan-name">{plan.name || plan.code}</span>
            <span className="mk-order-plan-price">
              <b>{t('order.price', { price: formatNumber(price, language) })}</b>
              <span className="mk-muted">{max > 1 ? t('order.per_seat') : t('order.per_month')}</span>
            </span>
          </div>
          <ul className="mk-order-features" data-testid="order-features">
            {orderFeatures(plan, t, language).map((line) => (
              <li key={line}>
                <Check size={15} aria-hidden className="mk-plan-check" />
                <span>{line}</span>
              </li>
            ))}
          </ul>
          <SeatStepper seats={seats} max={max} price={plan.price_rub} onChange={setSeats} disabled={running} />
          <p className="mk-dialog-small mk-order-terms" data-testid="order-terms">
            <Bold text={t('order.terms', { price: formatNumber(price * (max <= 1 ? 1 : seats), language) })} />{' '}
            <a
              className="mk-doc-link"
              href={OFFER_URL}
              onClick={(e) => {
                e.preventDefault();
                openExternal(OFFER_URL);
              }}
            >
              {t('order.offer')}
            </a>
          </p>
          <label className="mk-check">
            <input type="checkbox" data-testid="order-agree" checked={agreed} disabled={running} onChange={(e) => setAgreed(e.target.checked)} />
            <span>{t('order.agree')}</span>
          </label>
          {emailAsked && (
            <label className="mk-field">
              <span>{t('order.email')}</span>
              <input
                type="text"
                inputMode="email"
                autoComplete="email"
                autoFocus
                data-testid="order-email"
                value={email}
                disabled={running}
                aria-invalid={emailBad}
                onChange={(e) => {
                  setEmail(e.target.value);
                  setEmailRejected(false);
                }}
                onBlur={() => setEmailLeft(true)}
              />
              <span className="mk-dialog-small">{t('order.email_hint')}</span>
            </label>
          )}
          {emailAsked && emailBad && (
            <p className="mk-field-problem" role="alert" data-testid="order-email-problem">
              {t('order.email_invalid')}
            </p>
          )}
          {promoOpen ? (
            <label className="mk-field">
              <span>{t('order.promo')}</span>
              <input
                type="text"
                autoComplete="off"
                data-testid="order-promo"
                value={promo}
                disabled={running}
                aria-invalid={promoError !== null}
                onChange={(e) => {
                  setPromo(e.target.value);
                  setPromoError(null);
                }}
              />
            </label>
          ) : (
            <button type="button" className="mk-link-button mk-order-promo-reveal" data-testid="order-promo-reveal" onClick={() => setPromoOpen(true)}>
              {t('order.promo_reveal')}
            </button>
          )}
          {promoError && (
            <p className="mk-field-problem" role="alert" data-testid="order-promo-problem">
              {promoError}
            </p>
          )}
          {problem && (
            <p className="mk-form-message" role="alert" data-testid="order-problem">
              {problem}
            </p>
          )}
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={running} onClick={close}>
              {t('order.cancel')}
            </button>
            <button type="button" className="mk-button mk-button-primary" data-testid="order-submit" disabled={!ready} onClick={() => void submit()}>
              {t('order.submit')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

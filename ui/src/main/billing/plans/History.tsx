// The payment history: closed at first; read afresh every time it is opened, never from the cache.
import { useQuery } from '@tanstack/react-query';
import { ChevronDown } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../../shared/i18n';
import { readPayments } from './actions';
import { failureKey, formatDate, formatMoney, paymentKindKey, paymentStatus } from './rules';

function Payments({ orgGuid }: { orgGuid: string }) {
  const { t, i18n } = useTranslation('subscription');
  const language = i18n.language;
  const payments = useQuery({
    queryKey: ['subscription-payments', orgGuid] as const,
    queryFn: () => readPayments(orgGuid),
    staleTime: 0,
    gcTime: 0,
    retry: false,
  });
  if (payments.isPending) {
    return (
      <div className="mk-placeholder-rows" aria-busy data-testid="payment-history-loading">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="mk-placeholder-row" />
        ))}
      </div>
    );
  }
  if (payments.isError) {
    return (
      <div className="mk-list-state" data-testid="payment-history-error">
        <p className="mk-muted">{errorText(payments.error)}</p>
        <button type="button" className="mk-button mk-button-secondary" onClick={() => void payments.refetch()}>
          {t('history.retry')}
        </button>
      </div>
    );
  }
  if (payments.data.length === 0) {
    return (
      <p className="mk-muted" data-testid="payment-history-empty">
        {t('history.empty')}
      </p>
    );
  }
  return (
    <ul className="mk-payments">
      {payments.data.map((p) => {
        const status = paymentStatus(p.status);
        return (
          <li key={p.payment_id} className="mk-payment" data-testid="payment-row" data-status={status}>
            <span className="mk-payment-what">
              <span>{t(`history.kind.${paymentKindKey(p.kind)}`)}</span>
              {p.attempt_number > 1 && <span className="mk-muted"> · {t('history.attempt', { n: p.attempt_number })}</span>}
              {p.failure_reason && (
                <span className="mk-payment-failure" title={p.failure_reason} data-testid="payment-failure">
                  {t(`history.failure.${failureKey(p.failure_reason)}`)}
                </span>
              )}
            </span>
            <span className="mk-muted mk-payment-date">{formatDate(p.created_at, language, 'short')}</span>
            <span className="mk-payment-amount">{formatMoney(p.amount, 'RUB', language)}</span>
            <span className="mk-payment-status" data-status={status}>
              {t(`history.status.${status}`)}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

export function PaymentHistory({ orgGuid }: { orgGuid: string }) {
  const { t } = useTranslation('subscription');
  const [open, setOpen] = useState(false);
  return (
    <section className="mk-card mk-payment-history">
      <button
        type="button"
        className="mk-link-button mk-payment-history-toggle"
        data-testid="payment-history-toggle"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        <span className="mk-card-title">{t('history.title')}</span>
        <ChevronDown size={16} aria-hidden data-open={open || undefined} />
      </button>
      {open && <Payments orgGuid={orgGuid} />}
    </section>
  );
}

// The top-up of minutes: the amount, the price tiers, the promo code, the cart and the payment,
// then waiting until the personal workspace's balance grows.
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { CheckCircle2, Clock, ExternalLink, Minus, Plus, TriangleAlert } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command, present } from '../../shared/command';
import { useSettings } from '../../shared/settings';
import { formatNumber } from '../admin/rules';
import { track } from '../app/analytics';
import { useBusyWhile } from '../app/busy';
import { openPaymentPage } from '../app/checkout';
import { paymentSourceFor } from '../app/country';
import { organizationsQuery } from '../app/recordings';
import { isOwnPersonal } from '../app/workspaces';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import type { Organization } from '../stores/workspace';
import {
  BASE_RATE,
  type Bound,
  DEFAULT_AMOUNT,
  MAX_AMOUNT,
  MIN_AMOUNT,
  PRESETS,
  TIERS,
  TOPUP_ABANDON_MS,
  TOPUP_DONE_SHOWN_MS,
  TOPUP_POLL_MS,
  type Tier,
  balanceMinutes,
  canPay,
  cartMatches,
  nextTierHint,
  parseAmount,
  paymentFailure,
  prefillAmount,
  promoLine,
  readCart,
  stepDown,
  stepUp,
  strongParts,
  summaryOf,
  tierChoice,
  tierIndexOf,
  tierRange,
  topupProgress,
} from './minutes/rules';
import './minutes/minutes.css';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export const CART_DELAY_MS = 300;
const CART_FRESH_MS = 30_000;

type Phase =
  | { kind: 'form' }
  | { kind: 'waiting'; startSeconds: number; startedAt: number; url: string }
  | { kind: 'done'; addedMinutes: number; balanceSeconds: number }
  | { kind: 'abandoned' };

function balanceSecondsOf(org: Organization | null): number | null {
  const raw = org?.balance_seconds;
  return typeof raw === 'number' && Number.isFinite(raw) ? raw : null;
}

/** The user's own personal workspace, else any personal one the list holds. */
function personalOf(orgs: readonly Organization[] | undefined, userId: number | string | null): Organization | null {
  if (!orgs) return null;
  return orgs.find((o) => isOwnPersonal(o, userId)) ?? orgs.find((o) => o.type === 'personal') ?? null;
}

/** The user id as the payment service takes it (a whole number); the core puts in its own anyway. */
function numericUserId(id: number | string | null | undefined): number {
  const n = typeof id === 'number' ? id : Number(id);
  return Number.isSafeInteger(n) ? n : 0;
}

function boundText(b: Bound, t: Translate, language: string): string {
  return 'thousands' in b ? t('tiers.thousands', { count: b.thousands }) : formatNumber(b.plain, language);
}

function rangeText(tier: Tier, t: Translate, language: string): string {
  const { from, to } = tierRange(tier);
  return to === null ? `${boundText(from, t, language)}+` : `${boundText(from, t, language)}–${boundText(to, t, language)}`;
}

function Strong({ text }: { text: string }) {
  return (
    <>
      {strongParts(text).map((p, i) => (p.strong ? <strong key={i}>{p.text}</strong> : <span key={i}>{p.text}</span>))}
    </>
  );
}

function Balance({ seconds }: { seconds: number | null }) {
  const { t, i18n } = useTranslation('billing');
  return (
    <div className="mk-topup-balance" data-testid="minutes-balance">
      <div>
        <div className="mk-topup-balance-title">{t('balance.title')}</div>
        <div className="mk-muted mk-topup-small">{t('balance.hint')}</div>
      </div>
      <div className="mk-topup-balance-value">
        {seconds === null ? t('balance.unknown') : t('balance.value', { value: formatNumber(balanceMinutes(seconds), i18n.language) })}
      </div>
    </div>
  );
}

function Waiting({ phase, onCancel }: { phase: Extract<Phase, { kind: 'waiting' }>; onCancel: () => void }) {
  const { t } = useTranslation('billing');
  return (
    <div className="mk-topup-state" data-testid="checkout-pending" role="status">
      <Clock size={28} aria-hidden className="mk-topup-state-icon" />
      <h2 className="mk-topup-state-title">{t('waiting.title')}</h2>
      <p className="mk-muted">
        {t('waiting.line1')}
        <br />
        {t('waiting.line2')}
      </p>
      <div className="mk-topup-state-buttons">
        <button type="button" className="mk-button mk-button-primary" onClick={() => void openPaymentPage(phase.url)}>
          <ExternalLink size={16} aria-hidden /> {t('waiting.reopen')}
        </button>
        <button type="button" className="mk-button mk-button-secondary" onClick={onCancel}>
          {t('waiting.cancel')}
        </button>
      </div>
    </div>
  );
}

function Done({ phase }: { phase: Extract<Phase, { kind: 'done' }> }) {
  const { t, i18n } = useTranslation('billing');
  return (
    <div className="mk-topup-state" data-testid="checkout-done" role="status">
      <CheckCircle2 size={28} aria-hidden className="mk-topup-state-icon mk-topup-ok" />
      <h2 className="mk-topup-state-title">{t('done.title')}</h2>
      <p>
        {t('done.added', { count: phase.addedMinutes })}
        <br />
        <span className="mk-muted">
          {t('done.balance')}
          {': '}
          {t('balance.value', { value: formatNumber(balanceMinutes(phase.balanceSeconds), i18n.language) })}
        </span>
      </p>
    </div>
  );
}

function Abandoned({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation('billing');
  return (
    <div className="mk-topup-state" data-testid="checkout-abandoned" role="status">
      <TriangleAlert size={28} aria-hidden className="mk-topup-state-icon mk-topup-warn" />
      <h2 className="mk-topup-state-title">{t('abandoned.title')}</h2>
      <p className="mk-muted">
        {t('abandoned.line1')}
        <br />
        {t('abandoned.line2')}
      </p>
      <div className="mk-topup-state-buttons">
        <button type="button" className="mk-button mk-button-primary" onClick={onRetry}>
          {t('abandoned.retry')}
        </button>
      </div>
    </div>
  );
}

export function MinutesSection() {
  const { t, i18n } = useTranslation('billing');
  const language = i18n.language;
  const money = (n: number) => formatNumber(n, language);
  const user = useSession((s) => s.user);
  const prefillSeconds = useView((s) => s.billingPrefillSeconds);
  const sourceOverride = useView((s) => s.paymentSourceOverride);
  const country = useSettings((s) => s.country);
  const source = sourceOverride === 'ru' || sourceOverride === 'world' ? sourceOverride : paymentSourceFor(country);

  const [phase, setPhase] = useState<Phase>({ kind: 'form' });
  const waiting = phase.kind === 'waiting';
  useBusyWhile('payment_wait', waiting);

  const orgsQuery = useQuery({
    ...organizationsQuery,
    refetchInterval: waiting ? TOPUP_POLL_MS : false,
    refetchIntervalInBackground: true,
  });
  const personal = personalOf(orgsQuery.data, user?.id ?? null);
  const balance = balanceSecondsOf(personal);

  const [text, setText] = useState(() => String(prefillSeconds !== null ? prefillAmount(prefillSeconds) : DEFAULT_AMOUNT));
  const lastValid = useRef(parseAmount(text) ?? DEFAULT_AMOUNT);
  const amount = parseAmount(text);
  if (amount !== null) lastValid.current = amount;
  const setAmount = (n: number) => setText(String(n));

  // A new prefill while the section is shown (another screen sent the user here again).
  const seenPrefill = useRef(prefillSeconds);
  useEffect(() => {
    if (prefillSeconds === seenPrefill.current) return;
    seenPrefill.current = prefillSeconds;
    if (prefillSeconds !== null) setText(String(prefillAmount(prefillSeconds)));
  }, [prefillSeconds]);

  const [promo, setPromo] = useState('');
  const typedPromo = promo.trim();

  // The cart is asked for once the form has been still for a moment.
  const [settled, setSettled] = useState({ amount, promo: typedPromo });
  useEffect(() => {
    const timer = setTimeout(() => setSettled({ amount, promo: typedPromo }), CART_DELAY_MS);
    return () => clearTimeout(timer);
  }, [amount, typedPromo]);
  const userId = numericUserId(user?.id);
  const cartQuery = useQuery({
    queryKey: ['payment-cart', settled.amount, settled.promo, userId] as const,
    queryFn: () =>
      command('payment_calculate_cart', {
        req: { type: 'minutes', value: present(settled.amount, 'amount'), user_id: userId, promo: settled.promo },
      }),
    enabled: settled.amount !== null && phase.kind === 'form',
    staleTime: CART_FRESH_MS,
    retry: 1,
    placeholderData: keepPreviousData,
  });
  const current = !cartQuery.isPlaceholderData && settled.amount === amount && settled.promo === typedPromo;
  const cart = readCart(cartQuery.data);
  const cartFailed = current && ((cartQuery.isError && !cartQuery.isFetching) || (cartQuery.isSuccess && cart === null));
  const matches = current && !cartFailed && cartMatches(cart, amount, typedPromo);
  const payable = canPay(cart, matches, cartFailed) && personal !== null;
  const promoState = promoLine(typedPromo, cart, matches, cartFailed);

  const [paying, setPaying] = useState(false);
  const [payError, setPayError] = useState<string | null>(null);

  const pay = async () => {
    if (!payable || amount === null || !cart || !personal || paying) return;
    setPaying(true);
    setPayError(null);
    try {
      const reply = await command('payment_create', {
        req: {
          user_id: userId,
          email: user?.email ?? '',
          type: 'minutes',
          value: amount,
          promo: typedPromo,
          org_guid: personal.guid,
          source,
          order_codes: null,
        },
      });
      const url = typeof reply?.redirect_url === 'string' ? reply.redirect_url : '';
      track('checkout_started', { kind: 'minutes' });
      setPhase({ kind: 'waiting', startSeconds: balance ?? 0, startedAt: Date.now(), url });
      await openPaymentPage(url);
    } catch (failure) {
      setPayError(t(`pay_errors.${paymentFailure(failure)}`));
    } finally {
      setPaying(false);
    }
  };

  // While waiting: every reading of the workspaces, and once more when the wait times out.
  const [timeoutTick, setTimeoutTick] = useState(0);
  useEffect(() => {
    if (phase.kind !== 'waiting') return;
    const timer = setTimeout(() => setTimeoutTick((n) => n + 1), Math.max(0, phase.startedAt + TOPUP_ABANDON_MS - Date.now()));
    return () => clearTimeout(timer);
  }, [phase]);
  useEffect(() => {
    if (phase.kind !== 'waiting') return;
    const progress = topupProgress(phase.startSeconds, balance, phase.startedAt, Date.now());
    if (progress.kind === 'completed') {
      track('checkout_completed', { kind: 'minutes' });
      setPhase({ kind: 'done', addedMinutes: progress.addedMinutes, balanceSeconds: progress.balanceSeconds });
    } else if (progress.kind === 'abandoned') {
      track('checkout_abandoned', { kind: 'minutes' });
      setPhase({ kind: 'abandoned' });
    }
  }, [phase, balance, timeoutTick]);
  useEffect(() => {
    if (phase.kind !== 'done') return;
    const timer = setTimeout(() => setPhase({ kind: 'form' }), TOPUP_DONE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [phase]);

  const tierIndex = amount === null ? -1 : tierIndexOf(amount);
  const hint = amount === null ? null : nextTierHint(amount);
  const summary = amount === null ? null : summaryOf(amount);
  const promoDiscount = matches && cart ? cart.discount : 0;
  const promoBonus = matches && cart ? cart.bonus : 0;
  const total = matches && cart ? cart.total : null;

  const prefillLine = prefillSeconds !== null ? t('prefill', { value: money(prefillAmount(prefillSeconds)) }) : null;

  if (phase.kind !== 'form') {
    return (
      <div className="mk-topup" data-testid="billing-minutes" data-phase={phase.kind}>
        <Balance seconds={balance} />
        {phase.kind === 'waiting' ? (
          <Waiting phase={phase} onCancel={() => setPhase({ kind: 'form' })} />
        ) : phase.kind === 'done' ? (
          <Done phase={phase} />
        ) : (
          <Abandoned onRetry={() => setPhase({ kind: 'form' })} />
        )}
      </div>
    );
  }

  return (
    <div className="mk-topup" data-testid="billing-minutes" data-phase="form">
      <Balance seconds={balance} />
      {prefillLine && (
        <p className="mk-topup-prefill" data-testid="minutes-prefill">
          {prefillLine}
        </p>
      )}

      <section className="mk-topup-block" aria-labelledby="mk-topup-amount">
        <h2 className="mk-topup-heading" id="mk-topup-amount">
          {t('amount.title')}
        </h2>
        <div className="mk-settings-chips" role="group" aria-label={t('amount.title')}>
          {PRESETS.map((n) => (
            <button key={n} type="button" className="mk-chip" aria-pressed={amount === n} onClick={() => setAmount(n)}>
              {t('amount.preset', { value: money(n) })}
            </button>
          ))}
        </div>
        <div className="mk-topup-stepper">
          <button
            type="button"
            className="mk-button mk-button-secondary"
            onClick={() => setAmount(stepDown(amount ?? lastValid.current))}
            disabled={amount !== null && amount <= MIN_AMOUNT}
          >
            <Minus size={16} aria-hidden /> {t('amount.less')}
          </button>
          <input
            className="mk-topup-amount"
            data-testid="minutes-amount"
            inputMode="numeric"
            aria-label={t('amount.field')}
            aria-invalid={amount === null}
            title={t('amount.limits', { min: MIN_AMOUNT, max: money(MAX_AMOUNT) })}
            value={text}
            onChange={(e) => {
              const next = e.currentTarget.value;
              const n = parseAmount(next);
              // Out-of-range numbers are pulled into the range at once; an empty field waits.
              setText(n !== null && String(n) !== next.replace(/\s/g, '') ? String(n) : next);
            }}
            onBlur={() => {
              if (amount === null) setAmount(lastValid.current);
            }}
          />
          <button
            type="button"
            className="mk-button mk-button-secondary"
            onClick={() => setAmount(stepUp(amount ?? lastValid.current))}
            disabled={amount !== null && amount >= MAX_AMOUNT}
          >
            <Plus size={16} aria-hidden /> {t('amount.more')}
          </button>
        </div>
      </section>

      <section className="mk-topup-block" aria-labelledby="mk-topup-tiers">
        <h2 className="mk-topup-heading" id="mk-topup-tiers">
          {t('tiers.title')}
        </h2>
        <div className="mk-topup-tiers">
          {TIERS.map((tier, i) => {
            const range = rangeText(tier, t, language);
            return (
              <button
                key={tier.min}
                type="button"
                className="mk-topup-tier"
                data-testid="minutes-tier"
                aria-pressed={i === tierIndex}
                title={t('tiers.tooltip', { price: tier.price, range })}
                onClick={() => setAmount(tierChoice(tier))}
              >
                {tier.mark && <span className={`mk-topup-mark mk-topup-mark-${tier.mark}`}>{t(`tiers.${tier.mark}`)}</span>}
                <span className="mk-topup-tier-price">{t('tiers.price', { price: tier.price })}</span>
                <span className="mk-topup-tier-range">{range}</span>
              </button>
            );
          })}
        </div>
        {hint && (
          <button type="button" className="mk-topup-hint" data-testid="minutes-hint" onClick={() => setAmount(hint.minutes)}>
            <Strong text={t('hint.take', { minutes: money(hint.minutes), price: hint.price })} />{' '}
            <Strong text={t('hint.savings', { savings: money(hint.savings), bonus: money(hint.bonus) })} />
          </button>
        )}
      </section>

      <section className="mk-topup-block mk-topup-two">
        <div className="mk-field mk-topup-promo">
          <label htmlFor="mk-topup-promo">{t('promo.field')}</label>
          <input
            id="mk-topup-promo"
            data-testid="minutes-promo"
            value={promo}
            placeholder={t('promo.placeholder')}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setPromo(e.currentTarget.value)}
          />
          {promoState !== 'none' && (
            <p className={`mk-topup-promo-state mk-topup-promo-${promoState}`} data-testid="minutes-promo-state">
              {t(`promo.${promoState}`)}
            </p>
          )}
        </div>
        <div className="mk-topup-region">
          <span className="mk-topup-label" id="mk-topup-region">
            {t('region.title')}
          </span>
          <div className="mk-segments" role="radiogroup" aria-labelledby="mk-topup-region">
            {(['ru', 'world'] as const).map((value) => (
              <button
                key={value}
                type="button"
                role="radio"
                className="mk-chip"
                data-testid={`minutes-source-${value}`}
                aria-checked={source === value}
                aria-pressed={source === value}
                onClick={() => useView.getState().patch({ paymentSourceOverride: value })}
              >
                {t(`region.${value}`)}
              </button>
            ))}
          </div>
        </div>
      </section>

      <section className="mk-topup-summary" data-testid="minutes-summary">
        {summary && amount !== null && (
          <div className="mk-topup-line">
            <span>{t('summary.base', { n: money(amount), rate: BASE_RATE })}</span>
            <span>{t('summary.money', { value: money(summary.base) })}</span>
          </div>
        )}
        {summary && summary.volume > 0 && (
          <div className="mk-topup-line mk-topup-discount">
            <span>{t('summary.volume')}</span>
            <span>{t('summary.minus', { value: money(summary.volume) })}</span>
          </div>
        )}
        {promoDiscount > 0 && (
          <div className="mk-topup-line mk-topup-discount">
            <span>{t('summary.promo_discount')}</span>
            <span>{t('summary.minus', { value: money(promoDiscount) })}</span>
          </div>
        )}
        {promoBonus > 0 && (
          <div className="mk-topup-line mk-topup-discount">
            <span>{t('summary.promo_bonus')}</span>
            <span>{t('summary.bonus_value', { value: money(promoBonus) })}</span>
          </div>
        )}
        <div className="mk-topup-line mk-topup-total">
          <span>{t('summary.total')}</span>
          <span data-testid="minutes-total">{total === null ? t('summary.pending') : t('summary.money', { value: money(total) })}</span>
        </div>
        {cartFailed && (
          <p className="mk-topup-error" role="alert">
            {t('summary.failed')}{' '}
            <button type="button" className="mk-link" onClick={() => void cartQuery.refetch()}>
              {t('summary.retry')}
            </button>
          </p>
        )}
        {payError && (
          <p className="mk-topup-error" role="alert" data-testid="minutes-pay-error">
            {payError}
          </p>
        )}
        <button
          type="button"
          className="mk-button mk-button-primary mk-topup-pay"
          data-testid="minutes-pay"
          disabled={!payable || paying}
          onClick={() => void pay()}
        >
          {paying ? t('paying') : total === null ? t('pay', { amount: '…' }) : t('pay', { amount: money(total) })}
        </button>
      </section>
    </div>
  );
}

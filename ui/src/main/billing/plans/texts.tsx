// Small pieces that the plan screens share: the texts with a bold part, the addresses, the marks.
import { Check, Minus } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { WEBSITE_ORIGIN } from '../../../shared/links';
import { SUPPORT_EMAIL } from '../../../shared/i18n/support';

export const OFFER_URL = `${WEBSITE_ORIGIN}/offer`;
export const SUPPORT_MAILTO = `mailto:${SUPPORT_EMAIL}`;

/** A text of our own tables whose "<b>…</b>" parts are drawn bold; the rest stays plain text. */
export function Bold({ text }: { text: string }) {
  const parts = text.split(/<b>(.*?)<\/b>/u);
  return <span>{parts.map((part, i) => (i % 2 === 1 ? <b key={i}>{part}</b> : part))}</span>;
}

export function Mark({ yes }: { yes: boolean }) {
  const { t } = useTranslation('subscription');
  return yes ? (
    <Check size={16} className="mk-plan-check" aria-label={t('plans.compare.yes')} />
  ) : (
    <Minus size={16} className="mk-plan-minus" aria-label={t('plans.compare.no')} />
  );
}

/** The translate function of the "subscription" table, as the plan screens use it. */
export type Translate = (key: string, options?: Record<string, unknown>) => string;

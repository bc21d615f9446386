// The dialog of a recording closed by the plan's retention: kept, not deleted, and opened again
// by a better plan (or the bot's plan, for a recording made through the bot).
import * as Dialog from '@radix-ui/react-dialog';
import { Lock } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { track } from '../../app/analytics';
import { openBilling } from '../../app/billing';
import { useBillingGate } from '../../stores/billingGate';
import { retentionOf } from './rules';
import { useActiveGate } from './useActiveGate';

const LOCKED_PARTS = ['transcript', 'audio', 'reports', 'chat'] as const;

function dateText(iso: string | null, language: string): string {
  const ms = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(ms)) return '';
  return new Intl.DateTimeFormat(language === 'en' ? 'en-GB' : 'ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).format(ms);
}

export function AccessDialog() {
  const { t, i18n } = useTranslation('subscription');
  const access = useBillingGate((s) => s.accessPaywall);
  const { state, plans } = useActiveGate();
  useEffect(() => {
    if (access) track('paywall_shown', { feature: 'access_window', conference_id: access.conferenceId, trigger: 'list' });
  }, [access]);
  const close = () => useBillingGate.getState().patch({ accessPaywall: null });
  const bot = access?.channel === 'telegram';
  const { plan, days } = retentionOf(state, plans);
  const body = bot
    ? t('access.body_telegram')
    : plan !== null && days !== null
      ? t('access.body_days', { plan, count: days })
      : t('access.body_unknown');
  const date = dateText(access?.date ?? null, i18n.language);
  const topic = access?.topic || t('access.untitled');
  return (
    <Dialog.Root open={access !== null} onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-gate-dialog" data-testid="access-dialog" data-channel={access?.channel ?? ''}>
          <Dialog.Title className="mk-dialog-title">{t('access.title')}</Dialog.Title>
          <p className="mk-muted" data-testid="access-subtitle">
            {date !== '' ? t('access.subtitle', { topic, date }) : topic}
          </p>
          <Dialog.Description className="mk-dialog-text">{body}</Dialog.Description>
          <ul className="mk-gate-locked">
            {LOCKED_PARTS.map((part) => (
              <li key={part}>
                <Lock size={14} aria-hidden /> {t(`access.locked_${part}`)}
              </li>
            ))}
          </ul>
          <div className="mk-dialog-buttons">
            {bot ? (
              <button type="button" className="mk-button mk-button-primary" onClick={close}>
                {t('access.understood')}
              </button>
            ) : (
              <>
                <button type="button" className="mk-button mk-button-secondary" onClick={close}>
                  {t('access.later')}
                </button>
                <button
                  type="button"
                  className="mk-button mk-button-primary"
                  onClick={() => {
                    close();
                    openBilling('subscription', null);
                  }}
                >
                  {t('access.upgrade')}
                </button>
              </>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

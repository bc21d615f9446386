// The paywall of a feature the plan lacks: what the feature does, the plans that have it, and
// the way to a better plan (or to support, for a plan under contract).
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { SUPPORT_EMAIL } from '../../../shared/i18n/support';
import { openExternal } from '../../../shared/links';
import { track } from '../../app/analytics';
import { openBilling } from '../../app/billing';
import { useBillingGate } from '../../stores/billingGate';
import { isCustomPlan, plansWithFeature } from './rules';
import { useActiveGate } from './useActiveGate';

const EXPLAINED = new Set(['chat', 'reports', 'mcp']);

export function PaywallDialog() {
  const { t } = useTranslation('subscription');
  const feature = useBillingGate((s) => s.paywallFeature);
  const { plans, plan } = useActiveGate();
  useEffect(() => {
    if (feature) track('paywall_shown', { feature, trigger: 'modal' });
  }, [feature]);
  const close = () => useBillingGate.getState().patch({ paywallFeature: null });
  const custom = isCustomPlan(plan);
  const names = feature ? plansWithFeature(plans, feature) : '';
  const upgrade = () => {
    close();
    if (custom) openExternal(`mailto:${SUPPORT_EMAIL}`);
    else openBilling('subscription', null);
  };
  return (
    <Dialog.Root open={feature !== null} onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-gate-dialog" data-testid="paywall-dialog" data-feature={feature ?? ''}>
          <Dialog.Title className="mk-dialog-title">{t('paywall.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">
            {t(EXPLAINED.has(feature ?? '') ? `paywall.text_${feature}` : 'paywall.text_other')}
          </Dialog.Description>
          {custom ? (
            <p className="mk-dialog-text mk-muted">{t('paywall.custom_note', { email: SUPPORT_EMAIL })}</p>
          ) : (
            names !== '' && <p className="mk-gate-plans">{t('paywall.available_in', { plans: names })}</p>
          )}
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={close}>
              {t('paywall.close')}
            </button>
            <button type="button" className="mk-button mk-button-primary" onClick={upgrade}>
              {t('paywall.upgrade')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

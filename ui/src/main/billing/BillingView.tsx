// The billing view: the subscription of the active workspace and the top-up of minutes. The
// subscription section exists only while the service sells subscriptions.
import { useLayoutEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useBillingGate } from '../stores/billingGate';
import { useView } from '../stores/view';
import { MinutesSection } from './MinutesSection';
import { SubscriptionSection } from './SubscriptionSection';
import './billing.css';

type BillingSection = 'subscription' | 'minutes';

/** The section shown: minutes whenever subscriptions are not on, else the chosen one. */
function shownSection(chosen: string, system: 'unknown' | 'on' | 'off'): BillingSection {
  return system === 'on' && chosen !== 'minutes' ? 'subscription' : 'minutes';
}

export function BillingView() {
  const { t } = useTranslation('billing');
  const system = useBillingGate((s) => s.system);
  const chosen = useView((s) => s.billingSection);
  const prefill = useView((s) => s.billingPrefillSeconds);
  const patch = useView((s) => s.patch);

  // Minutes to buy handed over by another screen open their section.
  useLayoutEffect(() => {
    if (prefill !== null) useView.getState().patch({ billingSection: 'minutes' });
  }, [prefill]);

  const section = shownSection(prefill !== null ? 'minutes' : chosen, system);
  const on = system === 'on';
  const tabs: BillingSection[] = on ? ['subscription', 'minutes'] : [];

  return (
    <section className="mk-view mk-billing" data-view="billing" data-testid="billing-view" data-section={section}>
      <h1 className="mk-view-title">{t(on ? 'title_on' : 'title_off')}</h1>
      {tabs.length > 0 && (
        <div className="mk-view-tabs" role="tablist" aria-label={t('tabs.label')}>
          {tabs.map((tab) => (
            <button
              key={tab}
              type="button"
              role="tab"
              id={`mk-billing-tab-${tab}`}
              aria-controls="mk-billing-panel"
              aria-selected={section === tab}
              className="mk-view-tab"
              data-testid={`billing-tab-${tab}`}
              onClick={() => patch(tab === 'subscription' ? { billingSection: tab, billingPrefillSeconds: null } : { billingSection: tab })}
            >
              {t(`tabs.${tab}`)}
            </button>
          ))}
        </div>
      )}
      <div id="mk-billing-panel" role={tabs.length > 0 ? 'tabpanel' : undefined} aria-labelledby={tabs.length > 0 ? `mk-billing-tab-${section}` : undefined}>
        {section === 'subscription' ? <SubscriptionSection /> : <MinutesSection />}
      </div>
    </section>
  );
}

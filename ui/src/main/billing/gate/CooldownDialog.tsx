// The pause between recordings on the free plan: the time left, counting down each second, what
// a subscription gives instead, and the start once the pause is over.
import * as Dialog from '@radix-ui/react-dialog';
import { Check } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { track } from '../../app/analytics';
import { openBilling } from '../../app/billing';
import { instantStart } from '../../recording/controller';
import { useBillingGate } from '../../stores/billingGate';
import { type Clock, systemClock } from './clock';
import { cheapestPaidPlan, cooldownApplies, countdownText, perksOf, remainingMs } from './rules';
import { useActiveGate } from './useActiveGate';

export function CooldownDialog({ clock = systemClock }: { clock?: Clock }) {
  const { t } = useTranslation('subscription');
  const open = useBillingGate((s) => s.cooldownOpen);
  const until = useBillingGate((s) => s.cooldownUntilMs);
  const trigger = useBillingGate((s) => s.cooldownTrigger);
  const { system, state, plans, plan } = useActiveGate();
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    if (!open) return;
    setNow(clock.now());
    return clock.every(() => setNow(clock.now()), 1_000);
  }, [open, clock]);
  useEffect(() => {
    if (open) track('paywall_shown', { feature: 'recording_cooldown', trigger: trigger ?? 'modal' });
  }, [open, trigger]);

  // The core's refusal counts until subscriptions are known; a paid seat here has no pause.
  const left = system === 'on' && !cooldownApplies(system, state) ? 0 : remainingMs(until, now);
  const over = left === 0;
  const freePlan = plan?.code === 'free' ? plan : (plans?.find((p) => p.code === 'free') ?? null);
  const freeMax = freePlan?.entitlements?.max_recording_minutes;
  const perks = perksOf(cheapestPaidPlan(plans));
  const close = () => useBillingGate.getState().patch({ cooldownOpen: false, cooldownTrigger: null });

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-gate-dialog" data-testid="cooldown-dialog" data-over={over}>
          <span className="mk-gate-badge" data-over={over} data-testid="cooldown-badge">
            {over ? t('cooldown.badge_over') : t('cooldown.badge', { time: countdownText(left) })}
          </span>
          <Dialog.Title className="mk-dialog-title">{over ? t('cooldown.title_over') : t('cooldown.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">
            {!over
              ? t('cooldown.text')
              : typeof freeMax === 'number' && freeMax > 0
                ? t('cooldown.text_over_limit', { count: freeMax })
                : t('cooldown.text_over')}
          </Dialog.Description>
          <ul className="mk-gate-perks" data-testid="cooldown-perks">
            {perks.map((perk) => (
              <li key={perk.key}>
                <Check size={14} aria-hidden /> {t(`cooldown.${perk.key}`, perk.count === undefined ? {} : { count: perk.count })}
              </li>
            ))}
          </ul>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={close}>
              {over ? t('cooldown.close') : t('cooldown.wait')}
            </button>
            <button
              type="button"
              className="mk-button mk-button-secondary"
              onClick={() => {
                close();
                openBilling('subscription', null);
              }}
            >
              {t('cooldown.subscribe')}
            </button>
            {over && (
              <button
                type="button"
                className="mk-button mk-button-primary"
                onClick={() => {
                  close();
                  void instantStart('panel');
                }}
              >
                {t('cooldown.start')}
              </button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

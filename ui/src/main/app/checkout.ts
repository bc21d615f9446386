// A checkout at the payment service: the page opened in the desktop's browser and the pending
// operation that the watcher follows until the subscription shows it.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { i18n } from '../../shared/i18n';
import { openableUrl } from '../../shared/links';
import { openUrl } from '../../shared/plugins';
import { type SubscriptionState, subscriptionQuery } from '../billing/data';
import { type PendingCheckout, useBillingGate } from '../stores/billingGate';
import { track } from './analytics';
import { queryClient } from './queryClient';

export interface CheckoutStart {
  kind: PendingCheckout['kind'];
  orgGuid: string | null;
  planCode: string | null;
  changeKind?: 'upgrade' | 'downgrade' | null;
  redirectUrl: string | null;
}

export const CHECKOUT_POLL_MS = 5_000;
export const CHECKOUT_ABANDON_MS = 15 * 60_000;

/** The kind a checkout's analytics events name, as "checkout_started" named it. */
const EVENT_KINDS: Record<PendingCheckout['kind'], string> = {
  purchase: 'subscription',
  card: 'card',
  change: 'plan_change',
};

const DONE_TEXTS: Record<PendingCheckout['kind'], string> = {
  purchase: 'checkout.done_purchase',
  card: 'checkout.done_card',
  change: 'checkout.done_change',
};

/** Whether a state read for the checkout's workspace shows the checkout through. */
export function checkoutDone(pending: PendingCheckout, state: SubscriptionState | null | undefined): boolean {
  const sub = state?.subscription;
  if (!sub) return false;
  switch (pending.kind) {
    case 'purchase':
      // A subscription given under a contract is not the one that was paid for.
      return sub.plan_code === pending.planCode && sub.status === 'active' && sub.granted !== true;
    case 'card': {
      const billing = state?.billing;
      return !!billing?.payment_method && billing.last_attach_error !== 'method_not_saveable' && sub.status === 'active';
    }
    case 'change':
      if (sub.plan_code === pending.planCode) return true;
      return pending.changeKind === 'downgrade' && state?.billing?.pending_plan_code === pending.planCode;
  }
}

export type CheckoutOutcome = 'waiting' | 'completed' | 'abandoned';

/**
 * What the watcher does with a read made at `readAt` (null: none yet): only a read made after the
 * checkout started may complete it (the cached state is the one before the payment); with none,
 * 15 minutes after the start it is given up.
 */
export function checkoutOutcome(
  pending: PendingCheckout,
  state: SubscriptionState | null | undefined,
  readAt: number | null,
  now: number,
): CheckoutOutcome {
  if (readAt !== null && readAt >= pending.startedAt && checkoutDone(pending, state)) return 'completed';
  if (now - pending.startedAt >= CHECKOUT_ABANDON_MS) return 'abandoned';
  return 'waiting';
}

const bt = (key: string) => i18n.t(key, { ns: 'billing' });

/** Opens the payment page in the desktop's browser; false (and a toast) when it could not. */
export async function openPaymentPage(url: string): Promise<boolean> {
  const href = openableUrl(url);
  try {
    if (!href) throw new Error('not an address that can be opened');
    await openUrl(href);
    return true;
  } catch (failure) {
    console.error('[checkout] payment page not opened:', failure);
    toast.error(bt('open_failed'));
    return false;
  }
}

/** Opens the page (when there is one) and starts following the checkout. */
export async function startCheckout(start: CheckoutStart): Promise<void> {
  useBillingGate.getState().patch({
    pendingOp: {
      kind: start.kind,
      orgGuid: start.orgGuid,
      planCode: start.planCode,
      changeKind: start.changeKind ?? null,
      startedAt: Date.now(),
      redirectUrl: start.redirectUrl,
    },
  });
  // A page that did not open stays pending: the user can open it again from the billing view.
  if (start.redirectUrl) await openPaymentPage(start.redirectUrl);
}

function finish(pending: PendingCheckout, outcome: 'completed' | 'abandoned'): void {
  // Another checkout may have replaced this one meanwhile; only this one ends here.
  if (useBillingGate.getState().pendingOp !== pending) return;
  useBillingGate.getState().patch({ pendingOp: null });
  const kind = EVENT_KINDS[pending.kind];
  if (outcome === 'completed') {
    track('checkout_completed', { kind });
    void queryClient.invalidateQueries({ queryKey: ['conferences'] });
    void queryClient.invalidateQueries({ queryKey: ['subscription'] });
    toast.success(bt(DONE_TEXTS[pending.kind]));
  } else {
    track('checkout_abandoned', { kind });
    toast.warning(bt('checkout.abandoned'));
  }
}

/** The top-level watcher of a pending checkout (mounted once while a user is signed in). */
export function useCheckoutWatcher(): void {
  const pending = useBillingGate((s) => s.pendingOp);
  const query = useQuery({
    ...subscriptionQuery(pending?.orgGuid ?? null, pending !== null),
    staleTime: 0,
    refetchInterval: pending ? CHECKOUT_POLL_MS : false,
    refetchIntervalInBackground: true,
  });
  // Moves once the time-out is due, so a wait without any answer ends too.
  const [timedOut, setTimedOut] = useState<PendingCheckout | null>(null);

  useEffect(() => {
    if (!pending) return;
    const left = pending.startedAt + CHECKOUT_ABANDON_MS - Date.now();
    const timer = setTimeout(() => setTimedOut(pending), Math.max(0, left));
    return () => clearTimeout(timer);
  }, [pending]);

  const readAt = query.isSuccess ? query.dataUpdatedAt : null;
  useEffect(() => {
    if (!pending) return;
    const outcome = checkoutOutcome(pending, query.data, readAt, Date.now());
    if (outcome !== 'waiting') finish(pending, outcome);
  }, [pending, query.data, readAt, timedOut]);
}

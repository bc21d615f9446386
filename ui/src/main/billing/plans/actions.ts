// The subscription section's changes. Each one ends by making the workspace's state and the
// workspace list stale, so every screen that shows the plan reads it again.
import { toast } from 'sonner';
import {
  type CommandAnswers,
  type CommandArgsOf,
  type CommandError,
  type CommandName,
  command,
  normalizeError,
} from '../../../shared/command';
import { i18n } from '../../../shared/i18n';
import { track } from '../../app/analytics';
import { startCheckout } from '../../app/checkout';
import { queryClient } from '../../app/queryClient';
import { toastError } from '../../app/toasts';
import type { ChangePlanPreview, Payment } from '../data';

const st = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'subscription', ...options });

export function refreshSubscription(): void {
  void queryClient.invalidateQueries({ queryKey: ['subscription'] });
  void queryClient.invalidateQueries({ queryKey: ['organizations'] });
}

export type Outcome = { ok: true } | { ok: false; error: CommandError };

async function run<N extends CommandName>(
  name: N,
  ...args: CommandArgsOf<N>
): Promise<{ ok: true; value: CommandAnswers[N] } | { ok: false; error: CommandError }> {
  try {
    return { ok: true, value: await command(name, ...args) };
  } catch (failure) {
    return { ok: false, error: normalizeError(failure) };
  }
}

export interface PurchaseInput {
  orgGuid: string;
  planCode: string;
  seats: number;
  promoCode: string | null;
  billingEmail: string | null;
}

/** Starts a purchase; on success the payment page opens and the checkout is followed. */
export async function purchase(input: PurchaseInput): Promise<Outcome> {
  const reply = await run('subscription_create', {
    planCode: input.planCode,
    promoCode: input.promoCode,
    seats: input.seats,
    organizationGuid: input.orgGuid,
    billingEmail: input.billingEmail,
  });
  if (!reply.ok) return reply;
  track('checkout_started', { kind: 'subscription', plan_code: input.planCode, seats: input.seats });
  await startCheckout({
    kind: 'purchase',
    orgGuid: input.orgGuid,
    planCode: input.planCode,
    redirectUrl: reply.value?.redirect_url ?? null,
  });
  refreshSubscription();
  return { ok: true };
}

export function previewChange(orgGuid: string, planCode: string, seats: number): Promise<ChangePlanPreview> {
  return command('subscription_change_plan_preview', { planCode, seats, organizationGuid: orgGuid });
}

/** Confirms a quote; the change is then followed until the subscription shows it. */
export async function changePlan(orgGuid: string, quote: ChangePlanPreview, planCode: string, seats: number): Promise<Outcome> {
  const reply = await run('subscription_change_plan', {
    planCode,
    quoteId: quote.quote_id,
    seats,
    organizationGuid: orgGuid,
  });
  if (!reply.ok) return reply;
  track('checkout_started', { kind: 'plan_change', plan_code: planCode });
  await startCheckout({
    kind: 'change',
    orgGuid,
    planCode,
    changeKind: quote.kind === 'downgrade' ? 'downgrade' : 'upgrade',
    redirectUrl: null,
  });
  refreshSubscription();
  return { ok: true };
}

/** Attaches or replaces the card on the payment service's page. */
export async function updateCard(orgGuid: string): Promise<void> {
  const reply = await run('subscription_update_card', { organizationGuid: orgGuid });
  if (!reply.ok) {
    toastError(reply.error);
    return;
  }
  track('checkout_started', { kind: 'card' });
  await startCheckout({ kind: 'card', orgGuid, planCode: null, redirectUrl: reply.value?.redirect_url ?? null });
  refreshSubscription();
}

export async function cancelSubscription(orgGuid: string, planCode: string): Promise<boolean> {
  const reply = await run('subscription_cancel', { organizationGuid: orgGuid });
  if (!reply.ok) {
    toastError(reply.error);
    return false;
  }
  track('subscription_cancelled', { plan_code: planCode });
  refreshSubscription();
  return true;
}

export async function resumeSubscription(orgGuid: string, planCode: string): Promise<void> {
  const reply = await run('subscription_resume', { organizationGuid: orgGuid });
  if (!reply.ok) {
    toastError(reply.error);
    return;
  }
  track('subscription_resumed', { plan_code: planCode });
  refreshSubscription();
}

/**
 * Cancels a scheduled change. While the upgrade's payment still runs it cannot be cancelled: the
 * change is followed instead, as if it had just been started.
 */
export async function cancelScheduledChange(orgGuid: string, pendingPlanCode: string | null): Promise<void> {
  const reply = await run('subscription_change_plan_cancel', { organizationGuid: orgGuid });
  if (reply.ok) {
    toast.success(st('card.scheduled_cancelled'));
  } else if (reply.error.code === 'subscription.upgrade_in_progress') {
    await startCheckout({ kind: 'change', orgGuid, planCode: pendingPlanCode, changeKind: 'upgrade', redirectUrl: null });
    toast.info(st('card.upgrade_in_progress'));
  } else {
    toastError(reply.error);
    return;
  }
  refreshSubscription();
}

export async function readPayments(orgGuid: string): Promise<Payment[]> {
  const list = await command('subscription_payments', { organizationGuid: orgGuid });
  if (!Array.isArray(list)) throw new Error('subscription_payments: the reply is not a list');
  return list as Payment[];
}

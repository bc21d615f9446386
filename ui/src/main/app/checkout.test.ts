// When a pending checkout is through, and opening and following one against a scripted opener.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SubscriptionState } from '../billing/data';
import type { PendingCheckout } from '../stores/billingGate';

const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));
const opener = vi.hoisted(() => vi.fn());
vi.mock('../../shared/plugins', () => ({ openUrl: opener }));

const { CHECKOUT_ABANDON_MS, checkoutOutcome, openPaymentPage, startCheckout } = await import('./checkout');
const { useBillingGate } = await import('../stores/billingGate');

const START = 1_000_000;

function pending(kind: PendingCheckout['kind'], over: Partial<PendingCheckout> = {}): PendingCheckout {
  return { kind, orgGuid: 'org', planCode: 'pro', changeKind: null, startedAt: START, redirectUrl: null, ...over };
}

function state(sub: Record<string, unknown> | null, billing: Record<string, unknown> | null = null): SubscriptionState {
  return {
    subscription: sub === null ? null : ({ plan_code: 'pro', status: 'active', ...sub } as SubscriptionState['subscription']),
    billing: billing === null ? null : ({ status: 'active', plan_code: 'pro', plan_name: 'Pro', amount: '2490', currency: 'RUB', ...billing } as SubscriptionState['billing']),
    seats_summary: null,
  };
}

const CARD = { payment_method: { card: { last4: '4242' } } };

describe('checkout outcome', () => {
  const later = START + 5_000;
  const rows: Array<{ name: string; op: PendingCheckout; st: SubscriptionState | null; readAt?: number | null; now?: number; expected: string }> = [
    { name: 'purchase: the bought plan is active', op: pending('purchase'), st: state({}), expected: 'completed' },
    { name: 'purchase: still the free plan', op: pending('purchase'), st: state({ plan_code: 'free' }), expected: 'waiting' },
    { name: 'purchase: the plan is not active yet', op: pending('purchase'), st: state({ status: 'pending' }), expected: 'waiting' },
    { name: 'purchase: given under a contract', op: pending('purchase'), st: state({ granted: true }), expected: 'waiting' },
    { name: 'purchase: no subscription', op: pending('purchase'), st: state(null), expected: 'waiting' },
    { name: 'card: a method is saved', op: pending('card'), st: state({}, CARD), expected: 'completed' },
    { name: 'card: no method', op: pending('card'), st: state({}, {}), expected: 'waiting' },
    {
      name: 'card: the method could not be saved',
      op: pending('card'),
      st: state({}, { ...CARD, last_attach_error: 'method_not_saveable' }),
      expected: 'waiting',
    },
    { name: 'card: another attach error', op: pending('card'), st: state({}, { ...CARD, last_attach_error: 'declined' }), expected: 'completed' },
    { name: 'card: subscription past due', op: pending('card'), st: state({ status: 'past_due' }, CARD), expected: 'waiting' },
    { name: 'change: the new plan is on', op: pending('change', { changeKind: 'upgrade' }), st: state({}), expected: 'completed' },
    {
      name: 'upgrade: only scheduled',
      op: pending('change', { changeKind: 'upgrade' }),
      st: state({ plan_code: 'standard' }, { pending_plan_code: 'pro' }),
      expected: 'waiting',
    },
    {
      name: 'downgrade: scheduled for the period end',
      op: pending('change', { planCode: 'standard', changeKind: 'downgrade' }),
      st: state({}, { pending_plan_code: 'standard' }),
      expected: 'completed',
    },
    {
      name: 'downgrade: nothing scheduled yet',
      op: pending('change', { planCode: 'standard', changeKind: 'downgrade' }),
      st: state({}, {}),
      expected: 'waiting',
    },
    { name: 'a read from before the start', op: pending('purchase'), st: state({}), readAt: START - 1, expected: 'waiting' },
    { name: 'no read yet', op: pending('purchase'), st: undefined as unknown as null, readAt: null, expected: 'waiting' },
    {
      name: '15 minutes without it',
      op: pending('purchase'),
      st: state({ plan_code: 'free' }),
      now: START + CHECKOUT_ABANDON_MS,
      expected: 'abandoned',
    },
    {
      name: 'a last read that shows it wins over the time-out',
      op: pending('purchase'),
      st: state({}),
      now: START + CHECKOUT_ABANDON_MS + 1,
      expected: 'completed',
    },
    {
      name: 'just before 15 minutes',
      op: pending('purchase'),
      st: state({ plan_code: 'free' }),
      now: START + CHECKOUT_ABANDON_MS - 1,
      expected: 'waiting',
    },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const readAt = row.readAt === undefined ? later : row.readAt;
      expect(checkoutOutcome(row.op, row.st, readAt, row.now ?? later)).toBe(row.expected);
    });
  }
});

describe('opening a payment page', () => {
  beforeEach(() => {
    opener.mockReset();
    toasts.error.mockReset();
    useBillingGate.getState().reset();
  });
  afterEach(() => vi.useRealTimers());

  const rows: Array<{ name: string; url: string; opens: boolean; fails?: boolean; opened: string[] }> = [
    { name: 'an https page', url: 'https://pay.example.ru/pay/1', opens: true, opened: ['https://pay.example.ru/pay/1'] },
    { name: 'the opener refuses', url: 'https://pay.example.ru/pay/1', opens: false, fails: true, opened: ['https://pay.example.ru/pay/1'] },
    { name: 'not an address', url: 'javascript:alert(1)', opens: false, opened: [] },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      opener.mockImplementation(() => (row.fails ? Promise.reject(new Error('no handler')) : Promise.resolve()));
      vi.spyOn(console, 'error').mockImplementation(() => {});
      expect(await openPaymentPage(row.url)).toBe(row.opens);
      expect(opener.mock.calls.map((c) => c[0])).toEqual(row.opened);
      expect(toasts.error).toHaveBeenCalledTimes(row.opens ? 0 : 1);
    });
  }

  it('starts following the checkout even when its page did not open', async () => {
    vi.useFakeTimers({ now: START });
    opener.mockRejectedValue(new Error('no handler'));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await startCheckout({ kind: 'change', orgGuid: 'org', planCode: 'standard', changeKind: 'downgrade', redirectUrl: 'https://pay.example.ru/c' });
    expect(useBillingGate.getState().pendingOp).toEqual({
      kind: 'change',
      orgGuid: 'org',
      planCode: 'standard',
      changeKind: 'downgrade',
      startedAt: START,
      redirectUrl: 'https://pay.example.ru/c',
    });
    expect(toasts.error).toHaveBeenCalledTimes(1);
  });
});

import { describe, expect, it } from 'vitest';
import type { Plan, SubscriptionState } from '../data';
import {
  type SetupAnswer,
  cheapestPaidPlan,
  cooldownApplies,
  countdownText,
  gateReason,
  monthlyPrice,
  offersUpgrade,
  paywallNeeded,
  perksOf,
  plansWithFeature,
  quotaLine,
  reactivationDue,
  remainingMs,
  retentionOf,
  retryDelayMs,
  setupNext,
} from './rules';

const FREE: Plan = { code: 'free', name: 'Free', price_rub: 0, is_public: true, entitlements: { max_recording_minutes: 30, retention_days: 30, features: [] } };
const STANDARD: Plan = {
  code: 'standard',
  name: 'Стандарт',
  price_rub: 990,
  is_public: true,
  entitlements: { max_recording_minutes: 240, retention_days: 90, features: ['reports', 'chat'] },
};
const PRO: Plan = { code: 'pro', name: 'Про', price_rub: 2490, is_public: true, entitlements: { features: ['reports', 'chat', 'mcp', 'api'] } };
const CUSTOM: Plan = { code: 'custom-acme', name: 'Договор', price_rub: 50, is_public: false, entitlements: { features: ['reports', 'chat', 'mcp'] } };
const PLANS = [PRO, FREE, STANDARD, CUSTOM];

const state = (sub: Partial<NonNullable<SubscriptionState['subscription']>> | null): SubscriptionState => ({
  subscription: sub === null ? null : { plan_code: 'free', status: 'active', ...sub },
  billing: null,
  seats_summary: null,
});
const NONE = state(null);
const err = (code: string, params: Record<string, string> = {}) => ({ kind: 'Api', code, message: `Api: ${code}`, params });

describe('the set-up', () => {
  const rows: Array<{ name: string; answer: SetupAnswer; step: unknown }> = [
    { name: 'no subscription asks for the free plan', answer: { call: 'get', ok: true, value: NONE }, step: { kind: 'activate' } },
    {
      name: 'a subscription switches subscriptions on',
      answer: { call: 'get', ok: true, value: state({}) },
      step: { kind: 'on', state: state({}), activated: false },
    },
    {
      name: 'the activated plan switches them on and is welcomed',
      answer: { call: 'activate', ok: true, value: state({}) },
      step: { kind: 'on', state: state({}), activated: true },
    },
    {
      name: 'an activation that still shows none does not loop',
      answer: { call: 'activate', ok: true, value: NONE },
      step: { kind: 'on', state: NONE, activated: true },
    },
    { name: 'method unavailable on reading', answer: { call: 'get', ok: false, error: err('subscription.method_unavailable') }, step: { kind: 'off' } },
    {
      name: 'method unavailable on activating',
      answer: { call: 'activate', ok: false, error: err('subscription.method_unavailable') },
      step: { kind: 'off' },
    },
    { name: 'already active reads again', answer: { call: 'activate', ok: false, error: err('subscription.already_active') }, step: { kind: 'read' } },
    {
      name: 'a failed read is logged with code, message and body',
      answer: { call: 'get', ok: false, error: err('api.http_error', { status: '502', body: '<html>' }) },
      step: { kind: 'retry', line: '[subscription] init failed: {"code":"api.http_error","message":"Api: api.http_error","body":"<html>"}' },
    },
    {
      name: 'a failed activation names the activation',
      answer: { call: 'activate', ok: false, error: err('network.timeout') },
      step: { kind: 'retry', line: '[subscription] free activation failed: {"code":"network.timeout","message":"Api: network.timeout","body":null}' },
    },
    {
      name: 'a reply that is no state is a failure, not "no subscription"',
      answer: { call: 'get', ok: true, value: null },
      step: { kind: 'retry', line: expect.stringMatching(/^\[subscription\] init failed: \{"code":"invalid_reply"/) },
    },
    {
      name: 'a state whose subscription is missing is no state',
      answer: { call: 'get', ok: true, value: { billing: null } },
      step: { kind: 'retry', line: expect.stringContaining('invalid_reply') },
    },
    {
      name: 'a thrown text is logged as its message',
      answer: { call: 'get', ok: false, error: 'boom' },
      step: { kind: 'retry', line: '[subscription] init failed: {"code":null,"message":"boom","body":null}' },
    },
  ];
  for (const row of rows) it(row.name, () => expect(setupNext(row.answer)).toEqual(row.step));

  it('retries after 5, 15, 30 and 60 s, then every 120 s', () => {
    expect([0, 1, 2, 3, 4, 5, 50].map(retryDelayMs)).toEqual([5_000, 15_000, 30_000, 60_000, 120_000, 120_000, 120_000]);
  });

  const reactivation: Array<[string, string, unknown, number | null, number, boolean]> = [
    ['first time', 'on', NONE, null, 1_000, true],
    ['a minute after the last', 'on', NONE, 1_000, 61_000, true],
    ['within the minute', 'on', NONE, 1_000, 60_999, false],
    ['with a subscription', 'on', state({}), null, 1_000, false],
    ['subscriptions off', 'off', NONE, null, 1_000, false],
    ['not yet known', 'unknown', NONE, null, 1_000, false],
    ['no state read yet', 'on', undefined, null, 1_000, false],
  ];
  for (const [name, system, personal, last, now, due] of reactivation) {
    it(`re-activation: ${name}`, () => expect(reactivationDue(system, personal, last, now)).toBe(due));
  }
});

describe('the gate and the paywall', () => {
  const gates: Array<[string, string, SubscriptionState | null | undefined, string | null]> = [
    ['no subscription', 'on', NONE, 'no_subscription'],
    ['no seat', 'on', state({ has_seat: false }), 'no_seat'],
    ['a seat', 'on', state({ has_seat: true }), null],
    ['seat not stated', 'on', state({}), null],
    ['state not loaded', 'on', undefined, null],
    ['subscriptions off', 'off', NONE, null],
    ['not known yet', 'unknown', NONE, null],
  ];
  for (const [name, system, s, reason] of gates) it(`gate: ${name}`, () => expect(gateReason(system, s)).toBe(reason));

  const paywall: Array<[string, string, SubscriptionState | null, string, boolean]> = [
    ['the free plan lacks the chat', 'on', state({}), 'chat', true],
    ['the standard plan has reports', 'on', state({ plan_code: 'standard' }), 'reports', false],
    ['the standard plan lacks mcp', 'on', state({ plan_code: 'standard' }), 'mcp', true],
    ['without a seat nothing is locked', 'on', state({ has_seat: false }), 'chat', false],
    ['an unknown plan locks nothing', 'on', state({ plan_code: 'gone' }), 'chat', false],
    ['subscriptions off', 'off', state({}), 'chat', false],
  ];
  for (const [name, system, s, feature, needed] of paywall) {
    it(`paywall: ${name}`, () => expect(paywallNeeded(system, s, PLANS, feature as never)).toBe(needed));
  }

  it('names the public plans with the feature, cheapest first', () => {
    expect(plansWithFeature(PLANS, 'chat')).toBe('Стандарт · Про');
    expect(plansWithFeature(PLANS, 'mcp')).toBe('Про');
    expect(plansWithFeature(PLANS, 'nothing')).toBe('');
    expect(plansWithFeature(null, 'chat')).toBe('');
  });
});

describe('the cooldown', () => {
  const applies: Array<[string, string, SubscriptionState | null | undefined, boolean]> = [
    ['state not loaded', 'on', undefined, true],
    ['no subscription', 'on', NONE, true],
    ['the free plan', 'on', state({}), true],
    ['a paid plan without seat', 'on', state({ plan_code: 'standard', has_seat: false }), true],
    ['a paid plan with a seat', 'on', state({ plan_code: 'standard', has_seat: true }), false],
    ['subscriptions off', 'off', NONE, false],
  ];
  for (const [name, system, s, expected] of applies) it(`applies: ${name}`, () => expect(cooldownApplies(system, s)).toBe(expected));

  const times: Array<[number | null, number, string]> = [
    [600_000, 0, '10:00'],
    [600_000, 1, '10:00'],
    [600_000, 1_000, '9:59'],
    [600_000, 599_001, '0:01'],
    [600_000, 600_000, '0:00'],
    [600_000, 700_000, '0:00'],
    [null, 5, '0:00'],
  ];
  for (const [until, now, text] of times) {
    it(`counts ${text} at ${now}`, () => expect(countdownText(remainingMs(until, now))).toBe(text));
  }

  it('takes the cheapest public priced plan', () => {
    expect(cheapestPaidPlan(PLANS)?.code).toBe('standard');
    expect(cheapestPaidPlan([FREE, CUSTOM])).toBeNull();
    expect(cheapestPaidPlan([])).toBeNull();
  });

  const perks: Array<[string, Plan | null, unknown]> = [
    [
      'whole hours and kept days',
      STANDARD,
      [{ key: 'perk_hours', count: 4 }, { key: 'perk_no_pause' }, { key: 'perk_history_days', count: 90 }, { key: 'perk_ai' }],
    ],
    [
      'minutes that are not whole hours',
      { ...STANDARD, entitlements: { max_recording_minutes: 90, retention_days: 0 } },
      [{ key: 'perk_minutes', count: 90 }, { key: 'perk_no_pause' }, { key: 'perk_history_all' }, { key: 'perk_ai' }],
    ],
    ['no limits', PRO, [{ key: 'perk_unlimited' }, { key: 'perk_no_pause' }, { key: 'perk_history_all' }, { key: 'perk_ai' }]],
    ['no plan', null, [{ key: 'perk_long' }, { key: 'perk_no_pause' }, { key: 'perk_history' }, { key: 'perk_ai' }]],
  ];
  for (const [name, plan, expected] of perks) it(`perks: ${name}`, () => expect(perksOf(plan)).toEqual(expected));
});

describe('the profile block', () => {
  it('offers the upgrade on a free plan only while a paid one exists', () => {
    expect(offersUpgrade('on', state({}), PLANS)).toBe(true);
    expect(offersUpgrade('on', state({}), [FREE, CUSTOM])).toBe(false);
    expect(offersUpgrade('on', state({ plan_code: 'standard' }), PLANS)).toBe(false);
    expect(offersUpgrade('on', NONE, PLANS)).toBe(false);
    expect(offersUpgrade('off', state({}), PLANS)).toBe(false);
  });

  it('shows a monthly price only for a priced public plan not under a contract', () => {
    expect(monthlyPrice(STANDARD, false)).toBe(990);
    expect(monthlyPrice(STANDARD, true)).toBeNull();
    expect(monthlyPrice(CUSTOM, false)).toBeNull();
    expect(monthlyPrice(FREE, false)).toBeNull();
    expect(monthlyPrice(null, false)).toBeNull();
  });

  const quotas: Array<[string, Parameters<typeof quotaLine>[0], unknown]> = [
    ['remaining given', { limit_minutes: 600, remaining_minutes: 300, used_minutes: 999 }, { remaining: 300, limit: 600, over: false, percent: 50, warn: false }],
    ['from the used minutes', { limit_minutes: 600, used_minutes: 560 }, { remaining: 40, limit: 600, over: false, percent: 7, warn: true }],
    ['exactly a tenth left is no warning', { limit_minutes: 600, remaining_minutes: 60 }, { remaining: 60, limit: 600, over: false, percent: 10, warn: false }],
    ['overused stays at 0', { limit_minutes: 600, used_minutes: 700 }, { remaining: 0, limit: 600, over: false, percent: 0, warn: true }],
    ['bought minutes on top', { limit_minutes: 600, remaining_minutes: 900 }, { remaining: 900, limit: 600, over: true, percent: 100, warn: false }],
    ['a zero limit', { limit_minutes: 0, remaining_minutes: 0 }, { remaining: 0, limit: 0, over: false, percent: 0, warn: true }],
    ['no limit', { remaining_minutes: 10 }, null],
    ['no quota', null, null],
  ];
  for (const [name, quota, line] of quotas) it(`uploads: ${name}`, () => expect(quotaLine(quota)).toEqual(line));
});

describe('the access dialog', () => {
  it('reads the plan and its retention', () => {
    expect(retentionOf(state({ plan_code: 'standard' }), PLANS)).toEqual({ plan: 'Стандарт', days: 90 });
    expect(retentionOf(state({ plan_code: 'pro' }), PLANS)).toEqual({ plan: 'Про', days: null });
    expect(retentionOf(state({ plan_code: 'x', plan: { code: 'x', name: 'Свой', entitlements: { retention_days: 7 } } }), [])).toEqual({
      plan: 'Свой',
      days: 7,
    });
    expect(retentionOf(NONE, PLANS)).toEqual({ plan: null, days: null });
  });
});

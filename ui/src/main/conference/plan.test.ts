import { describe, expect, it } from 'vitest';
import { type PlanLike, type SubscriptionStateLike, featureLocked, lacks, planView, reportsBadge } from './plan';

const PLANS: PlanLike[] = [
  { code: 'free', name: 'Бесплатный', entitlements: { features: [], max_reports_per_conference: 1 } },
  { code: 'pro', name: 'Про', entitlements: { features: ['reports', 'chat'] } },
  { code: 'custom_acme', name: 'Договор', entitlements: { features: ['reports', 'chat'], max_reports_per_conference: null } },
];
const on = (code: string): SubscriptionStateLike => ({ subscription: { plan_code: code } });

describe('planView', () => {
  it.each<[string, SubscriptionStateLike | null, PlanLike[] | null, { name: string; custom: boolean; features: string[] | null; maxReports: number | null }]>([
    ['a listed plan with its limit', on('free'), PLANS, { name: 'Бесплатный', custom: false, features: [], maxReports: 1 }],
    ['a plan without a report limit has 3', on('pro'), PLANS, { name: 'Про', custom: false, features: ['reports', 'chat'], maxReports: 3 }],
    ['a custom plan, unlimited reports', on('custom_acme'), PLANS, { name: 'Договор', custom: true, features: ['reports', 'chat'], maxReports: null }],
    ['a plan missing from the list: its code, nothing known', on('gone'), PLANS, { name: 'gone', custom: false, features: null, maxReports: null }],
    ['the plan carried by the subscription', { subscription: { plan_code: 'x', plan: { name: 'Икс', is_custom: true } } }, null, { name: 'Икс', custom: true, features: null, maxReports: null }],
    ['no subscription', null, PLANS, { name: '', custom: false, features: null, maxReports: null }],
  ])('%s', (_name, state, plans, want) => {
    expect(planView(state, plans)).toEqual(want);
  });

  it('locks a feature only when the plan is known to lack it', () => {
    expect(lacks(planView(on('free'), PLANS), 'chat')).toBe(true);
    expect(lacks(planView(on('pro'), PLANS), 'chat')).toBe(false);
    expect(lacks(planView(null, null), 'chat')).toBe(false);
  });

  it.each<[string, string, boolean]>([
    ['on', 'free', true],
    ['on', 'pro', false],
    ['unknown', 'free', false],
    ['off', 'free', false],
  ])('with the subscription system %s the plan %s locks the chat: %s', (system, code, want) => {
    expect(featureLocked(system, planView(on(code), PLANS), 'chat')).toBe(want);
  });

  it.each([
    [2, 3, '2/3'],
    [0, null, '0'],
  ])('badge of %s reports with maximum %s is %s', (count, max, want) => expect(reportsBadge(count, max)).toBe(want));
});

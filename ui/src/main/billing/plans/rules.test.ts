import { describe, expect, it } from 'vitest';
import { createI18n } from '../../../shared/i18n';
import type { Billing, Plan, Subscription, SubscriptionState } from '../data';
import {
  cardButton,
  cardExpiry,
  catalogueRows,
  clampSeats,
  failureKey,
  featureLine,
  formatDate,
  formatMoney,
  headButtons,
  isLimited,
  isReceiptEmail,
  lengthSpan,
  maxSeats,
  methodIcon,
  nextChargeAmount,
  paymentMethodState,
  paymentMethodTitle,
  paymentStatus,
  priorityLevel,
  remainingMinutes,
  retentionSpan,
  scheduledChange,
  subscriptionKind,
  usageOf,
  validUntil,
} from './rules';

const plan = (code: string, price: number | null, e: Plan['entitlements'] = {}, over: Partial<Plan> = {}): Plan => ({
  code,
  name: code,
  price_rub: price,
  is_public: true,
  entitlements: e,
  ...over,
});
const sub = (over: Partial<Subscription> = {}): Subscription => ({ plan_code: 'standard', status: 'active', seats: 1, ...over });
const billing = (over: Partial<Billing> = {}): Billing => ({ status: 'active', plan_code: 'standard', plan_name: 'Standard', amount: '990', currency: 'RUB', ...over });
const NBSP = '\u00a0';

describe('catalogue rows', () => {
  const rows: Array<{ name: string; plans: Plan[]; expected: string[] }> = [
    {
      name: 'no length limit, no chat, API exactly with unlimited MCP, one priority',
      plans: [plan('free', 0, { features: [] }), plan('pro', 10, { features: ['reports', 'mcp', 'api'] })],
      expected: ['retention', 'reports', 'api_mcp'],
    },
    {
      name: 'a length limit and chat on one plan',
      plans: [plan('free', 0, { max_recording_minutes: 30 }), plan('standard', 990, { features: ['chat'] })],
      expected: ['retention', 'length', 'reports', 'chat', 'api_mcp'],
    },
    {
      name: 'MCP without API splits the row',
      plans: [plan('a', 1, { features: ['mcp'] }), plan('b', 2, { features: ['mcp', 'api'] })],
      expected: ['retention', 'reports', 'mcp', 'api'],
    },
    {
      name: 'limited MCP calls split the row',
      plans: [plan('a', 1, { features: ['mcp', 'api'], mcp_tool_calls_per_period: 100 })],
      expected: ['retention', 'reports', 'mcp', 'api'],
    },
    {
      name: 'a limit on a plan without MCP does not split',
      plans: [plan('a', 1, { features: [], mcp_tool_calls_per_period: 100 })],
      expected: ['retention', 'reports', 'api_mcp'],
    },
    {
      name: 'two priorities (a missing one counts as 1)',
      plans: [plan('a', 0, {}), plan('b', 1, { queue_priority: 2 })],
      expected: ['retention', 'reports', 'api_mcp', 'priority'],
    },
    {
      name: 'one priority given two ways shows no row',
      plans: [plan('a', 0, {}), plan('b', 1, { queue_priority: 1 })],
      expected: ['retention', 'reports', 'api_mcp'],
    },
  ];
  for (const row of rows) it(row.name, () => expect(catalogueRows(row.plans)).toEqual(row.expected));
});

describe('priority levels', () => {
  const rows: Array<{ name: string; priorities: Array<number | null>; expected: string[] }> = [
    { name: 'two values: low and high, never highest', priorities: [1, 2], expected: ['low', 'high'] },
    { name: 'three values', priorities: [3, 1, 2], expected: ['highest', 'low', 'high'] },
    { name: 'four values with a repeat', priorities: [1, 2, 3, 5, 5], expected: ['low', 'high', 'high', 'highest', 'highest'] },
    { name: 'missing is 1', priorities: [null, 1, 2], expected: ['low', 'low', 'high'] },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const plans = row.priorities.map((p, i) => plan(`p${i}`, i, { queue_priority: p }));
      expect(plans.map((p) => priorityLevel(plans, p))).toEqual(row.expected);
    });
  }
});

describe('limited marks', () => {
  const reports = (limits: Array<number | null | undefined>, features = ['reports']) =>
    limits.map((l, i) => plan(`p${i}`, i, { features, max_reports_per_conference: l }));
  const chat = (limits: Array<number | null>, has: boolean[] = limits.map(() => true)) =>
    limits.map((l, i) => plan(`c${i}`, i, { features: has[i] ? ['chat'] : [], chat_questions_per_period: l }));
  const rows: Array<{ name: string; plans: Plan[]; feature: 'reports' | 'chat' | 'mcp'; expected: boolean[] }> = [
    { name: 'reports 3, 10, 10: the 3 is limited', plans: reports([3, 10, 10]), feature: 'reports', expected: [true, false, false] },
    { name: 'reports 3 and 3: none', plans: reports([3, 3]), feature: 'reports', expected: [false, false] },
    { name: 'a missing report limit is 3', plans: reports([undefined, 10]), feature: 'reports', expected: [true, false] },
    { name: 'chat 50 and unlimited: the 50 is limited', plans: chat([50, null]), feature: 'chat', expected: [true, false] },
    {
      name: 'a plan without the feature does not count',
      plans: chat([50, 200], [true, false]),
      feature: 'chat',
      expected: [false, false],
    },
  ];
  for (const row of rows) {
    it(row.name, () => expect(row.plans.map((p) => isLimited(row.plans, p, row.feature))).toEqual(row.expected));
  }
});

describe('retention and length spans', () => {
  const rows: Array<{ name: string; got: ReturnType<typeof retentionSpan>; expected: unknown }> = [
    { name: '14 days are 2 weeks', got: retentionSpan(14), expected: { kind: 'weeks', count: 2 } },
    { name: '30 days stay days', got: retentionSpan(30), expected: { kind: 'days', count: 30 } },
    { name: 'no retention is the whole history', got: retentionSpan(null), expected: { kind: 'none' } },
    { name: '90 minutes stay minutes', got: lengthSpan(90), expected: { kind: 'minutes', count: 90 } },
    { name: '120 minutes are 2 hours', got: lengthSpan(120), expected: { kind: 'hours', count: 2 } },
    { name: '30 minutes stay minutes', got: lengthSpan(30), expected: { kind: 'minutes', count: 30 } },
    { name: 'no maximum', got: lengthSpan(undefined), expected: { kind: 'none' } },
  ];
  for (const row of rows) it(row.name, () => expect(row.got).toEqual(row.expected));
});

describe('feature lines', () => {
  const plans = [
    plan('free', 0, { features: [], max_recording_minutes: 30, retention_days: 30 }),
    plan('standard', 990, { features: ['reports', 'chat'], max_recording_minutes: 240, retention_days: 90, chat_questions_per_period: 50 }),
    plan('pro', 2490, { features: ['reports', 'chat', 'mcp', 'api'], max_reports_per_conference: 10 }),
  ];
  const [free, standard, pro] = plans;
  const rows: Array<{ name: string; plan: Plan; row: Parameters<typeof featureLine>[2]; expected: Partial<ReturnType<typeof featureLine>> }> = [
    { name: 'a free plan’s included line is subdued', plan: free, row: 'retention', expected: { mark: 'check', text: 'history_days', count: 30, subdued: true } },
    { name: 'a free plan’s missing feature is a plain minus', plan: free, row: 'reports', expected: { mark: 'minus', text: 'reports_none', subdued: false } },
    { name: 'length in hours', plan: standard, row: 'length', expected: { mark: 'check', text: 'length_hours', count: 4, subdued: false } },
    { name: 'no length limit leaves an empty line', plan: pro, row: 'length', expected: { mark: 'empty', text: null, subdued: false } },
    { name: 'the smallest report limit is subdued', plan: standard, row: 'reports', expected: { text: 'reports', count: 3, subdued: true } },
    { name: 'the larger report limit is not', plan: pro, row: 'reports', expected: { text: 'reports', count: 10, subdued: false } },
    { name: 'limited chat', plan: standard, row: 'chat', expected: { text: 'chat', count: 50, subdued: true } },
    { name: 'unlimited chat', plan: pro, row: 'chat', expected: { text: 'chat_unlimited', subdued: false } },
    { name: 'API and MCP checked by API', plan: pro, row: 'api_mcp', expected: { mark: 'check' } },
    { name: 'whole history', plan: pro, row: 'retention', expected: { text: 'history_all' } },
    { name: 'low priority is a minus', plan: free, row: 'priority', expected: { mark: 'minus', text: 'priority_low' } },
  ];
  for (const row of rows) it(row.name, () => expect(featureLine(plans, row.plan, row.row)).toMatchObject(row.expected));
});

describe('the card’s button', () => {
  const free = plan('free', 0);
  const standard = plan('standard', 990);
  const pro = plan('pro', 2490);
  const rows: Array<{ name: string; target: Plan; sub: Subscription | null; current: Plan | null; expected: string }> = [
    { name: 'no subscription: free is bought', target: free, sub: null, current: null, expected: 'buy' },
    { name: 'no subscription: paid is bought', target: pro, sub: null, current: null, expected: 'buy' },
    { name: 'the current plan', target: standard, sub: sub(), current: standard, expected: 'current' },
    { name: 'from paid to free', target: free, sub: sub(), current: standard, expected: 'to_free' },
    { name: 'from paid to paid', target: pro, sub: sub(), current: standard, expected: 'change' },
    { name: 'from free to paid', target: pro, sub: sub({ plan_code: 'free' }), current: free, expected: 'buy' },
    { name: 'granted: free has no button', target: free, sub: sub({ granted: true }), current: standard, expected: 'none' },
    { name: 'granted: paid is bought', target: pro, sub: sub({ granted: true }), current: standard, expected: 'buy' },
    { name: 'unlisted current plan coded free', target: pro, sub: sub({ plan_code: 'free' }), current: null, expected: 'buy' },
  ];
  for (const row of rows) it(row.name, () => expect(cardButton(row.target, row.sub, row.current)).toBe(row.expected));
});

describe('subscription facts', () => {
  const custom = plan('acme', 0, {}, { is_public: false });
  const standard = plan('standard', 990);
  it('kinds and validity', () => {
    const rows: Array<[Subscription, Plan, string, string | null]> = [
      [sub({ granted: true, granted_until: '2026-09-01', period_end: '2026-04-01' }), custom, 'custom', '2026-09-01'],
      [sub({ period_end: '2026-04-01' }), custom, 'custom', '2026-04-01'],
      [sub({ granted: true, granted_until: '2026-09-01' }), standard, 'granted', '2026-09-01'],
      [sub({ granted: true, period_end: '2026-04-01' }), standard, 'granted', null],
      [sub({ granted_until: '2026-09-01' }), standard, 'billing', null],
    ];
    for (const [s, p, kind, until] of rows) {
      const k = subscriptionKind(s, p);
      expect([k, validUntil(s, k)]).toEqual([kind, until]);
    }
  });

  it('remaining minutes', () => {
    const rows: Array<[Parameters<typeof remainingMinutes>[0], number | null]> = [
      [{ limit_minutes: 600, remaining_minutes: 120, used_minutes: 10 }, 120],
      [{ limit_minutes: 600, used_minutes: 100 }, 500],
      [{ limit_minutes: 600, used_minutes: 700 }, 0],
      [{ limit_minutes: null, remaining_minutes: 5 }, null],
      [null, null],
    ];
    for (const [quota, expected] of rows) expect(remainingMinutes(quota)).toBe(expected);
  });

  it('usage forms', () => {
    expect(usageOf(120, 600)).toEqual({ kind: 'of', remaining: 120, limit: 600 });
    expect(usageOf(700, 600)).toEqual({ kind: 'left', remaining: 700 });
    expect(usageOf(null, 600)).toEqual({ kind: 'unlimited' });
  });

  it('head buttons', () => {
    const rows: Array<[Subscription, Plan | null, boolean, string]> = [
      [sub({ plan_code: 'free' }), plan('free', 0), true, 'upgrade'],
      [sub({ status: 'expired', cancelled: true }), standard, true, 'upgrade'],
      [sub({ status: 'expired' }), standard, false, 'manage'],
      [sub({ cancelled: true }), standard, true, 'resume'],
      [sub(), standard, true, 'manage'],
    ];
    for (const [s, p, catalogue, expected] of rows) expect(headButtons(s, p, subscriptionKind(s, p), catalogue)).toBe(expected);
    expect(headButtons(sub({ granted: true }), standard, 'granted', true)).toBe('none');
  });
});

describe('payment method', () => {
  const state = (over: Partial<SubscriptionState>): SubscriptionState => ({ subscription: sub(), billing: billing(), seats_summary: null, ...over });
  it('states', () => {
    const rows: Array<[SubscriptionState, string]> = [
      [state({ subscription: sub({ plan_code: 'free' }), billing: null }), 'none'],
      [state({ billing: null }), 'unavailable'],
      [state({ billing: billing({ last_attach_error: 'method_not_saveable', payment_method: { type: 'sbp' } }) }), 'not_saveable'],
      [state({ billing: billing({ payment_method: { type: 'bank_card' } }) }), 'method'],
      [state({ billing: billing({ payment_method: null }) }), 'no_method'],
    ];
    for (const [s, expected] of rows) expect(paymentMethodState(s)).toBe(expected);
  });

  it('titles, expiry and icons', () => {
    const rows: Array<[Parameters<typeof paymentMethodTitle>[0], string, string | null, string]> = [
      [{ type: 'bank_card', title: 'Моя карта', card: { last4: '4242', card_type: 'Visa' } }, 'Моя карта', null, 'card'],
      [{ type: 'bank_card', card: { last4: '4242', card_type: 'Visa', expiry_month: '04', expiry_year: '2031' } }, 'Visa •• 4242', '04/31', 'card'],
      [{ card: { last4: '4242', expiry_month: '12' } }, '•• 4242', null, 'card'],
      [{ type: 'sberbank' }, 'sberbank', null, 'bank'],
      [{ type: 'sbp' }, 'sbp', null, 'transfer'],
      [{ type: 'yoo_money' }, 'yoo_money', null, 'wallet'],
      [{ type: 'qiwi' }, 'qiwi', null, 'wallet'],
    ];
    for (const [method, title, expiry, icon] of rows) {
      expect([paymentMethodTitle(method), cardExpiry(method?.card), methodIcon(method)]).toEqual([title, expiry, icon]);
    }
  });
});

describe('next charge and scheduled change', () => {
  it('next charge amount', () => {
    const rows: Array<[Billing, number, string | null]> = [
      [billing({ next_charge_amount: '1980' }), 2, '1980'],
      [billing(), 1, '990'],
      [billing(), 2, null],
      [billing({ pending_plan_code: 'pro' }), 1, null],
    ];
    for (const [b, seats, expected] of rows) expect(nextChargeAmount(b, seats)).toBe(expected);
  });

  it('scheduled change', () => {
    const at = '2026-04-05T00:00:00Z';
    const rows: Array<[Subscription, Billing, unknown]> = [
      [sub({ seats: 3 }), billing({ next_charge_at: at, pending_plan_code: 'free' }), { date: at, planCode: 'free', seats: null }],
      [sub({ seats: 3, pending_seats: 2 }), billing({ next_charge_at: at }), { date: at, planCode: null, seats: 2 }],
      [sub({ seats: 3, pending_seats: 2 }), billing({ next_charge_at: at, pending_plan_code: 'free' }), { date: at, planCode: 'free', seats: 2 }],
      [sub({ seats: 3, pending_seats: 3 }), billing({ next_charge_at: at, pending_plan_code: 'standard' }), null],
      [sub({ pending_seats: 2 }), billing({ pending_plan_code: 'free' }), null],
    ];
    for (const [s, b, expected] of rows) expect(scheduledChange(s, b)).toEqual(expected);
  });
});

describe('seats', () => {
  const rows: Array<[unknown, number, number]> = [
    [0, 20, 1],
    [75, 20, 20],
    ['7', 20, 7],
    [2.6, 20, 3],
    ['abc', 20, 1],
    ['', 20, 1],
    [NaN, 20, 1],
    [-4, 20, 1],
    [3, 1, 1],
  ];
  for (const [value, max, expected] of rows) it(`${String(value)} within 1..${max} is ${expected}`, () => expect(clampSeats(value, max)).toBe(expected));

  it('a plan’s maximum', () => {
    const rows: Array<[number | null | undefined, number]> = [[null, 50], [undefined, 50], [20, 20], [80, 50], [0, 1]];
    for (const [value, expected] of rows) expect(maxSeats(plan('p', 1, { max_seats: value }))).toBe(expected);
  });
});

describe('receipt e-mail', () => {
  const rows: Array<[string, boolean]> = [
    ['olga@example.com', true],
    ['o.k+tag@mail.example.ru', true],
    ['имя@почта.рф', true],
    ['a-b@x-y.co', true],
    ['@example.com', false],
    ['olga@', false],
    ['olga@com', false],
    ['olga..k@example.com', false],
    ['.olga@example.com', false],
    ['olga.@example.com', false],
    ['olga@example.c', false],
    ['olga@example.c0m', false],
    ['olga@exa mple.com', false],
    ['olga@example..com', false],
    [`olga@${'a'.repeat(64)}.com`, false],
    [`olga@${'a'.repeat(63)}.com`, true],
    ['olga@host.localhost', false],
    ['olga@host.TEST', false],
    ['olga@host.onion', false],
    ['olga@1.in-addr.arpa', false],
    ['olga@host.invalid', false],
    ['olga@host.local', false],
    ['ol"ga@example.com', false],
  ];
  for (const [text, valid] of rows) it(`${text} is ${valid ? 'valid' : 'refused'}`, () => expect(isReceiptEmail(text)).toBe(valid));
});

describe('money', () => {
  const rows: Array<[string | number | null, string | null, string, string]> = [
    ['1500', 'RUB', 'ru', `1${NBSP}500 ₽`],
    ['1500', 'RUB', 'en', '1,500 ₽'],
    ['1500.5', 'RUB', 'ru', `1${NBSP}500,50 ₽`],
    [990.25, 'RUB', 'en', '990.25 ₽'],
    ['1500.00', 'RUB', 'en', '1,500 ₽'],
    ['12', 'USD', 'en', '12 USD'],
    ['n/a', 'RUB', 'ru', 'n/a ₽'],
    ['0', null, 'ru', '0 ₽'],
  ];
  for (const [amount, currency, language, expected] of rows) {
    it(`${String(amount)} ${String(currency)} (${language})`, () => expect(formatMoney(amount, currency, language)).toBe(expected));
  }
});

describe('dates', () => {
  const rows: Array<[string, 'short' | 'long' | 'full', string, string]> = [
    ['2026-04-05T00:00:00Z', 'short', 'ru', '5 апр.'],
    ['2026-04-05T23:30:00-05:00', 'long', 'ru', '5 апреля'],
    ['2026-04-05', 'full', 'ru', '5 апреля 2026'],
    ['2026-04-05', 'full', 'en', 'April 5, 2026'],
    ['soon', 'short', 'ru', 'soon'],
  ];
  for (const [text, form, language, expected] of rows) it(`${text} ${form} ${language}`, () => expect(formatDate(text, language, form)).toBe(expected));
});

describe('payment history texts', () => {
  it('failure reasons, kinds and statuses', () => {
    expect(['insufficient_funds', '3d_secure_failed', 'something_new', 'other'].map(failureKey)).toEqual([
      'insufficient_funds',
      '3d_secure_failed',
      'other',
      'other',
    ]);
    expect(['succeeded', 'canceled', 'pending', 'waiting_for_capture', ''].map(paymentStatus)).toEqual([
      'succeeded',
      'canceled',
      'pending',
      'other',
      'other',
    ]);
  });
});

describe('every catalogue line has its text', () => {
  const plans = [
    plan('free', 0, { features: [], max_recording_minutes: 90, retention_days: 14 }),
    plan('standard', 990, { features: ['reports', 'chat', 'mcp'], max_recording_minutes: 120, retention_days: 31, chat_questions_per_period: 21, mcp_tool_calls_per_period: 2, queue_priority: 2 }),
    plan('pro', 2490, { features: ['reports', 'chat', 'mcp', 'api'], max_reports_per_conference: 1, queue_priority: 3 }),
  ];
  for (const language of ['ru', 'en'] as const) {
    it(language, () => {
      const tr = createI18n(language);
      for (const p of plans) {
        for (const row of catalogueRows(plans)) {
          const line = featureLine(plans, p, row);
          if (line.text === null) continue;
          const text = tr.t(`plans.line.${line.text}`, { ns: 'subscription', count: line.count, n: String(line.count) });
          expect(text, `${p.code} ${row}`).not.toContain('plans.line');
          if (line.count !== undefined) expect(text).toContain(String(line.count));
        }
      }
    });
  }
  it('Russian plural forms', () => {
    const tr = createI18n('ru');
    const t = (key: string, count: number) => tr.t(key, { ns: 'subscription', count, n: String(count) });
    expect([1, 2, 5, 21].map((c) => t('plans.line.history_weeks', c))).toEqual([
      'История — 1 неделя',
      'История — 2 недели',
      'История — 5 недель',
      'История — 21 неделя',
    ]);
    expect([1, 3, 10].map((c) => t('plans.line.reports', c))).toEqual(['1 отчёт на запись', '3 отчёта на запись', '10 отчётов на запись']);
    expect([1, 2, 4].map((c) => t('plans.line.length_hours', c))).toEqual([
      'Длительность записи — до 1 часа',
      'Длительность записи — до 2 часов',
      'Длительность записи — до 4 часов',
    ]);
  });
});

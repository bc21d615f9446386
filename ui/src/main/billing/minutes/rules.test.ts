import { describe, expect, it } from 'vitest';
import {
  TIERS,
  TOPUP_ABANDON_MS,
  canPay,
  cartMatches,
  nextTierHint,
  parseAmount,
  paymentFailure,
  prefillAmount,
  promoLine,
  readCart,
  stepDown,
  stepUp,
  strongParts,
  summaryOf,
  tierChoice,
  tierIndexOf,
  tierRange,
  topupProgress,
} from './rules';

describe('amount', () => {
  const steps: Array<[number, number, number]> = [
    // amount, after "Меньше", after "Больше"
    [1, 1, 11],
    [5, 4, 15],
    [10, 9, 20],
    [11, 1, 21],
    [99, 89, 109],
    [100, 90, 200],
    [101, 1, 201],
    [999, 899, 1099],
    [1000, 900, 2000],
    [1001, 1, 2001],
    [1500, 500, 2500],
    [99_500, 98_500, 99_999],
    [99_999, 98_999, 99_999],
  ];
  for (const [amount, down, up] of steps) {
    it(`steps from ${amount}`, () => expect([stepDown(amount), stepUp(amount)]).toEqual([down, up]));
  }

  const typed: Array<[string, number | null]> = [
    ['300', 300],
    [' 1 000 ', 1000],
    ['0', 1],
    ['100000', 99_999],
    ['', null],
    ['12a', null],
    ['-5', null],
    ['2.5', null],
  ];
  for (const [text, expected] of typed) it(`reads "${text}"`, () => expect(parseAmount(text)).toBe(expected));

  const prefills: Array<[number, number]> = [
    [1, 1],
    [0, 1],
    [60, 1],
    [61, 2],
    [3_600, 60],
    [1e9, 99_999],
  ];
  for (const [seconds, minutes] of prefills) {
    it(`prefills ${seconds} s as ${minutes} min`, () => expect(prefillAmount(seconds)).toBe(minutes));
  }
});

describe('tiers', () => {
  const bounds: Array<[number, number]> = [
    [1, 10],
    [99, 10],
    [100, 9],
    [299, 9],
    [300, 8],
    [999, 8],
    [1000, 7],
    [4999, 7],
    [5000, 6],
    [99_999, 6],
  ];
  for (const [amount, price] of bounds) {
    it(`${amount} min costs ${price} a minute`, () => expect(TIERS[tierIndexOf(amount)].price).toBe(price));
  }

  it('choosing a tier sets the popular 300, the best 5000, else its minimum', () => {
    expect(TIERS.map(tierChoice)).toEqual([1, 100, 300, 1000, 5000]);
  });

  it('writes ranges in thousands from 1000 on and leaves the last one open', () => {
    expect(TIERS.map(tierRange)).toEqual([
      { from: { plain: 1 }, to: { plain: 99 } },
      { from: { plain: 100 }, to: { plain: 299 } },
      { from: { plain: 300 }, to: { plain: 999 } },
      { from: { thousands: 1 }, to: { thousands: 4 } },
      { from: { thousands: 5 }, to: null },
    ]);
  });

  const hints: Array<[number, ReturnType<typeof nextTierHint>]> = [
    [95, { minutes: 100, price: 9, savings: 50, bonus: 5 }],
    [91, { minutes: 100, price: 9, savings: 10, bonus: 9 }],
    // 100 × 9 = 900 is not below 90 × 10.
    [90, null],
    // 300 × 8 = 2400 is not below 250 × 9 = 2250.
    [250, null],
    [290, { minutes: 300, price: 8, savings: 210, bonus: 10 }],
    [900, { minutes: 1000, price: 7, savings: 200, bonus: 100 }],
    [4500, { minutes: 5000, price: 6, savings: 1500, bonus: 500 }],
    [100, null],
    [6000, null],
  ];
  for (const [amount, hint] of hints) it(`hint at ${amount} min`, () => expect(nextTierHint(amount)).toEqual(hint));

  const summaries: Array<[number, ReturnType<typeof summaryOf>]> = [
    [50, { base: 500, volume: 0, price: 10 }],
    [250, { base: 2500, volume: 250, price: 9 }],
    [300, { base: 3000, volume: 600, price: 8 }],
    [5000, { base: 50_000, volume: 20_000, price: 6 }],
  ];
  for (const [amount, summary] of summaries) it(`summary of ${amount} min`, () => expect(summaryOf(amount)).toEqual(summary));
});

describe('cart', () => {
  const replies: Array<{ name: string; reply: unknown; cart: ReturnType<typeof readCart> }> = [
    {
      name: 'nested',
      reply: { cart: { minutes_count: 330, bonus_minutes_count: 30, price: { total: 2160, discount: 240 } }, promo: { promo_code: 'BONUS10', status: 1 } },
      cart: { minutes: 330, bonus: 30, promoCode: 'BONUS10', promoStatus: 1, discount: 240, total: 2160 },
    },
    {
      name: 'flat',
      reply: { minutes: 300, bonus_minutes: 0, promo_code: '', promo_status: 0, base_amount: 2400, discount_amount: 0, total: 2400 },
      cart: { minutes: 300, bonus: 0, promoCode: '', promoStatus: 0, discount: 0, total: 2400 },
    },
    {
      name: 'amounts as decimal texts, no promo part',
      reply: { cart: { minutes_count: '100', price: { total: '900.00' } }, promo: null },
      cart: { minutes: 100, bonus: 0, promoCode: '', promoStatus: null, discount: 0, total: 900 },
    },
    { name: 'no total', reply: { cart: { minutes_count: 100 } }, cart: null },
    { name: 'a total that is not a number', reply: { minutes: 100, total: 'free' }, cart: null },
    { name: 'not an object', reply: [300, 2400], cart: null },
  ];
  for (const row of replies) it(`reads a ${row.name} reply`, () => expect(readCart(row.reply)).toEqual(row.cart));

  const cart = (over: Partial<NonNullable<ReturnType<typeof readCart>>> = {}) => ({
    minutes: 330,
    bonus: 30,
    promoCode: 'BONUS10',
    promoStatus: 1,
    discount: 240,
    total: 2160,
    ...over,
  });
  const matching: Array<[string, boolean, ReturnType<typeof cart> | null, number | null, string]> = [
    ['same amount without the bonus and same code', true, cart(), 300, ' BONUS10 '],
    ['the amount counted with its bonus', false, cart(), 330, 'BONUS10'],
    ['another code typed', false, cart(), 300, 'BONUS1'],
    ['the code removed', false, cart(), 300, ''],
    ['no amount typed', false, cart(), null, 'BONUS10'],
    ['no cart yet', false, null, 300, 'BONUS10'],
  ];
  for (const [name, expected, c, amount, promo] of matching) {
    it(`matches the form: ${name}`, () => expect(cartMatches(c, amount, promo)).toBe(expected));
  }

  const lines: Array<[string, string, ReturnType<typeof cart> | null, boolean, boolean, string]> = [
    ['no code', '', cart(), true, false, 'none'],
    ['applied', 'BONUS10', cart(), true, false, 'applied'],
    ['not found', 'X', cart({ promoStatus: 2 }), true, false, 'not_found'],
    ['not for this amount', 'X', cart({ promoStatus: 0 }), true, false, 'not_applicable'],
    ['not checked by the service', 'X', cart({ promoStatus: 3 }), true, false, 'check_failed'],
    ['no status in the reply', 'X', cart({ promoStatus: null }), true, false, 'check_failed'],
    ['cart of an older form', 'X', cart(), false, false, 'checking'],
    ['cart failed', 'X', null, false, true, 'check_failed'],
  ];
  for (const [name, promo, c, matches, failed, expected] of lines) {
    it(`promo line: ${name}`, () => expect(promoLine(promo, c, matches, failed)).toBe(expected));
  }

  const payable: Array<[string, ReturnType<typeof cart> | null, boolean, boolean, boolean]> = [
    ['matching cart with a total', cart(), true, false, true],
    ['older cart', cart(), false, false, false],
    ['failed cart', cart(), true, true, false],
    ['nothing to pay', cart({ total: 0 }), true, false, false],
    ['no cart', null, true, false, false],
  ];
  for (const [name, c, matches, failed, expected] of payable) {
    it(`pay button: ${name}`, () => expect(canPay(c, matches, failed)).toBe(expected));
  }
});

describe('payment failures', () => {
  const http = (status: string) => ({ kind: 'Api', code: 'api.http_error', params: { status }, message: '' });
  const rows: Array<[string, unknown, string]> = [
    ['422', http('422'), 'data'],
    ['500', http('500'), 'unavailable'],
    ['503', http('503'), 'unavailable'],
    ['400', http('400'), 'connection'],
    ['no status', { code: 'api.http_error', params: {} }, 'connection'],
    ['a network failure', { kind: 'Network', code: 'network.no_connection', params: {} }, 'connection'],
    ['not an error object', 'boom', 'connection'],
  ];
  for (const [name, error, expected] of rows) it(name, () => expect(paymentFailure(error)).toBe(expected));
});

describe('waiting for a top-up', () => {
  const start = 1_000_000;
  const rows: Array<[string, number | null, number, ReturnType<typeof topupProgress>]> = [
    ['the balance did not change', 600, start + 60_000, { kind: 'waiting' }],
    ['the balance fell', 540, start + 60_000, { kind: 'waiting' }],
    ['no reading yet', null, start, { kind: 'waiting' }],
    ['300 minutes came', 600 + 18_000, start + 5_000, { kind: 'completed', addedMinutes: 300, balanceSeconds: 18_600 }],
    ['a part of a minute rounds', 600 + 90, start, { kind: 'completed', addedMinutes: 2, balanceSeconds: 690 }],
    ['growth wins over the time-out', 700, start + TOPUP_ABANDON_MS + 1, { kind: 'completed', addedMinutes: 2, balanceSeconds: 700 }],
    ['15 minutes passed', 600, start + TOPUP_ABANDON_MS, { kind: 'abandoned' }],
    ['just before 15 minutes', 600, start + TOPUP_ABANDON_MS - 1, { kind: 'waiting' }],
  ];
  for (const [name, current, now, expected] of rows) {
    it(name, () => expect(topupProgress(600, current, start, now)).toEqual(expected));
  }
});

describe('strong parts', () => {
  const rows: Array<[string, Array<{ strong: boolean; text: string }>]> = [
    ['plain', [{ strong: false, text: 'plain' }]],
    [
      'Возьмите <strong>100 мин</strong> по <strong>9 ₽/мин</strong>',
      [
        { strong: false, text: 'Возьмите ' },
        { strong: true, text: '100 мин' },
        { strong: false, text: ' по ' },
        { strong: true, text: '9 ₽/мин' },
      ],
    ],
    ['<b>x</b>', [{ strong: false, text: '<b>x</b>' }]],
  ];
  for (const [text, parts] of rows) it(text, () => expect(strongParts(text)).toEqual(parts));
});

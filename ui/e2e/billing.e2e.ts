// The billing view against the fake bridge: its sections, the top-up of minutes (amount, tiers,
// cart, promo code, payment and the wait for the balance), on the fake clock.
import { describe, expect, it } from 'vitest';
import { type OpenPage, type Script, args, fail, ok, start } from './recordingPages';
import { wait } from './harness';

const PAY_URL = 'https://pay.mirekoda.ru/pay/42';
const orgs = (balanceSeconds: number) => [
  { guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 }, balance_seconds: balanceSeconds },
  { guid: 't', name: 'Команда', type: 'team', owner: { id: 9 }, balance_seconds: 999_999 },
];
const cart = (minutes: number, total: number, promo = '', status = 0, bonus = 0, discount = 0) => ({
  cart: { minutes_count: minutes + bonus, bonus_minutes_count: bonus, price: { total, discount } },
  promo: { promo_code: promo, status },
});
const OFF = fail('Internal', 'subscription.method_unavailable');

// The page's delay before it asks for a cart.
const CART_DELAY_MS = 300;

/**
 * With the fake clock, query results and timers move only when time does: move it a little while
 * waiting. Callers move it by the page's own delays first, so how far it gets here never matters.
 */
async function until(p: OpenPage, check: () => Promise<boolean>): Promise<void> {
  await expect
    .poll(
      async () => {
        await p.page.clock.runFor(20);
        return check();
      },
      { timeout: 30_000 },
    )
    .toBe(true);
}

const flat = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
const text = (p: OpenPage, testId: string) => async () => flat(await p.page.getByTestId(testId).textContent());
const has = (p: OpenPage, testId: string) => async () => (await p.page.getByTestId(testId).count()) > 0;

async function openMinutes(script: Script): Promise<OpenPage> {
  const p = await start({ organizations_list: [ok(orgs(600))], subscription_get: [OFF], ...script }, { clock: true });
  await p.emit('open-billing-subscription');
  await until(p, has(p, 'billing-minutes'));
  return p;
}

async function typeAmount(p: OpenPage, value: string): Promise<void> {
  await p.page.getByTestId('minutes-amount').fill(value);
}

type CartReq = { req: { type: string; value: number; user_id: number; promo: string } };
const carts = async (p: OpenPage) => ((await args(p, 'payment_calculate_cart')) as CartReq[]).map((a) => a.req);

describe('billing view', () => {
  it('without subscriptions shows only the top-up, titled as such', async () => {
    const p = await openMinutes({ payment_calculate_cart: [ok(cart(300, 2400))] });
    expect(await p.page.getByRole('heading', { level: 1 }).textContent()).toBe('Пополнить баланс');
    expect(await p.page.getByTestId('billing-tab-subscription').count()).toBe(0);
    await until(p, async () => (await text(p, 'minutes-balance')()).includes('10 мин'));
    expect(await text(p, 'minutes-balance')()).toContain('Баланс дополнительных минут');
  });

  it('with subscriptions switches between the plan and the minutes', async () => {
    const sub = { subscription: { plan_code: 'free', status: 'active', has_seat: true }, billing: null, seats_summary: null };
    const p = await start(
      {
        organizations_list: [ok(orgs(600))],
        subscription_get: [ok(sub)],
        subscription_plans: [ok([])],
        payment_calculate_cart: [ok(cart(300, 2400))],
      },
      { clock: true },
    );
    await p.emit('open-billing-subscription');
    await until(p, has(p, 'billing-tab-subscription'));
    const view = p.page.getByTestId('billing-view');
    expect(await p.page.getByRole('heading', { level: 1 }).textContent()).toBe('Тарифы и оплата');
    expect(await view.getAttribute('data-section')).toBe('subscription');
    await p.page.getByTestId('billing-tab-minutes').click();
    await until(p, has(p, 'minutes-amount'));
    expect(await p.page.getByTestId('billing-tab-minutes').getAttribute('aria-selected')).toBe('true');
    await p.page.getByTestId('billing-tab-subscription').click();
    expect(await view.getAttribute('data-section')).toBe('subscription');
  });
});

describe('top-up of minutes', () => {
  it('prices the amount once it settles, offers the next tier and follows the steps', async () => {
    const p = await openMinutes({ payment_calculate_cart: [ok(cart(300, 2400))] });
    await until(p, async () => (await text(p, 'minutes-total')()) === '2 400 ₽');
    expect(await carts(p)).toEqual([{ type: 'minutes', value: 300, user_id: 7, promo: '' }]);
    expect(await text(p, 'minutes-pay')()).toBe('Оплатить 2 400 ₽');
    expect(await text(p, 'minutes-summary')()).toContain('300 мин × 10 ₽/мин3 000 ₽Скидка за объём−600 ₽');
    const pressed = p.page.locator('[data-testid="minutes-tier"][aria-pressed="true"]');
    expect(flat(await pressed.textContent())).toBe('★ Популярный8 ₽300–999');
    expect(await p.page.getByTestId('minutes-tier').evaluateAll((els) => els.map((e) => e.getAttribute('title')))).toEqual([
      '10 ₽/мин · 1–99 мин',
      '9 ₽/мин · 100–299 мин',
      '8 ₽/мин · 300–999 мин',
      '7 ₽/мин · 1К–4К мин',
      '6 ₽/мин · 5К+ мин',
    ]);

    // Typing digit by digit asks for one cart, for the amount that stayed.
    await p.answer('payment_calculate_cart', ok(cart(95, 950)));
    await typeAmount(p, '9');
    await p.page.clock.runFor(100);
    await typeAmount(p, '95');
    expect(await text(p, 'minutes-total')()).toBe('… ₽');
    expect(await p.page.getByTestId('minutes-pay').isDisabled()).toBe(true);
    await p.page.clock.runFor(CART_DELAY_MS);
    await until(p, async () => (await text(p, 'minutes-total')()) === '950 ₽');
    expect((await carts(p)).map((r) => r.value)).toEqual([300, 95]);
    expect(await text(p, 'minutes-hint')()).toBe('Возьмите 100 мин по 9 ₽/мин — на 50 ₽ дешевле + 5 мин в подарок');
    expect(await p.page.getByTestId('minutes-hint').locator('strong').allTextContents()).toEqual(['100 мин', '9 ₽/мин', '50 ₽ дешевле']);

    await p.answer('payment_calculate_cart', ok(cart(100, 900)));
    await p.page.getByTestId('minutes-hint').click();
    expect(await p.page.getByTestId('minutes-amount').inputValue()).toBe('100');
    expect(await p.page.getByTestId('minutes-hint').count()).toBe(0);

    const steps: Array<[string, string]> = [
      ['Больше', '200'],
      ['Меньше', '100'],
      ['Меньше', '90'],
    ];
    for (const [button, value] of steps) {
      await p.page.getByRole('button', { name: button }).click();
      expect(await p.page.getByTestId('minutes-amount').inputValue(), `${button} → ${value}`).toBe(value);
    }
    await p.page.getByTestId('minutes-tier').last().click();
    expect(await p.page.getByTestId('minutes-amount').inputValue()).toBe('5000');
    await typeAmount(p, '150000');
    expect(await p.page.getByTestId('minutes-amount').inputValue()).toBe('99999');
  });

  it('shows the promo code checking until the cart matches, then its status', async () => {
    const p = await openMinutes({ payment_calculate_cart: [ok(cart(300, 2400))] });
    await until(p, async () => (await text(p, 'minutes-total')()) === '2 400 ₽');
    await p.answer('payment_calculate_cart', wait);
    await p.page.getByTestId('minutes-promo').fill(' BONUS10 ');
    expect(await text(p, 'minutes-promo-state')()).toBe('Проверяем…');
    await p.page.clock.runFor(CART_DELAY_MS);
    await until(p, async () => (await p.waiting('payment_calculate_cart')) === 1);
    expect(await p.page.getByTestId('minutes-pay').isDisabled()).toBe(true);
    await p.release('payment_calculate_cart', { ok: cart(300, 2160, 'BONUS10', 1, 30, 240) });
    await until(p, async () => (await text(p, 'minutes-promo-state')()) === '✓ применён');
    expect((await carts(p)).at(-1)).toEqual({ type: 'minutes', value: 300, user_id: 7, promo: 'BONUS10' });
    const summary = await text(p, 'minutes-summary')();
    expect(summary).toContain('Скидка по промокоду−240 ₽');
    expect(summary).toContain('Бонус по промокоду+30 мин');
    expect(await text(p, 'minutes-pay')()).toBe('Оплатить 2 160 ₽');

    const states: Array<[string, unknown, string]> = [
      ['NOPE', cart(300, 2400, 'NOPE', 2), '× промокод не найден'],
      ['BIG', cart(300, 2400, 'BIG', 0), '× не подходит к этому объёму'],
      ['LATER', cart(300, 2400, 'LATER', 3), '× не удалось проверить'],
    ];
    for (const [code, reply, expected] of states) {
      await p.answer('payment_calculate_cart', ok(reply));
      await p.page.getByTestId('minutes-promo').fill(code);
      await p.page.clock.runFor(CART_DELAY_MS);
      await until(p, async () => (await text(p, 'minutes-promo-state')()) === expected);
    }
  });

  it('pays, waits for the balance to grow and shows what came', async () => {
    const p = await openMinutes({
      payment_calculate_cart: [ok(cart(300, 2400))],
      payment_create: [ok({ redirect_url: PAY_URL })],
    });
    await until(p, async () => !(await p.page.getByTestId('minutes-pay').isDisabled()));
    await p.page.getByTestId('minutes-source-world').click();
    await p.page.getByTestId('minutes-pay').click();
    await until(p, has(p, 'checkout-pending'));
    expect(await args(p, 'payment_create')).toEqual([
      {
        req: {
          user_id: 7,
          email: 'olga@example.com',
          type: 'minutes',
          value: 300,
          promo: '',
          org_guid: 'p',
          source: 'world',
          order_codes: null,
        },
      },
    ]);
    expect(await args(p, 'plugin:opener|open_url')).toEqual([{ url: PAY_URL }]);
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'payment_wait', ttlSecs: null });
    expect(await text(p, 'checkout-pending')()).toContain('Ожидаем подтверждение оплаты');

    await p.page.getByRole('button', { name: 'Открыть страницу оплаты снова' }).click();
    await until(p, async () => (await args(p, 'plugin:opener|open_url')).length === 2);

    // The workspaces are read again every 5 s; an unchanged balance keeps the wait.
    const reads = (await p.calls('organizations_list')).length;
    await p.page.clock.runFor(5_000);
    await until(p, async () => (await p.calls('organizations_list')).length > reads);
    expect(await p.page.getByTestId('checkout-pending').count()).toBe(1);

    await p.answer('organizations_list', ok(orgs(600 + 300 * 60)));
    await p.page.clock.runFor(5_000);
    await until(p, has(p, 'checkout-done'));
    expect(await text(p, 'checkout-done')()).toBe('Оплата прошла!Зачислено 300 минутНовый баланс: 310 мин');
    expect(await args(p, 'busy_end')).toContainEqual({ id: 1 });
    await p.page.clock.runFor(2_200);
    await until(p, has(p, 'minutes-amount'));
    expect(await text(p, 'minutes-balance')()).toContain('310 мин');
  });

  it('gives up after 15 minutes without a change and lets the user try again', async () => {
    const p = await openMinutes({
      payment_calculate_cart: [ok(cart(300, 2400))],
      payment_create: [ok({ redirect_url: PAY_URL })],
    });
    await until(p, async () => !(await p.page.getByTestId('minutes-pay').isDisabled()));
    await p.page.getByTestId('minutes-pay').click();
    await until(p, has(p, 'checkout-pending'));
    await p.page.clock.runFor(15 * 60_000 - 1_000);
    expect(await p.page.getByTestId('checkout-pending').count()).toBe(1);
    await p.page.clock.runFor(1_000);
    await until(p, has(p, 'checkout-abandoned'));
    expect(await text(p, 'checkout-abandoned')()).toBe(
      'Не получили подтверждение оплатыЕсли вы оплатили — деньги вернутся автоматически.Если оплата ещё в процессе — баланс обновится позже.Попробовать снова',
    );
    await p.page.getByRole('button', { name: 'Попробовать снова' }).click();
    await until(p, has(p, 'minutes-amount'));
  });

  it('names a failed payment by its error and stays on the form', async () => {
    const p = await openMinutes({
      payment_calculate_cart: [ok(cart(300, 2400))],
      payment_create: [
        fail('Api', 'api.http_error', { status: '422', body: '' }),
        fail('Api', 'api.http_error', { status: '502', body: '' }),
        fail('Network', 'network.no_connection'),
      ],
    });
    await until(p, async () => !(await p.page.getByTestId('minutes-pay').isDisabled()));
    for (const expected of ['Ошибка в данных платежа', 'Сервис оплаты временно недоступен, попробуйте позже', 'Нет связи с сервисом оплаты']) {
      await p.page.getByTestId('minutes-pay').click();
      await until(p, async () => (await text(p, 'minutes-pay-error')()) === expected);
    }
    expect(await p.page.getByTestId('checkout-pending').count()).toBe(0);
    expect(await args(p, 'plugin:opener|open_url')).toEqual([]);
  });

  it('says when the payment page does not open, and still waits', async () => {
    const p = await openMinutes({
      payment_calculate_cart: [ok(cart(300, 2400))],
      payment_create: [ok({ redirect_url: PAY_URL })],
      'plugin:opener|open_url': [fail('Internal', 'generic')],
    });
    await until(p, async () => !(await p.page.getByTestId('minutes-pay').isDisabled()));
    await p.page.getByTestId('minutes-pay').click();
    const toast = p.page.locator('[data-sonner-toast]').filter({ hasText: 'Не удалось открыть страницу оплаты' });
    await until(p, async () => (await toast.count()) === 1);
    expect(await p.page.getByTestId('checkout-pending').count()).toBe(1);
  });
});

// The subscription section against the fake bridge: the catalogue from three plans, buying with
// the order dialog, a plan change with a quote, cancelling, the payment history and a member
// who may only look.
import { describe, expect, it } from 'vitest';
import { ONBOARDED, type OpenPage, type Script, USER, fail, ok, pagesPerFile } from './harness';

const openPage = pagesPerFile();

const TEAM = { guid: 'w1', name: 'Команда', type: 'team', owner: { id: 7 }, policy: { change_organization_info: true } };
const FOREIGN = { guid: 'w1', name: 'Команда', type: 'team', owner: { id: 3 }, policy: { change_organization_info: false } };

const PLANS = [
  { code: 'free', name: 'Free', price_rub: 0, is_public: true, entitlements: { features: [], quota_minutes: 60, max_recording_minutes: 30, retention_days: 30 } },
  {
    code: 'standard',
    name: 'Standard',
    price_rub: 990,
    is_public: true,
    entitlements: {
      features: ['reports', 'chat'],
      quota_minutes: 600,
      max_recording_minutes: 240,
      retention_days: 90,
      max_reports_per_conference: 3,
      chat_questions_per_period: 50,
      max_seats: 10,
    },
  },
  {
    code: 'pro',
    name: 'Pro',
    price_rub: 2490,
    is_public: true,
    entitlements: { features: ['reports', 'chat', 'mcp', 'api'], max_reports_per_conference: 10, max_seats: 50 },
  },
];
const NONE = { subscription: null, billing: null, seats_summary: null };
/** What the page's set-up gets when it puts the user's own workspace on the free plan. */
const FREE_PERSONAL = {
  ...NONE,
  subscription: { plan_code: 'free', status: 'active', period_end: '2026-04-05T00:00:00Z', quota: { used_minutes: 0 }, cancelled: false },
};
const STANDARD = {
  subscription: {
    plan_code: 'standard',
    status: 'active',
    period_end: '2026-04-05T00:00:00Z',
    quota: { limit_minutes: 600, used_minutes: 100, remaining_minutes: 500 },
    cancelled: false,
    seats: 1,
    has_seat: true,
    chat_questions: { limit: 50, used: 8, remaining: 42 },
    granted: false,
  },
  billing: {
    status: 'active',
    plan_code: 'standard',
    plan_name: 'Standard',
    amount: '990',
    currency: 'RUB',
    next_charge_at: '2026-04-05T00:00:00Z',
    payment_method: { type: 'bank_card', card: { last4: '4242', card_type: 'Visa', expiry_month: '04', expiry_year: '2031' } },
  },
  seats_summary: { seats: 1, assigned: 1, free: 0, members_without_seat: 0 },
};
const quote = (id: string, chargeNow: string) => ({
  kind: 'upgrade',
  plan_code: 'pro',
  plan_name: 'Pro',
  currency: 'RUB',
  charge_now: chargeNow,
  charge_now_breakdown: { new_plan_amount: '2490', current_plan_amount: '990', remaining_days: 20, period_days: 31, current_seats: 1, new_seats: 1 },
  effective_at: '2026-03-16T00:00:00Z',
  next_charge_at: '2026-04-05T00:00:00Z',
  next_charge_amount: '2490',
  payment_method: STANDARD.billing.payment_method,
  expires_at: '2026-03-16T01:00:00Z',
  quote_id: id,
});

const STORAGE = {
  ...ONBOARDED,
  'mirekoda-settings': JSON.stringify({ state: { language: 'ru', _detected: true }, version: 2 }),
  workspace: JSON.stringify({ state: { activeOrgGuid: 'w1', activeOrgName: 'Команда', collapsedFolders: [] }, version: 0 }),
};

const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);
const text = (p: OpenPage, testId: string) => p.page.getByTestId(testId).first().innerText();
const toast = (p: OpenPage, t: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: t });

/** The main page with workspace "w1", the billing view opened as the core's event asks. */
async function openSection(script: Script = {}): Promise<OpenPage> {
  const p = await openPage({
    storage: STORAGE,
    script: {
      auth_current_user: [ok(USER)],
      organizations_list: [ok([TEAM])],
      conferences_list: [ok({ items: [], total_count: 0 })],
      subscription_plans: [ok(PLANS)],
      subscription_get: [ok(NONE)],
      subscription_activate_free: [ok(FREE_PERSONAL)],
      ...script,
    },
  });
  await expect.poll(() => p.page.locator('.mk-workspace-name').textContent()).toBe('Команда');
  await p.emit('open-billing-subscription');
  await p.page.getByTestId('billing-subscription').waitFor();
  return p;
}

describe('plan catalogue', () => {
  it('shows three plans and the enterprise card to a workspace without subscription', async () => {
    const p = await openSection();
    await p.page.getByTestId('subscription-none').waitFor();
    expect(await text(p, 'subscription-none')).toBe(
      'У этого пространства нет подписки. Пока она не оформлена, запись и загрузка файлов сюда недоступны.',
    );
    const free = await text(p, 'plan-card-free');
    expect(free).toContain('0 ₽');
    expect(free).toContain('История — 30 дней');
    expect(free).toContain('Длительность записи — до 30 минут');
    expect(free).toContain('60 мин');
    expect(free).toContain('Попробовать запись и транскрипт');
    const standard = await text(p, 'plan-card-standard');
    expect(standard).toContain('Популярный');
    expect(standard).toContain('990 ₽/мес');
    expect(standard).toContain('600 мин');
    expect(standard).toContain('История — 90 дней');
    expect(standard).toContain('Длительность записи — до 4 часов');
    expect(standard).toContain('50 запросов в AI-чат');
    const pro = await text(p, 'plan-card-pro');
    expect(pro).toContain('2\u00a0490 ₽/мес');
    expect(pro).toContain('безлимитная загрузка');
    expect(pro).toContain('Вся история встреч');
    expect(pro).toContain('AI-чат без лимита');
    expect(pro).toContain('API и MCP');
    // The smaller report limit is subdued; the free plan's included lines are too.
    expect(await p.page.getByTestId('plan-card-standard').locator('[data-row="reports"]').getAttribute('data-subdued')).toBe('true');
    expect(await p.page.getByTestId('plan-card-pro').locator('[data-row="reports"]').getAttribute('data-subdued')).toBeNull();
    expect(await p.page.getByTestId('plan-card-free').locator('[data-row="retention"]').getAttribute('data-subdued')).toBe('true');
    for (const code of ['free', 'standard', 'pro']) expect(await text(p, `plan-choose-${code}`)).toBe('Выбрать');
    expect(await text(p, 'plan-card-enterprise')).toContain('Связаться с нами');
    expect(await p.page.getByTestId('payment-history-toggle').count()).toBe(0);

    await p.page.getByTestId('plan-compare-toggle').click();
    const rows = await p.page.getByTestId('plan-compare').locator('tbody tr').evaluateAll((els) =>
      els.map((e) => Array.from(e.children).map((c) => (c.textContent ?? '').trim())),
    );
    expect(rows[1]).toEqual(['Минуты на загрузку файлов', '60', '600', '∞', 'по договору']);
    expect(rows[2]).toEqual(['Длительность записи', 'до 30 минут', 'до 4 часов', '—', 'любая']);
    expect(rows[3]).toEqual(['Доступ к прошлым встречам', '30 дней', '90 дней', 'Без ограничений', 'Без ограничений']);

    await p.page.getByTestId('plan-contact').click();
    await expect.poll(() => args(p, 'plugin:opener|open_url')).toEqual([{ url: 'mailto:support@mirekoda.ru' }]);
  });
});

describe('buying', () => {
  it('needs the consent, asks for the receipt e-mail when the service wants it, and opens the payment page', async () => {
    const p = await openSection({
      subscription_create: [fail('Validation', 'subscription.email_required'), ok({ redirect_url: 'https://pay.mirekoda.ru/pay/77' })],
    });
    await p.page.getByTestId('plan-choose-standard').click();
    const dialog = p.page.getByTestId('order-dialog');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('Оформить Standard');
    expect(await p.page.getByTestId('order-submit').isDisabled()).toBe(true);
    await p.page.getByTestId('seats-more').click();
    await p.page.getByTestId('seats-more').click();
    expect(await text(p, 'seats-sum')).toContain('3 места × 990 ₽');
    expect(await text(p, 'seats-sum')).toContain('2\u00a0970 ₽');
    expect(await text(p, 'order-terms')).toContain('Оплата 2\u00a0970 ₽ списывается автоматически каждый месяц');
    await p.page.getByTestId('order-promo-reveal').click();
    await p.page.getByTestId('order-promo').fill('  BONUS10 ');
    await p.page.getByTestId('order-agree').check();
    await p.page.getByTestId('order-submit').click();

    // The service asks for the e-mail: a bad one is marked once the field is left.
    await p.page.getByTestId('order-email').waitFor();
    expect(await p.page.getByTestId('order-submit').isDisabled()).toBe(true);
    await p.page.getByTestId('order-email').fill('olga@host.local');
    await p.page.getByTestId('order-email').blur();
    expect(await text(p, 'order-email-problem')).toBe('Неверный формат email');
    await p.page.getByTestId('order-email').fill('olga@example.com');
    expect(await p.page.getByTestId('order-email-problem').count()).toBe(0);
    await p.page.getByTestId('order-submit').click();

    await p.page.getByTestId('order-dialog').waitFor({ state: 'detached' });
    expect(await args(p, 'subscription_create')).toEqual([
      { planCode: 'standard', promoCode: 'BONUS10', seats: 3, organizationGuid: 'w1', billingEmail: null },
      { planCode: 'standard', promoCode: 'BONUS10', seats: 3, organizationGuid: 'w1', billingEmail: 'olga@example.com' },
    ]);
    await expect.poll(() => args(p, 'plugin:opener|open_url')).toEqual([{ url: 'https://pay.mirekoda.ru/pay/77' }]);
  });

  it('shows a promo failure under its field; "exists" on a free plan turns into a plan change', async () => {
    const onFree = { ...STANDARD, subscription: { ...STANDARD.subscription, plan_code: 'free' }, billing: null };
    const p = await openSection({
      subscription_get: [ok(onFree)],
      subscription_create: [fail('Validation', 'subscription.promo_not_found'), fail('Conflict', 'subscription.exists')],
      subscription_change_plan_preview: [ok(quote('q1', '1500'))],
    });
    await p.page.getByTestId('plan-choose-pro').click();
    await p.page.getByTestId('order-agree').check();
    await p.page.getByTestId('order-submit').click();
    expect(await text(p, 'order-promo-problem')).toBe('Промокод не найден');
    await p.page.getByTestId('order-submit').click();
    await p.page.getByTestId('change-dialog').waitFor();
    expect(await p.page.getByTestId('order-dialog').count()).toBe(0);
    await expect.poll(() => args(p, 'subscription_change_plan_preview')).toEqual([{ planCode: 'pro', seats: 1, organizationGuid: 'w1' }]);
  });
});

describe('current plan and changes', () => {
  it('changes the plan with a quote, asking for a new one when it expired', async () => {
    const p = await openSection({
      subscription_get: [ok(STANDARD)],
      subscription_change_plan_preview: [ok(quote('q1', '967.74')), ok(quote('q2', '1000'))],
      subscription_change_plan: [fail('Conflict', 'subscription.quote_expired'), ok(STANDARD.billing)],
    });
    const card = p.page.getByTestId('current-plan');
    await card.waitFor();
    expect(await card.innerText()).toContain('990 ₽ в месяц · 1 место по 990 ₽');
    expect(await text(p, 'current-method')).toContain('Visa •• 4242');
    expect(await text(p, 'current-method')).toContain('до 04/31');
    expect(await text(p, 'current-next-charge')).toContain('990 ₽');
    expect(await text(p, 'current-chat')).toContain('осталось 42 из 50');
    expect(await text(p, 'plan-card-standard')).toContain('Ваш тариф');
    expect(await text(p, 'plan-choose-free')).toBe('Перейти на бесплатный');

    await p.page.getByTestId('plan-choose-pro').click();
    const dialog = p.page.getByTestId('change-dialog');
    await dialog.waitFor();
    await p.page.getByTestId('change-charge').waitFor();
    expect(await dialog.innerText()).toContain('Перейти на Pro');
    expect(await text(p, 'change-charge')).toBe('Спишем 967,74 ₽ с «Visa •• 4242» сейчас');
    expect(await text(p, 'change-proration')).toBe('Доплата за 20 дней из 31 при разнице 1\u00a0500 ₽');
    expect(await text(p, 'change-confirm')).toBe('Перейти и оплатить');
    await p.page.getByTestId('change-confirm').click();
    await p.page.getByTestId('change-notice').waitFor();
    expect(await text(p, 'change-notice')).toBe('Расчёт обновился — проверьте новую сумму');
    await expect.poll(() => text(p, 'change-charge')).toBe('Спишем 1\u00a0000 ₽ с «Visa •• 4242» сейчас');
    await p.page.getByTestId('change-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    expect((await args(p, 'subscription_change_plan')).at(-1)).toEqual({ planCode: 'pro', quoteId: 'q2', seats: 1, organizationGuid: 'w1' });
  });

  it('the same plan and seat count asks nothing until the seats change', async () => {
    const p = await openSection({
      subscription_get: [ok(STANDARD)],
      subscription_change_plan_preview: [ok({ ...quote('q3', '990'), plan_code: 'standard', plan_name: 'Standard' })],
    });
    await p.page.getByTestId('current-seats').click();
    await p.page.getByTestId('change-same').waitFor();
    expect(await p.page.getByTestId('change-confirm').count()).toBe(0);
    await p.page.getByTestId('seats-more').click();
    await p.page.getByTestId('change-charge').waitFor();
    expect(await args(p, 'subscription_change_plan_preview')).toEqual([{ planCode: 'standard', seats: 2, organizationGuid: 'w1' }]);
    expect(await p.page.getByTestId('change-quote').innerText()).toContain('Мест: 1 → 2');
  });

  it('cancels after the confirmation and reads the state again', async () => {
    const p = await openSection({ subscription_get: [ok(STANDARD)], subscription_cancel: [ok(STANDARD)] });
    await p.page.getByTestId('current-cancel').click();
    expect(await text(p, 'cancel-text')).toBe('Тариф Standard продолжит действовать до 5 апреля, затем вы перейдёте на Free.');
    const reads = (await p.calls('subscription_get')).length;
    await p.page.getByTestId('cancel-confirm').click();
    await p.page.getByTestId('cancel-dialog').waitFor({ state: 'detached' });
    expect(await args(p, 'subscription_cancel')).toEqual([{ organizationGuid: 'w1' }]);
    await expect.poll(async () => (await p.calls('subscription_get')).length).toBeGreaterThan(reads);
  });
});

describe('payment history', () => {
  it('is read only while open and afresh on every opening, with each failure’s text', async () => {
    const p = await openSection({
      subscription_get: [ok(STANDARD)],
      subscription_payments: [
        ok([
          { payment_id: 'a', kind: 'initial', attempt_number: 1, amount: '990', status: 'succeeded', created_at: '2026-03-05T10:00:00Z' },
          {
            payment_id: 'b',
            kind: 'renewal',
            attempt_number: 2,
            amount: '990.5',
            status: 'canceled',
            failure_reason: 'insufficient_funds',
            created_at: '2026-02-05T10:00:00Z',
          },
        ]),
        fail('Network', 'network.unreachable'),
      ],
    });
    await p.page.getByTestId('payment-history-toggle').waitFor();
    expect(await p.calls('subscription_payments')).toEqual([]);
    await p.page.getByTestId('payment-history-toggle').click();
    await expect.poll(() => p.page.getByTestId('payment-row').count()).toBe(2);
    const [first, second] = await p.page.getByTestId('payment-row').allInnerTexts();
    expect(first).toContain('Оформление');
    expect(first).toContain('оплачено');
    expect(first).toContain('990 ₽');
    expect(second).toContain('Продление');
    expect(second).toContain('попытка 2');
    expect(second).toContain('Недостаточно средств');
    expect(second).toContain('990,50 ₽');
    expect(second).toContain('не прошло');
    expect(await p.page.getByTestId('payment-failure').getAttribute('title')).toBe('insufficient_funds');

    await p.page.getByTestId('payment-history-toggle').click();
    await p.page.getByTestId('payment-history-toggle').click();
    await p.page.getByTestId('payment-history-error').waitFor();
    expect((await p.calls('subscription_payments')).length).toBe(2);
    expect(await args(p, 'subscription_payments')).toEqual([{ organizationGuid: 'w1' }, { organizationGuid: 'w1' }]);
  });
});

describe('a member who does not manage the workspace', () => {
  it('sees the note and is told who may act', async () => {
    const p = await openSection({ organizations_list: [ok([FOREIGN])], subscription_get: [ok(STANDARD)] });
    await p.page.getByTestId('subscription-member-note').waitFor();
    await p.page.getByTestId('plan-choose-pro').click();
    await toast(p, 'Управлять подпиской пространства может владелец или администратор.').waitFor();
    expect(await p.page.getByTestId('change-dialog').count()).toBe(0);
  });
});

// The subscription around the views: the free plan set up for a new user, subscriptions switched
// off, the gate banner, the access dialog of a locked row, the cooldown counting down on the
// page's clock, and the profile block.
import { describe, expect, it } from 'vitest';
import { wait } from './harness';
import { type OpenPage, args, fail, ok, start } from './recordingPages';

const NONE = { subscription: null, billing: null, seats_summary: null };
const FREE_PLAN = { code: 'free', name: 'Free', price_rub: 0, is_public: true, entitlements: { max_recording_minutes: 30, retention_days: 30, features: [] } };
const STANDARD = {
  code: 'standard',
  name: 'Стандарт',
  price_rub: 990,
  is_public: true,
  entitlements: { max_recording_minutes: 240, retention_days: 90, features: ['reports', 'chat'] },
};
const PLANS = [FREE_PLAN, STANDARD];
const FREE = {
  subscription: { plan_code: 'free', status: 'active', has_seat: true, quota: { limit_minutes: 60, remaining_minutes: 4 } },
  billing: null,
  seats_summary: null,
};
const WELCOME = 'Вам подключён бесплатный тариф Free';

const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text });

describe('subscription set-up', () => {
  it('activates the free plan for a new user, welcomes once, and the profile offers the upgrade', async () => {
    // The activation is held until the page is up: the welcome it brings leaves on its own timer,
    // which a slow start-up could run out before the test looked.
    const p = await start({
      subscription_get: [ok(NONE), ok(FREE)],
      subscription_activate_free: [wait],
      subscription_plans: [ok(PLANS)],
    });
    await expect.poll(() => p.waiting('subscription_activate_free')).toBe(1);
    expect(await p.release('subscription_activate_free', { ok: FREE })).toBe(true);
    await toast(p, WELCOME).waitFor();
    expect(await args(p, 'subscription_set_system_off')).toEqual([{ off: false }]);
    expect((await args(p, 'subscription_get'))[0]).toEqual({ organizationGuid: null });
    expect(await p.page.evaluate(() => localStorage.getItem('subscription-free-welcomed-7'))).not.toBeNull();

    await expect.poll(() => p.page.getByTestId('profile-plan').textContent()).toBe(' · Free');
    await p.page.getByTestId('profile-menu').click();
    await expect.poll(() => p.page.getByTestId('profile-uploads').textContent()).toBe('осталось 4 из 60 мин');
    expect(await p.page.getByTestId('profile-uploads-bar').getAttribute('data-warn')).toBe('true');
    await p.page.keyboard.press('Escape');

    await p.page.getByTestId('profile-upgrade').click();
    await p.page.locator('[data-view="billing"]').waitFor();
  });

  it('does not welcome a user who was welcomed on this computer', async () => {
    const p = await start(
      { subscription_get: [ok(NONE), ok(FREE)], subscription_activate_free: [ok(FREE)], subscription_plans: [ok(PLANS)] },
      { storage: { 'subscription-free-welcomed-7': '1' } },
    );
    // The plan shows once the set-up is through; the welcome would have come before it.
    await expect.poll(() => p.page.getByTestId('profile-plan').textContent()).toBe(' · Free');
    expect(await args(p, 'subscription_activate_free')).toHaveLength(1);
    // A welcome shown and gone since would not be on the page any more: ask what was shown.
    expect((await p.toasts()).filter((t) => t.includes(WELCOME))).toEqual([]);
  });

  it('a service without subscriptions switches them off: no plan, the menu offers the top-up', async () => {
    const p = await start({ subscription_get: [fail('Api', 'subscription.method_unavailable')], subscription_plans: [ok(PLANS)] });
    await expect.poll(() => args(p, 'subscription_set_system_off')).toEqual([{ off: true }]);
    await p.page.getByTestId('profile-menu').click();
    await p.page.getByTestId('menu-billing').filter({ hasText: 'Пополнить баланс' }).waitFor();
    expect(await p.page.getByTestId('profile-plan').count()).toBe(0);
    expect(await p.page.getByTestId('profile-upgrade').count()).toBe(0);
    expect(await p.calls('subscription_activate_free')).toEqual([]);
    expect(await args(p, 'subscription_get')).toEqual([{ organizationGuid: null }]);
  });
});

describe('the gate', () => {
  it('a workspace without subscription shows the banner over the list and warns once', async () => {
    // The personal state has a plan; the active workspace's own read has none.
    const p = await start({ subscription_get: [ok(FREE), ok(NONE)], subscription_plans: [ok(PLANS)] });
    await p.page.getByTestId('nav-all').click();
    const banner = p.page.getByTestId('gate-banner');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('В пространстве «Личное» нет подписки — запись и загрузка сюда недоступны.');
    // The owner may set it up.
    await banner.getByRole('button', { name: 'Оформить подписку' }).waitFor();
    await expect.poll(() => toast(p, 'нет подписки').count()).toBe(1);
    await banner.getByRole('button', { name: 'Оформить подписку' }).click();
    await p.page.locator('[data-view="billing"]').waitFor();
    await p.page.getByTestId('nav-all').click();
    await banner.waitFor();
    // The first warning may have run out its time by now: count what was shown.
    expect((await p.toasts()).filter((t) => t.includes('нет подписки'))).toHaveLength(1);
  });

  it('a locked row opens the access dialog instead of the recording', async () => {
    const at = new Date(Date.UTC(2025, 10, 5, 9)).toISOString();
    const locked = {
      id: 5,
      topic: 'Старый созвон',
      status: 2,
      creation_date: at,
      user: { id: 7, full_name: 'Ольга' },
      policy: { delete_conference: true, move_to_folder: true },
      is_access_locked: true,
      access_channel: null,
      conference: { guid: 'c5', topic: 'Старый созвон', create_datetime: at, duration: 60, has_public_link: false },
    };
    const p = await start({
      subscription_get: [ok(FREE)],
      subscription_plans: [ok(PLANS)],
      conferences_list: [ok({ items: [locked], total_count: 1 })],
    });
    await p.page.getByTestId('nav-all').click();
    await expect
      .poll(() => p.page.getByTestId('locked-note').textContent())
      .toContain('На тарифе Free записи доступны 30 дней после обработки.');
    await p.page.locator('[data-testid="list-row"][data-guid="c5"]').click();
    const dialog = p.page.getByTestId('access-dialog');
    await dialog.waitFor();
    expect(await dialog.getByTestId('access-subtitle').textContent()).toBe('Старый созвон · 5 ноября 2025 г.');
    expect(await dialog.textContent()).toContain('На тарифе Free содержимое записей доступно 30 дней после обработки.');
    expect(await p.calls('conference_get')).toEqual([]);
    await dialog.getByRole('button', { name: 'Позже' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await p.page.locator('[data-view="list"]').count()).toBe(1);

    // The row's own "Открыть" does the same.
    await p.page.locator('[data-testid="list-row"][data-guid="c5"]').getByRole('button', { name: 'Открыть' }).click();
    await dialog.getByRole('button', { name: 'Улучшить тариф' }).click();
    await p.page.locator('[data-view="billing"]').waitFor();
  });
});

describe('the recording cooldown', () => {
  it('counts down on the page clock and starts a recording once over', async () => {
    const p = await start(
      {
        subscription_get: [ok(FREE)],
        subscription_plans: [ok(PLANS)],
        recording_cooldown_get: [ok({ remaining_ms: 0 }), ok({ remaining_ms: 3_000 })],
        recording_start: [ok('r-1')],
      },
      { clock: true },
    );
    await p.emit('open-recording-cooldown');
    const dialog = p.page.getByTestId('cooldown-dialog');
    const badge = dialog.getByTestId('cooldown-badge');
    await expect
      .poll(async () => {
        await p.page.clock.runFor(10);
        return (await badge.count()) ? badge.textContent() : null;
      })
      .toBe('⏳ 0:03');
    expect(await dialog.textContent()).toContain('Нужна пауза между записями');
    expect(await dialog.getByTestId('cooldown-perks').locator('li').allTextContents()).toEqual([
      ' Записи до 4 часов',
      ' Без пауз между записями',
      ' История — 90 дней',
      ' Отчёты и AI-чат',
    ]);
    expect(await dialog.getByRole('button', { name: 'Начать запись' }).count()).toBe(0);

    await p.page.clock.runFor(1_000);
    await expect.poll(() => badge.textContent()).toBe('⏳ 0:02');
    await p.page.clock.runFor(2_000);
    await expect.poll(() => badge.textContent()).toBe('✓ Можно записывать');
    expect(await dialog.textContent()).toContain('Пауза закончилась. Следующая запись на бесплатном тарифе — до 30 минут.');

    await dialog.getByRole('button', { name: 'Начать запись' }).click();
    await expect
      .poll(async () => {
        await p.page.clock.runFor(10);
        return args(p, 'recording_start');
      })
      .toEqual([expect.objectContaining({ opts: expect.objectContaining({ source: 'panel', target_org_guid: 'p' }) })]);
    expect(await dialog.count()).toBe(0);
  });
});

describe('the paywall', () => {
  it('a feature the plan lacks opens the paywall with the plans that have it', async () => {
    const at = new Date(Date.UTC(2026, 2, 2, 8)).toISOString();
    const item = {
      id: 1,
      topic: 'Планёрка',
      status: 2,
      creation_date: at,
      user: { id: 7, full_name: 'Ольга' },
      policy: { delete_conference: true, move_to_folder: true },
      is_access_locked: false,
      conference: { guid: 'c1', topic: 'Планёрка', create_datetime: at, duration: 60, has_public_link: false },
    };
    const PRO = { code: 'pro', name: 'Про', price_rub: 2490, is_public: true, entitlements: { features: ['reports', 'chat', 'mcp'] } };
    const p = await start({
      // The catalogue does not list the free plan: the page cannot tell that the chat is missing
      // until the service refuses it.
      auth_current_user: [ok({ id: 7, email: 'olga@example.com', did_accept_terms_of_use: true })],
      subscription_get: [ok(FREE)],
      subscription_plans: [ok([PRO, STANDARD])],
      conferences_list: [ok({ items: [item], total_count: 1 })],
      conference_get: [ok({ guid: 'c1', id: '1', user_id: 7, topic: 'Планёрка', duration: 60, is_processed: true, reports: null, policy: { share: true } })],
      conference_speeches: [ok([])],
      conference_speakers: [ok([])],
      snapshot_list: [ok({ items: [], total: 0 })],
      reports_list: [ok({ report_status: '', reports: [], should_poll: false, retry_after_ms: null })],
      llm_history: [ok({ messages: [], context_usage: 0, is_limit_reached: false, suggested_questions: [], short_summary: null, chat_quota: null, unavailable_reason: null })],
      llm_ask: [fail('Api', 'subscription.feature_not_available')],
    });
    await p.page.getByTestId('nav-all').click();
    await p.page.locator('[data-testid="list-row"][data-guid="c1"]').click();
    await p.page.locator('[data-view="conference"]').waitFor();
    await p.page.getByRole('tab', { name: 'AI Чат' }).click();
    await p.page.getByTestId('chat-input').fill('Кто отвечает за бюджет?');
    await p.page.getByTestId('chat-input').press('Enter');
    const dialog = p.page.getByTestId('paywall-dialog');
    await dialog.waitFor();
    expect(await dialog.getAttribute('data-feature')).toBe('chat');
    expect(await dialog.textContent()).toContain('Задавайте вопросы по транскрипту');
    expect(await dialog.textContent()).toContain('Доступно в Стандарт · Про');
    await dialog.getByRole('button', { name: 'Улучшить тариф' }).click();
    await p.page.locator('[data-view="billing"]').waitFor();
    expect(await dialog.count()).toBe(0);
  });
});

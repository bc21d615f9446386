// Flows of the main page against the fake bridge.
import { describe, expect, it } from 'vitest';
import { ONBOARDED, USER, fail, ok, type openMain, type OpenPage, pagesPerFile, wait } from './harness';

const openPage = pagesPerFile();

const CHALLENGE = { status: 'otp_required', challenge_token: 'ch-1', email: 'olga@example.com', expires_in: 600, resend_after: 60 };

function start(options: Parameters<typeof openMain>[2]): Promise<OpenPage> {
  return openPage(options);
}

/** The element that has the keyboard focus, by its test id, label or text. */
function focused(p: OpenPage): Promise<string | null> {
  return p.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return null;
    return el.dataset.testid || el.id || el.textContent;
  });
}

async function signInWithPassword(p: OpenPage) {
  await p.page.getByLabel('E-mail').fill('  olga@example.com ');
  await p.page.getByLabel('Пароль', { exact: true }).fill('secret-pass');
  await p.page.getByRole('button', { name: 'Войти', exact: true }).click();
}

describe('start-up', () => {
  it('without tokens shows the sign-in screen, the version and the service status', async () => {
    const p = await start({ script: { auth_current_user: [ok(null)] } });
    await p.page.getByRole('heading', { name: 'С возвращением' }).waitFor();
    await p.page.getByText('Recorder · v0.13.0').waitFor();
    await p.page.getByText('Сервис работает штатно').waitFor();
    // The screen opens ready to type the address.
    expect(await focused(p)).toBe('login-email');
    await p.page.keyboard.type('olga@example.com');
    expect(await p.page.getByLabel('E-mail').inputValue()).toBe('olga@example.com');
    await expect.poll(async () => (await p.calls('tray_set_authenticated')).map((c) => c.args)).toEqual([{ v: false }]);
    await expect.poll(async () => (await p.calls('i18n_set_locale')).map((c) => c.args)).toEqual([{ lang: 'ru' }]);
    await p.screenshot('sign-in');
  });

  it('in dark theme with the service down', async () => {
    const p = await start({ script: { auth_current_user: [ok(null)], health_check: [ok(false)] }, colorScheme: 'dark' });
    await p.page.getByText('Сервис недоступен').waitFor();
    expect(await p.page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await p.screenshot('sign-in-dark');
  });

  it('in English when the settings say so', async () => {
    const p = await start({
      script: { auth_current_user: [ok(null)] },
      storage: { 'mirekoda-settings': JSON.stringify({ state: { language: 'en', _detected: true }, version: 2 }) },
    });
    await p.page.getByRole('heading', { name: 'Welcome back' }).waitFor();
    await expect.poll(async () => (await p.calls('i18n_set_locale')).map((c) => c.args)).toEqual([{ lang: 'en' }]);
  });

  it('outside the application window shows the notice after 10 s', async () => {
    const p = await start({ bridge: false, clock: true });
    await p.page.getByText('Загрузка...').waitFor();
    await p.page.clock.runFor(9_900);
    expect(await p.page.getByText('только в окне приложения').count()).toBe(0);
    await p.page.clock.runFor(200);
    await p.page.getByText('Эта страница работает только в окне приложения Mirekoda Recorder.').waitFor();
  });
});

describe('the fake core', () => {
  it('refuses, in the core\'s words and before any script, a call the core would refuse', async () => {
    const p = await start({ script: { auth_current_user: [ok(null)], busy_end: [ok(null)] } });
    const call = (cmd: string, args: unknown) =>
      p.page.evaluate(
        ([c, a]) =>
          (window as unknown as { __MK__: { invoke: (c: string, a: unknown) => Promise<unknown> } }).__MK__
            .invoke(c as string, a)
            .then((v) => ({ ok: v }), (e) => ({ err: e })),
        [cmd, args] as const,
      );
    expect(await call('busy_end', { id: 'x' })).toEqual({
      err: 'invalid args `id` for command `busy_end`: invalid type: string "x", expected u64',
    });
    expect(await call('recording_begin', {})).toEqual({ err: 'Command recording_begin not found' });
    expect(await call('busy_end', { id: 3 })).toEqual({ ok: null });
    expect((await p.refused()).map((r) => r.cmd)).toEqual(['busy_end', 'recording_begin']);
    // These were this test's own: the page made none.
    await p.page.evaluate(() => {
      (window as unknown as { __FAKE__: { refused: unknown[] } }).__FAKE__.refused.length = 0;
    });
  });
});

describe('offline with tokens', () => {
  it('counts down 2, 4, 8 s between checks, "try again" checks at once, and success shows the main layout', async () => {
    const down = fail('Network', 'network.no_connection');
    const p = await start({
      clock: true,
      storage: ONBOARDED,
      script: { auth_current_user: [down, down, down, down, down], auth_has_tokens: [ok(true)] },
    });
    await p.page.getByRole('heading', { name: 'Нет соединения' }).waitFor();
    await p.page.getByText('Повтор через 2с…').waitFor();
    await p.screenshot('offline');
    const checks = async () => (await p.calls('auth_current_user')).length;
    expect(await checks()).toBe(1);
    for (const [waitS, shown] of [
      [2, 'Повтор через 4с…'],
      [4, 'Повтор через 8с…'],
      [8, 'Повтор через 16с…'],
    ] as const) {
      const before = await checks();
      await p.page.clock.runFor(waitS * 1000 - 100);
      expect(await checks()).toBe(before);
      await p.page.clock.runFor(100);
      await expect.poll(checks).toBe(before + 1);
      await p.page.getByText(shown).waitFor();
    }
    expect(await p.page.getByText('Нет соединения').count()).toBe(1);
    await p.answer('auth_current_user', ok(USER));
    await p.page.getByRole('button', { name: 'Попробовать снова' }).click();
    await p.page.getByTestId('welcome').or(p.page.getByTestId('welcome-loading')).first().waitFor();
    await expect.poll(async () => (await p.calls('tray_set_authenticated')).at(-1)?.args).toEqual({ v: true });
  });

  it('an error other than the network says what went wrong', async () => {
    const p = await start({
      script: { auth_current_user: [fail('Api', 'api.http_error', { status: '502' })], auth_has_tokens: [ok(true)] },
    });
    await p.page.getByRole('heading', { name: 'Что-то пошло не так' }).waitFor();
    await p.page.getByText('Ошибка сервера (код 502). Попробуйте позже').waitFor();
  });
});

describe('e-mail sign-in', () => {
  it('with a code pasted among spaces and dashes, then the onboarding', async () => {
    const p = await start({
      script: { auth_current_user: [ok(null)], auth_login_email: [ok(CHALLENGE)], auth_otp_confirm: [ok(USER)] },
    });
    await signInWithPassword(p);
    await p.page.getByRole('heading', { name: 'Подтвердите вход' }).waitFor();
    await p.page.getByText('Мы отправили код на olga@example.com').waitFor();
    expect((await p.calls('auth_login_email'))[0].args).toEqual({ email: 'olga@example.com', password: 'secret-pass' });
    await p.screenshot('code');
    await p.page.getByTestId('otp-box-0').focus();
    await p.page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', ' 12-34 56 ');
      document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await expect.poll(async () => (await p.calls('auth_otp_confirm')).map((c) => c.args)).toEqual([
      { challengeToken: 'ch-1', code: '123456' },
    ]);
    await p.page.getByTestId('onboarding').waitFor();
    await p.page.getByText('Шаг 1 из 3').waitFor();
    await p.screenshot('onboarding');
    await p.page.getByRole('button', { name: 'Далее' }).click();
    await p.page.getByRole('button', { name: 'Далее' }).click();
    await p.page.getByRole('heading', { name: 'Включите ИИ, чтобы получить полный опыт' }).waitFor();
    await p.page.getByRole('button', { name: 'Без ИИ' }).click();
    await p.page.getByTestId('onboarding').waitFor({ state: 'detached' });
    const seen = await p.page.evaluate(() => localStorage.getItem('mirekoda-onboarding'));
    expect(JSON.parse(seen!).state.seen).toEqual({ '7': 1 });
  });

  it('a wrong code empties the boxes and stays; an expired one goes back to the password form', async () => {
    const p = await start({
      script: {
        auth_current_user: [ok(null)],
        auth_login_email: [ok(CHALLENGE)],
        auth_otp_confirm: [fail('Api', 'auth.otp.invalid'), fail('Api', 'auth.otp.expired')],
      },
    });
    await signInWithPassword(p);
    await p.page.getByTestId('otp-box-0').waitFor();
    await p.page.keyboard.type('12a3456');
    await p.page.getByTestId('otp-message').getByText('Неверный код').waitFor();
    for (let i = 0; i < 6; i++) expect(await p.page.getByTestId(`otp-box-${i}`).inputValue()).toBe('');
    expect((await p.calls('auth_otp_confirm'))[0].args).toEqual({ challengeToken: 'ch-1', code: '123456' });
    await p.page.keyboard.type('654321');
    await p.page.getByRole('heading', { name: 'С возвращением' }).waitFor();
    await p.page.getByTestId('login-message').getByText('Код устарел. Войдите заново').waitFor();
    // The address stays; the password is what is left to type.
    expect(await p.page.getByLabel('E-mail').inputValue()).toBe('olga@example.com');
    expect(await focused(p)).toBe('login-password');
    // Each failure asks whether a sign-in reached the core anyway.
    await expect.poll(async () => (await p.calls('auth_has_tokens')).length).toBeGreaterThanOrEqual(2);
  });

  it('a code filled in by the system into the first box is sent', async () => {
    const p = await start({
      storage: ONBOARDED,
      script: { auth_current_user: [ok(null)], auth_login_email: [ok(CHALLENGE)], auth_otp_confirm: [ok(USER)] },
    });
    await signInWithPassword(p);
    await p.page.getByTestId('otp-box-0').fill('987654');
    await p.page.getByTestId('profile-menu').waitFor();
    expect((await p.calls('auth_otp_confirm')).map((c) => c.args)).toEqual([{ challengeToken: 'ch-1', code: '987654' }]);
  });

  it('resend: waits out the delay, then the new wait; too soon restarts the first wait; the limit ends it', async () => {
    const p = await start({
      clock: true,
      script: {
        auth_current_user: [ok(null)],
        auth_login_email: [ok(CHALLENGE)],
        auth_otp_resend: [ok({ resend_after: 30 }), fail('Api', 'auth.otp.resend_too_soon'), fail('Api', 'auth.otp.resend_limit')],
      },
    });
    await signInWithPassword(p);
    await p.page.getByText('Отправить код ещё раз можно через 1:00').waitFor();
    await p.page.clock.runFor(59_000);
    await p.page.getByText('Отправить код ещё раз можно через 0:01').waitFor();
    await p.page.clock.runFor(1_000);
    await p.page.getByRole('button', { name: 'Отправить код ещё раз' }).click();
    // Toasts draw on animation frames, which stand still with the clock.
    await p.page.clock.runFor(300);
    await p.page.getByText('Новый код отправлен').waitFor();
    expect((await p.calls('auth_otp_resend'))[0].args).toEqual({ challengeToken: 'ch-1' });
    // The resend button is gone; the digits typed next go to the first box.
    expect(await focused(p)).toBe('otp-box-0');
    await p.page.keyboard.type('12');
    expect(await p.page.getByTestId('otp-box-1').inputValue()).toBe('2');
    await p.page.getByText('Отправить код ещё раз можно через 0:30').waitFor();
    await p.page.clock.runFor(31_000);
    await p.page.getByRole('button', { name: 'Отправить код ещё раз' }).click();
    await p.page.getByText('Отправить код ещё раз можно через 1:00').waitFor();
    await p.page.getByTestId('otp-message').getByText('Новый код можно запросить чуть позже').waitFor();
    // The line redraws on a one-second tick, so the button is there within a second.
    await p.page.clock.runFor(61_000);
    await p.page.getByRole('button', { name: 'Отправить код ещё раз' }).click();
    await p.page.getByText('Больше кодов отправить нельзя — введите последний присланный или войдите заново').waitFor();
    await p.page.clock.runFor(120_000);
    expect(await p.page.getByRole('button', { name: 'Отправить код ещё раз' }).count()).toBe(0);
  });
});

describe('other sign-ins', () => {
  it('a password sign-in without a code goes straight to the main layout', async () => {
    const p = await start({ storage: ONBOARDED, script: { auth_current_user: [ok(null)], auth_login_email: [ok({ status: 'ok', user: USER })] } });
    await signInWithPassword(p);
    await p.page.getByTestId('profile-menu').waitFor();
  });

  it('an outdated client offers the update check', async () => {
    const p = await start({
      script: {
        auth_current_user: [ok(null)],
        auth_login_email: [fail('Api', 'auth.login.client_update_required')],
        'plugin:updater|check': [ok(null)],
      },
    });
    await signInWithPassword(p);
    await p.page.getByTestId('login-message').getByText('Обновите приложение, чтобы войти').waitFor();
    await p.page.getByRole('button', { name: 'Проверить обновление' }).click();
    await p.page.getByText('Обновлений не найдено').waitFor();
  });

  it('a provider sign-in locks the buttons for 5 s at most and reports a failure', async () => {
    const p = await start({
      clock: true,
      script: { auth_current_user: [ok(null)], auth_login_oauth: [{ hang: true }] },
    });
    await p.page.getByTestId('provider-yandex').click();
    await p.page.clock.runFor(300);
    await p.page.getByText('Открываем браузер для входа через Яндекс…').waitFor();
    expect(await p.page.getByTestId('provider-vk').isDisabled()).toBe(true);
    await p.page.clock.runFor(4_600);
    expect(await p.page.getByTestId('provider-vk').isDisabled()).toBe(true);
    await p.page.clock.runFor(200);
    expect(await p.page.getByTestId('provider-vk').isDisabled()).toBe(false);
    await p.answer('auth_login_oauth', fail('Network', 'network.timeout'));
    await p.page.getByTestId('provider-vk').click();
    await p.page.clock.runFor(300);
    await p.page.getByText('Не удалось войти через ВК').waitFor();
    expect((await p.calls('auth_login_oauth')).map((c) => c.args)).toEqual([{ provider: 'yandex' }, { provider: 'vk' }]);
  });

  it('the onboarding turns AI on, and stays when that fails', async () => {
    const p = await start({
      script: {
        auth_current_user: [ok(USER)],
        auth_accept_terms_of_use: [fail('Network', 'network.no_connection'), ok({ ...USER, did_accept_terms_of_use: true })],
      },
    });
    await p.page.getByTestId('onboarding').waitFor();
    await p.page.getByRole('button', { name: 'Далее' }).click();
    await p.page.getByRole('button', { name: 'Далее' }).click();
    await p.page.getByRole('button', { name: 'Включить ИИ и начать' }).click();
    await p.page.getByText('Не удалось включить ИИ. Проверьте соединение и попробуйте ещё раз.').waitFor();
    await p.page.getByRole('button', { name: 'Включить ИИ и начать' }).click();
    await p.page.getByTestId('onboarding').waitFor({ state: 'detached' });
    expect(await p.calls('auth_accept_terms_of_use')).toHaveLength(2);
  });
});

describe('onboarding by keyboard', () => {
  it('Enter goes through the steps, a held Enter does not, and the dialog keeps its height', async () => {
    const p = await start({ script: { auth_current_user: [ok(USER)] } });
    const dialog = p.page.getByTestId('onboarding');
    await dialog.waitFor();
    const main = dialog.locator('.mk-dialog-buttons .mk-button-primary');
    const boxes: Array<{ dialog: unknown; main: unknown }> = [];
    // The main button's text differs on the last step: its bottom right corner stays put.
    const measure = async () => {
      const b = (await main.boundingBox())!;
      boxes.push({ dialog: await dialog.boundingBox(), main: { right: b.x + b.width, bottom: b.y + b.height } });
    };
    await expect.poll(() => focused(p)).toBe('Далее');
    await measure();
    await p.screenshot('onboarding-step-1');
    await p.page.keyboard.down('Enter');
    await p.page.getByText('Шаг 2 из 3').waitFor();
    // The key still held repeats: it must not run on into the consent.
    await p.page.keyboard.down('Enter');
    await p.page.keyboard.up('Enter');
    expect(await p.page.getByText('Шаг 2 из 3').count()).toBe(1);
    expect(await focused(p)).toBe('Далее');
    await measure();
    await p.page.keyboard.press('Enter');
    await p.page.getByRole('heading', { name: 'Включите ИИ, чтобы получить полный опыт' }).waitFor();
    expect(await focused(p)).toBe('Включить ИИ и начать');
    await measure();
    await p.screenshot('onboarding-step-3');
    // One size and one place of the main button across the steps.
    expect(boxes[1]).toEqual(boxes[0]);
    expect(boxes[2]).toEqual(boxes[0]);
    expect(await dialog.count()).toBe(1);
    expect(await p.calls('auth_accept_terms_of_use')).toEqual([]);
    await p.page.getByRole('button', { name: 'Назад' }).click();
    await p.page.getByText('Шаг 2 из 3').waitFor();
    expect(await focused(p)).toBe('Далее');
  });
});

describe('recordings loading', () => {
  const MISSING = 'Command organizations_list not found';

  it('ends in the failure with a retry when the workspaces cannot be read, and in the list after it', async () => {
    const p = await start({
      storage: ONBOARDED,
      script: {
        auth_current_user: [ok(USER)],
        // The first read is held until the loading placeholder is seen: a prompt refusal could end
        // it first. The refusal is what the program answers for a command it does not have.
        organizations_list: [wait, { err: MISSING }],
      },
    });
    await p.page.getByTestId('welcome-loading').waitFor();
    await expect.poll(() => p.waiting('organizations_list')).toBe(1);
    expect(await p.release('organizations_list', { err: MISSING })).toBe(true);
    await p.page.getByTestId('list-failed').getByText('Не удалось загрузить записи').waitFor();
    expect(await p.page.getByTestId('welcome-loading').count()).toBe(0);
    await p.screenshot('list-failed');
    // The workspaces come back, the first page fails: the same failure, with its retry.
    await p.answer('organizations_list', ok([{ guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } }]));
    await p.answer('conferences_list', fail('Network', 'network.timeout'));
    await p.page.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(async () => (await p.calls('conferences_list')).length).toBe(2);
    await p.page.getByTestId('list-failed').waitFor();
    await p.answer('conferences_list', ok({ items: [{ id: 'i-1', topic: 'Планёрка', conference: { guid: 'c-1' } }, { id: 'i-2', conference: { guid: 'c-2' } }], total_count: 2 }));
    await p.page.getByRole('button', { name: 'Повторить' }).click();
    await p.page.getByTestId('list-rows').getByText('Планёрка').waitFor();
    await p.page.getByTestId('list-rows').getByText('Без названия').waitFor();
    expect((await p.calls('conferences_list')).at(-1)?.args).toEqual({
      orgGuid: 'p',
      page: 1,
      pageSize: 50,
      search: null,
      folderGuid: null,
      rootOnly: false,
    });
    await p.screenshot('list-rows');
  });

  it('ends in the welcome when there is no workspace and no draft', async () => {
    const p = await start({ storage: ONBOARDED, script: { auth_current_user: [ok(USER)], organizations_list: [ok([])] } });
    await p.page.getByTestId('welcome').waitFor();
    expect(await p.calls('conferences_list')).toEqual([]);
  });
});

describe('sidebar', () => {
  it('collapsed, keeps the mark square and clear of the toggle', async () => {
    const p = await start({ storage: ONBOARDED, script: { auth_current_user: [ok(USER)] } });
    await p.page.getByRole('button', { name: 'Свернуть панель' }).click();
    const toggle = p.page.getByRole('button', { name: 'Развернуть панель' });
    await toggle.waitFor();
    const sidebar = (await p.page.locator('.mk-sidebar').boundingBox())!;
    const mark = (await p.page.locator('.mk-sidebar .mk-brand-mark').boundingBox())!;
    const button = (await toggle.boundingBox())!;
    expect(sidebar.width).toBe(64);
    expect([mark.width, mark.height]).toEqual([28, 28]);
    const inside = (b: typeof mark) => b.x >= sidebar.x && b.x + b.width <= sidebar.x + sidebar.width;
    expect(inside(mark) && inside(button)).toBe(true);
    const apart = mark.y + mark.height <= button.y || button.y + button.height <= mark.y ||
      mark.x + mark.width <= button.x || button.x + button.width <= mark.x;
    expect(apart).toBe(true);
    await p.screenshot('sidebar-collapsed');
    expect(await p.page.evaluate(() => localStorage.getItem('sidebarCollapsed'))).toBe('true');
  });
});

describe('registration', () => {
  it('checks the fields before sending, then signs the new user in', async () => {
    const p = await start({ script: { auth_current_user: [ok(null)], auth_register: [ok({ ...USER, did_accept_terms_of_use: true })] } });
    await p.page.getByTestId('auth-switch').click();
    await p.page.getByRole('heading', { name: 'Создать аккаунт' }).waitFor();
    await p.page.getByLabel('ФИО').fill('  Ольга Петрова ');
    await p.page.getByLabel('E-mail').fill('olga@example.com');
    await p.page.getByLabel('Пароль', { exact: true }).fill('1234567');
    await p.page.getByRole('button', { name: 'Создать аккаунт' }).click();
    await p.page.getByTestId('register-password-problem').getByText('Минимум 8 символов').waitFor();
    await p.page.getByLabel('Пароль', { exact: true }).fill('12345678');
    expect(await p.page.getByTestId('register-password-problem').count()).toBe(0);
    await p.page.getByTestId('consent-policy').uncheck();
    await p.page.getByTestId('consent-ai').uncheck();
    await p.page.getByTestId('consent-newsletter').check();
    await p.page.getByRole('button', { name: 'Создать аккаунт' }).click();
    await p.page.getByText('Нужно подтвердить согласие').waitFor();
    await p.screenshot('register');
    expect(await p.calls('auth_register')).toEqual([]);
    await p.page.getByTestId('consent-policy').check();
    await p.page.getByRole('button', { name: 'Создать аккаунт' }).click();
    await p.page.getByTestId('onboarding').waitFor();
    expect((await p.calls('auth_register'))[0].args).toEqual({
      fullName: 'Ольга Петрова',
      email: 'olga@example.com',
      password: '12345678',
      didAcceptPolicy: true,
      didAcceptTermsOfUse: false,
      didAcceptNewsletter: true,
    });
  });
});

describe('sign-out', () => {
  async function signOutFromMenu(p: OpenPage) {
    await p.page.getByTestId('profile-menu').click();
    await p.page.getByTestId('menu-sign-out').click();
  }

  it('with a soft operation busy asks first; staying keeps the session, forcing signs out', async () => {
    const p = await start({
      storage: ONBOARDED,
      script: {
        auth_current_user: [ok(USER)],
        auth_logout: [
          fail('Api', 'logout_needs_confirm', { kinds: 'draft_upload,llm_stream' }),
          fail('Api', 'logout_needs_confirm', { kinds: 'draft_upload,llm_stream' }),
          ok(null),
        ],
      },
    });
    await p.page.getByTestId('profile-menu').waitFor();
    await signOutFromMenu(p);
    await p.page.getByRole('heading', { name: 'Выйти из аккаунта?' }).waitFor();
    await p.page.getByText('Загрузка записи прервётся и продолжится после следующего входа').waitFor();
    await p.page.getByText('Текущий ответ AI будет потерян').waitFor();
    await p.screenshot('sign-out-confirm');
    await p.page.getByRole('button', { name: 'Остаться' }).click();
    await p.page.getByTestId('logout-dialog').waitFor({ state: 'detached' });
    await p.page.getByTestId('profile-menu').waitFor();
    await signOutFromMenu(p);
    await p.page.getByRole('button', { name: 'Всё равно выйти' }).click();
    await p.page.getByRole('heading', { name: 'С возвращением' }).waitFor();
    expect((await p.calls('auth_logout')).map((c) => c.args)).toEqual([{ force: false }, { force: false }, { force: true }]);
    await expect.poll(async () => (await p.calls('tray_set_authenticated')).at(-1)?.args).toEqual({ v: false });
  });

  it('a hard operation refuses with its text', async () => {
    const p = await start({
      storage: ONBOARDED,
      script: { auth_current_user: [ok(USER)], auth_logout: [fail('Api', 'logout_blocked', { kinds: 'recording' })] },
    });
    await signOutFromMenu(p);
    await p.page.getByText('Сначала остановите запись — иначе она будет потеряна').waitFor();
    await p.page.getByTestId('profile-menu').waitFor();
  });

  it('when the core fails to sign out and keeps the tokens, the page says so and stays signed in', async () => {
    const p = await start({
      storage: ONBOARDED,
      script: {
        auth_current_user: [ok(USER)],
        auth_logout: [fail('Network', 'network.no_connection')],
        auth_has_tokens: [ok(true)],
      },
    });
    await signOutFromMenu(p);
    await p.page.getByText(/Не удалось выйти из аккаунта: Нет соединения с сервером/).waitFor();
    expect(await p.page.getByTestId('profile-menu').count()).toBe(1);
  });
});

describe('core events', () => {
  it('the expired session signs out quietly with a toast', async () => {
    const p = await start({ storage: ONBOARDED, script: { auth_current_user: [ok(USER)], auth_logout: [ok(null)] } });
    await p.page.getByTestId('profile-menu').waitFor();
    await p.emit('auth://session-expired');
    await p.page.getByText('Сессия истекла — войдите снова').waitFor();
    await p.page.getByRole('heading', { name: 'С возвращением' }).waitFor();
    expect((await p.calls('auth_logout')).map((c) => c.args)).toEqual([{ force: true }]);
  });

  it('a ready note toasts with the title and opens the recording', async () => {
    const p = await start({ storage: ONBOARDED, script: { auth_current_user: [ok(USER)] } });
    await p.page.getByTestId('profile-menu').waitFor();
    await p.emit('record-notification', { kind: 'ready', title: 'Планёрка', conference_id: 'c-1', draft_id: null, reason_code: null, os_shown: false });
    await p.page.getByText('Расшифровка готова').waitFor();
    await p.page.getByText('Планёрка').waitFor();
    await p.page.getByRole('button', { name: 'Открыть' }).click();
    await p.page.locator('[data-view="conference"]').waitFor();
  });

  it('quit confirmation asks through the shell dialog and confirms', async () => {
    const p = await start({ storage: ONBOARDED, script: { auth_current_user: [ok(USER)], 'plugin:dialog|message': [ok(true)] } });
    await p.page.getByTestId('profile-menu').waitFor();
    await p.emit('app://quit-needs-confirm', 'uploading');
    await expect.poll(async () => (await p.calls('app_quit_confirmed')).length).toBe(1);
    const dialog = (await p.calls('plugin:dialog|message'))[0].args as Record<string, string>;
    expect(dialog).toMatchObject({ title: 'Выход из Mirekoda Recorder', kind: 'warning', okButtonLabel: 'Выйти', cancelButtonLabel: 'Остаться' });
    expect(dialog.message).toContain('Запись ещё отправляется на сервер.');
  });

  it('a workspace that is gone is replaced by the personal one with a warning', async () => {
    const p = await start({
      storage: {
        ...ONBOARDED,
        workspace: JSON.stringify({ state: { activeOrgGuid: 'gone', activeOrgName: 'Старый отдел', collapsedFolders: [] }, version: 0 }),
      },
      script: {
        auth_current_user: [ok(USER)],
        organizations_list: [ok([{ guid: 't', name: 'Команда', type: 'team', owner: { id: 9 } }, { guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } }])],
        conferences_list: [ok({ items: [], total_count: 0 })],
      },
    });
    await p.page.getByText('Воркспейс «Старый отдел» больше недоступен').waitFor();
    await p.page.getByTestId('welcome').waitFor();
    await expect.poll(async () => (await p.calls('recording_set_default_target')).map((c) => c.args)).toEqual([{ orgGuid: 'p' }]);
    await p.page.getByText('Ваша память о').waitFor();
    await p.screenshot('main-welcome');
  });
});

// The settings view, the release notes and the feedback dialog.
import { describe, expect, it } from 'vitest';
import { USER } from './harness';
import { type OpenPage, type Script, args, fail, ok, settings, start } from './recordingPages';

async function openSettings(script: Script = {}, storage: Record<string, unknown> = {}): Promise<OpenPage> {
  const p = await start(script, { storage: settings(storage) });
  await p.page.getByTestId('profile-menu').click();
  await p.page.getByRole('menuitem', { name: /^(Настройки|Settings)$/ }).click();
  await p.page.locator('[data-view="settings"]').waitFor();
  return p;
}

const note = (n: number) => ({
  version: `0.${n}.0`,
  pub_date: `2026-0${1 + (n % 9)}-15T10:00:00Z`,
  notes: `## Версия ${n}\n\n- **исправлено** ${n}`,
});

describe('settings', () => {
  it('switching the language tells the core once and relabels the page', async () => {
    const p = await openSettings({}, { callIgnoredApps: ['zoom.us', 'zoom', 'Slack'] });
    await p.page.getByRole('heading', { name: 'Настройки', level: 1 }).waitFor();
    // Ignored "zoom.us" and "zoom" are one chip.
    const chips = p.page.getByTestId('ignored-app');
    expect(await chips.allTextContents()).toEqual(['Zoom ✕', 'Slack ✕']);
    await p.screenshot('settings');
    await expect.poll(() => args(p, 'i18n_set_locale')).toEqual([{ lang: 'ru' }]);

    await p.page.getByRole('radio', { name: 'English' }).click();
    await p.page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await p.page.getByText('Interface language').waitFor();
    await expect.poll(() => args(p, 'i18n_set_locale')).toEqual([{ lang: 'ru' }, { lang: 'en' }]);
    await p.screenshot('settings-en');

    // Removing the chip removes both names.
    await chips.first().click();
    await expect.poll(() => chips.allTextContents()).toEqual(['Slack ✕']);
    const stored = JSON.parse((await p.page.evaluate(() => localStorage.getItem('mirekoda-settings')))!);
    expect(stored.state).toMatchObject({ language: 'en', callIgnoredApps: ['Slack'] });
  });

  it('the recordings folder: change, a failure, and reset back to the core default', async () => {
    const p = await openSettings({
      recording_get_user_path: [ok('/home/u/Mirekoda')],
      'plugin:dialog|open': [ok('/mnt/bad'), ok('/mnt/rec')],
      recording_set_user_path: [ok(null)],
    });
    const path = p.page.getByTestId('folder-path');
    const reset = p.page.getByTestId('folder-reset');
    await expect.poll(() => path.textContent()).toBe('/home/u/Mirekoda');
    expect(await reset.isDisabled()).toBe(true);

    await p.answer('recording_set_user_path', fail('Validation', 'recording.path_not_writable', { path: '/mnt/bad' }));
    await p.page.getByRole('button', { name: 'Изменить' }).click();
    await p.page.getByText('Не удалось задать путь: Validation: recording.path_not_writable').waitFor();
    expect(await path.textContent()).toBe('/home/u/Mirekoda');
    expect(await reset.isDisabled()).toBe(true);

    await p.answer('recording_set_user_path', ok(null));
    await p.page.getByRole('button', { name: 'Изменить' }).click();
    await expect.poll(() => path.textContent()).toBe('/mnt/rec');
    await expect.poll(() => reset.isDisabled()).toBe(false);
    expect((await args(p, 'plugin:dialog|open'))[0]).toEqual({ options: { directory: true, multiple: false } });

    await p.answer('recording_get_user_path', ok('/home/u/Default'));
    await reset.click();
    await expect.poll(() => path.textContent()).toBe('/home/u/Default');
    expect(await reset.isDisabled()).toBe(true);
    const sets = (await args(p, 'recording_set_user_path')).slice(-3);
    expect(sets).toEqual([{ path: '/mnt/bad' }, { path: '/mnt/rec' }, { path: null }]);
  });

  it('region search, start at login, the screen-title notice and turning AI on', async () => {
    const p = await openSettings({
      'plugin:autostart|is_enabled': [ok(false), ok(true)],
      permissions_check: [ok({ mic: 'granted', screen: 'granted', window_titles: false })],
      auth_accept_terms_of_use: [fail('Network', 'network.other'), ok({ ...USER, did_accept_terms_of_use: true })],
    });
    await p.page.getByTestId('region-button').click();
    const search = p.page.getByPlaceholder('Поиск страны…');
    await search.fill('qqq');
    await p.page.getByText('Не найдено').waitFor();
    await search.fill('germ');
    await p.page.getByRole('button', { name: 'Германия' }).click();
    await expect.poll(() => p.page.getByTestId('region-button').textContent()).toBe('Германия');

    const autostart = p.page.locator('[data-setting="autostart"] input');
    await expect.poll(() => autostart.isDisabled()).toBe(false);
    // Checked only once the shell confirms it.
    await autostart.click();
    await expect.poll(() => autostart.isChecked()).toBe(true);
    expect((await p.calls()).filter((c) => c.cmd.startsWith('plugin:autostart|')).map((c) => c.cmd)).toEqual([
      'plugin:autostart|is_enabled',
      'plugin:autostart|enable',
      'plugin:autostart|is_enabled',
    ]);

    await p.page.getByTestId('titles-missing').waitFor();
    await p.page.getByText('Предлагать запись при созвоне').click();
    await expect.poll(() => p.page.getByTestId('titles-missing').count()).toBe(0);
    await expect.poll(() => p.page.locator('[data-setting="call-auto-record"] input').isDisabled()).toBe(true);

    expect(await p.page.getByTestId('ai-state').textContent()).toBe('Выключены');
    await p.page.locator('[data-setting="ai"]').getByRole('button', { name: 'Включить' }).click();
    const dialog = p.page.getByTestId('ai-dialog');
    await dialog.getByRole('button', { name: 'Включить ИИ' }).click();
    await dialog.getByText('Не удалось включить ИИ. Проверьте соединение и попробуйте ещё раз.').waitFor();
    await dialog.getByRole('button', { name: 'Включить ИИ' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => p.page.getByTestId('ai-state').textContent()).toBe('Включены');
    const stored = JSON.parse((await p.page.evaluate(() => localStorage.getItem('mirekoda-settings')))!);
    expect(stored.state).toMatchObject({ country: 'DE', callDetectionEnabled: false });
  });
});

describe('release notes', () => {
  it('pages by 20, marks the running version, and retries after an error', async () => {
    // 0.32.0 down to 0.13.0, the running version.
    const first = Array.from({ length: 20 }, (_, i) => note(32 - i));
    const p = await openSettings({
      release_notes_list: [ok(first), fail('Network', 'network.other'), ok([note(5), note(4)])],
    });
    await p.page.getByRole('button', { name: 'Что нового в версиях' }).click();
    await p.page.locator('[data-view="release-notes"]').waitFor();
    const notes = p.page.getByTestId('release-note');
    await expect.poll(() => notes.count()).toBe(20);
    const current = p.page.locator('[data-version="0.13.0"]');
    await current.getByText('Текущая версия').waitFor();
    expect(await current.locator('strong').textContent()).toBe('исправлено');
    expect(await p.page.getByText('Текущая версия').count()).toBe(1);
    await p.screenshot('release-notes');

    await p.page.getByRole('button', { name: 'Показать ещё' }).click();
    await p.page.getByText('Ошибка сети. Попробуйте ещё раз').waitFor();
    await p.page.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => notes.count()).toBe(22);
    expect(await p.page.getByRole('button', { name: 'Показать ещё' }).count()).toBe(0);
    expect(await args(p, 'release_notes_list')).toEqual([
      { locale: 'ru', skip: 0, limit: 20 },
      { locale: 'ru', skip: 20, limit: 20 },
      { locale: 'ru', skip: 20, limit: 20 },
    ]);
  });

  it('says when there are no notes, and asks in English for an English page', async () => {
    const p = await openSettings({ release_notes_list: [ok([])] }, { language: 'en' });
    await p.page.getByRole('button', { name: 'What’s new' }).click();
    await p.page.getByText('No release notes yet').waitFor();
    expect(await args(p, 'release_notes_list')).toEqual([{ locale: 'en', skip: 0, limit: 20 }]);
  });
});

describe('feedback', () => {
  it('says the logs are attached, keeps the dialog after a failure, and sends on Ctrl+Enter', async () => {
    const p = await start({ feedback_send: [fail('Network', 'feedback.delivery_failed'), ok(null)] });
    await p.page.getByTestId('profile-menu').click();
    await p.page.getByRole('menuitem', { name: 'Сообщить об ошибке' }).click();
    const dialog = p.page.getByTestId('feedback-dialog');
    await dialog.getByText('Сообщение уйдёт команде Mirekoda').waitFor();
    expect(await p.page.getByTestId('feedback-logs').textContent()).toBe(
      'К сообщению приложатся журналы программы (без личных данных)',
    );
    const send = dialog.getByRole('button', { name: 'Отправить' });
    const text = p.page.getByTestId('feedback-text');
    expect(await text.getAttribute('placeholder')).toBe('Что пошло не так? Что вы делали и что ожидали увидеть');
    await text.fill('   ');
    expect(await send.isDisabled()).toBe(true);
    expect(await p.page.getByTestId('feedback-left').count()).toBe(0);

    // Near the budget the count of what is left shows (4000 − "[Ошибка] ").
    await text.fill('а'.repeat(3991 - 10));
    expect(await p.page.getByTestId('feedback-left').textContent()).toBe('Осталось 10');
    await text.fill('  Запись обрывается на паузе  ');
    await p.screenshot('feedback');
    await send.click();
    expect(await p.page.getByTestId('feedback-error').textContent()).toBe('Не удалось отправить сообщение. Попробуйте позже');
    expect(await text.inputValue()).toBe('  Запись обрывается на паузе  ');

    await text.press('Control+Enter');
    await p.page.getByText('Спасибо, сообщение отправлено').waitFor();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await args(p, 'feedback_send')).toEqual([
      { text: '[Ошибка] Запись обрывается на паузе' },
      { text: '[Ошибка] Запись обрывается на паузе' },
    ]);
  });
});

// The update offer: the card and its install with progress, the mandatory modal, the disk refusal,
// the error kinds, the quit refusal during an install and the "updated" toast after a restart.
import { describe, expect, it } from 'vitest';
import { wait } from './harness';
import { type OpenPage, args, fail, ok, start } from './recordingPages';

const OFFER = { updateAvailable: true, mandatory: false, currentVersion: '0.13.0', latestVersion: '0.14.0', minVersion: '0.12.0', notes: 'Быстрее **запись**', pubDate: null };
const MANDATORY = { ...OFFER, updateAvailable: false, mandatory: true, latestVersion: '0.14.0', minVersion: '0.14.0' };
const GIB = 1024 ** 3;

const card = (p: OpenPage) => p.page.getByTestId('update-card');
const modal = (p: OpenPage) => p.page.getByTestId('update-modal');
const toastWith = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text });

describe('update offer', () => {
  it('offers an update in the card and installs it with progress', async () => {
    const p = await start({
      update_check_policy: [ok(OFFER)],
      update_available_disk_bytes: [ok(10 * GIB)],
      'plugin:updater|check': [ok({ rid: 4, version: '0.14.0', currentVersion: '0.13.0' })],
      'plugin:updater|download': [wait],
    });
    await card(p).getByText('Доступно обновление').waitFor();
    expect(await card(p).textContent()).toContain('Версия 0.14.0');
    expect(await card(p).textContent()).toContain('Новое');
    expect(await card(p).locator('strong', { hasText: 'запись' }).count()).toBe(1);
    await card(p).getByRole('button', { name: 'Обновить' }).click();
    await expect.poll(() => p.waiting('plugin:updater|download')).toBe(1);
    expect(await args(p, 'update_set_downloading')).toEqual([{ downloading: true }]);
    expect(await args(p, 'plugin:updater|check')).toEqual([{ timeout: 30000 }]);
    expect(await args(p, 'plugin:updater|download')).toEqual([{ rid: 4, timeout: 300000 }]);
    await p.emit('updater://download-progress', { rid: 4, event: 'Started', data: { contentLength: 2000 } });
    await p.emit('updater://download-progress', { rid: 4, event: 'Progress', data: { chunkLength: 1000 } });
    await card(p).getByText('Загрузка обновления… 50%').waitFor();
    await p.screenshot('update-card-downloading');
    await p.release('plugin:updater|download', { ok: null });
    await card(p).getByText('Обновление установлено. Перезапустите приложение, чтобы завершить.').waitFor();
    const order = (await p.calls())
      .map((c) => c.cmd)
      .filter((c) => c.startsWith('update_') || c.startsWith('plugin:updater') || c === 'app_relaunch');
    expect(order).toEqual([
      'update_check_policy',
      'update_available_disk_bytes',
      'update_set_downloading',
      'plugin:updater|check',
      'plugin:updater|download',
      'update_begin_install',
      'plugin:updater|install',
      'app_relaunch',
      'update_set_in_progress',
    ]);
    expect(await args(p, 'update_set_in_progress')).toEqual([{ updating: false }]);
  });

  it('"Later" hides the card', async () => {
    const p = await start({ update_check_policy: [ok(OFFER)] });
    await card(p).waitFor();
    await card(p).getByRole('button', { name: 'Позже' }).click();
    await card(p).waitFor({ state: 'detached' });
  });

  it('asks for a mandatory update in a modal and says when the version is not ready', async () => {
    const p = await start({
      update_check_policy: [ok(MANDATORY)],
      update_available_disk_bytes: [ok(10 * GIB)],
      'plugin:updater|check': [ok(null)],
    });
    await modal(p).getByText('Требуется обновление').waitFor();
    expect(await modal(p).textContent()).toContain('Установлена устаревшая версия. Чтобы продолжить работу, обновитесь до 0.14.0.');
    expect(await card(p).count()).toBe(0);
    await modal(p).getByRole('button', { name: 'Обновить сейчас' }).click();
    await modal(p)
      .getByText('Новая версия для вашей системы ещё готовится. Попробуйте позже или скачайте её вручную.')
      .waitFor();
    await p.screenshot('update-modal-not-ready');
    await modal(p).getByRole('button', { name: 'Скачать вручную' }).click();
    await expect.poll(() => args(p, 'plugin:opener|open_url')).toEqual([{ url: 'https://mirekoda.ru/download/linux' }]);
    await modal(p).getByRole('button', { name: 'Закрыть приложение' }).click();
    await expect.poll(async () => (await p.calls('app_quit_confirmed')).length).toBe(1);
    // The modal cannot be dismissed.
    await p.page.keyboard.press('Escape');
    expect(await modal(p).isVisible()).toBe(true);
  });

  it('stops before any download with less than 600 MiB free', async () => {
    const p = await start({ update_check_policy: [ok(OFFER)], update_available_disk_bytes: [ok(600 * 1024 ** 2 - 1)] });
    await card(p).getByRole('button', { name: 'Обновить' }).click();
    await card(p).getByText('Недостаточно места на диске для обновления.').waitFor();
    expect(await card(p).textContent()).toContain('Не удалось обновиться');
    expect(await p.calls('plugin:updater|check')).toEqual([]);
    expect(await p.calls('update_set_downloading')).toEqual([]);
  });

  it('shows the text of each error kind and retries', async () => {
    const rows: Array<[string, string]> = [
      ['signature verification failed: another key', 'Не удалось проверить подпись обновления. Попробуйте позже.'],
      ['the update request timed out: 300000 ms', 'Превышено время ожидания. Проверьте соединение и попробуйте снова.'],
      ['network error: Could not connect to server', 'Проблема с сетью. Проверьте интернет и попробуйте снова.'],
      ['No space left on device', 'Недостаточно места на диске для обновления.'],
      ['Permission denied', 'Не удалось установить обновление (нет прав на запись). Убедитесь, что приложение в «Программы»/Applications.'],
      ['', 'Что-то пошло не так при обновлении.'],
    ];
    const p = await start({
      update_check_policy: [ok(OFFER)],
      update_available_disk_bytes: [ok(10 * GIB)],
      'plugin:updater|check': [ok({ rid: 1, version: '0.14.0' })],
    });
    await card(p).waitFor();
    for (const [message, text] of rows) {
      await p.answer('plugin:updater|download', { err: message });
      await card(p).getByRole('button', { name: /^(Обновить|Повторить)$/ }).click();
      await card(p).getByTestId('update-error').filter({ hasText: text }).waitFor();
    }
    const logged = (await args(p, 'frontend_log')) as Array<{ level: string; message: string }>;
    expect(logged.filter((l) => l.message.startsWith('[update] failed')).map((l) => l.message)).toEqual([
      '[update] failed (signature): signature verification failed: another key',
      '[update] failed (timeout): the update request timed out: 300000 ms',
      '[update] failed (network): network error: Could not connect to server',
      '[update] failed (disk): No space left on device',
      '[update] failed (install): Permission denied',
      '[update] failed (unknown): ',
    ]);
  });

  it('brings the offer back when a recording started during the download', async () => {
    const p = await start({
      update_check_policy: [ok(OFFER)],
      update_available_disk_bytes: [ok(10 * GIB)],
      'plugin:updater|check': [ok({ rid: 1, version: '0.14.0' })],
      update_begin_install: [fail('Api', 'update.recording_active')],
    });
    await card(p).getByRole('button', { name: 'Обновить' }).click();
    await toastWith(p, 'Обновление отложено: идёт запись. Установите его после окончания записи.').waitFor();
    await card(p).getByRole('button', { name: 'Обновить' }).waitFor();
    expect(await p.calls('plugin:updater|install')).toEqual([]);
  });

  it('warns when quitting is refused during an install, and says once that the app was updated', async () => {
    // The version is held until the page is up: the toast it brings leaves on its own timer, which
    // a slow start-up could run out before the test looked.
    const p = await start(
      { 'plugin:app|version': [wait] },
      { storage: { 'mirekoda-settings': JSON.stringify({ state: { language: 'ru', _detected: true, lastSeenVersion: '0.12.0' }, version: 2 }) } },
    );
    await p.answer('plugin:app|version', ok('0.13.0'));
    await expect.poll(() => p.waiting('plugin:app|version')).toBeGreaterThan(0);
    while (await p.release('plugin:app|version', { ok: '0.13.0' }));
    const updated = toastWith(p, 'Приложение обновлено до 0.13.0');
    await updated.waitFor();
    await updated.getByRole('button', { name: 'Что нового' }).waitFor();
    const stored = await p.page.evaluate(() => JSON.parse(localStorage.getItem('mirekoda-settings') ?? '{}'));
    expect(stored.state.lastSeenVersion).toBe('0.13.0');
    await p.emit('update://quit-blocked', null);
    const blocked = toastWith(p, 'Идёт установка обновления — дождитесь завершения.');
    await blocked.waitFor();
    expect(await blocked.count()).toBe(1);
  });
});

// The recording panel and the recording events against the fake bridge.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ONBOARDED, type OpenOptions, type OpenPage, type Script, USER, fail, launchBrowser, ok, openMain, startPageServer } from './harness';

let browser: Browser;
let server: Awaited<ReturnType<typeof startPageServer>>;
let open: OpenPage | null = null;

beforeAll(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});
afterEach(async () => {
  const errors = open?.errors ?? [];
  await open?.context.close();
  open = null;
  expect(errors).toEqual([]);
});

const GRANTED = { mic: 'granted', screen: 'granted' };
const DEVICES = {
  microphones: [
    { id: 'bt', name: 'Наушники', is_default: true, transport: 'bluetooth' },
    { id: 'usb', name: 'USB микрофон', is_default: false, transport: 'usb' },
    { id: 'in', name: 'Встроенный', is_default: false, transport: 'builtin' },
  ],
  system_outputs: [
    { id: 'spk', name: 'Динамики', is_default: true, transport: 'builtin' },
    { id: 'hdmi', name: 'HDMI', is_default: false, transport: 'hdmi' },
  ],
};
const ORGS = [{ guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } }];
// The fake clock starts at 09:00:01 UTC, 12:00 in Moscow.
const TOPIC = 'Mirekoda_2026-03-02_12-00';
const SAVE_OPTS = { topic: TOPIC, language: 'auto', speakers_count: -1, denoiser: 0 };
// Without the fake clock the topic names the minute the test ran in.
const SAVE_OPTS_ANY = expect.objectContaining({ language: 'auto', speakers_count: -1, denoiser: 0 });

function settings(state: Record<string, unknown>): Record<string, string> {
  return { 'mirekoda-settings': JSON.stringify({ state: { language: 'ru', _detected: true, ...state }, version: 2 }) };
}

async function start(script: Script, options: Omit<OpenOptions, 'script'> = {}): Promise<OpenPage> {
  open = await openMain(browser, server.url, {
    ...options,
    storage: { ...ONBOARDED, ...settings({}), ...options.storage },
    script: {
      auth_current_user: [ok(USER)],
      organizations_list: [ok(ORGS)],
      conferences_list: [ok({ items: [], total_count: 0 })],
      permissions_check: [ok(GRANTED)],
      permissions_probe_screen: [ok(true)],
      audio_list_devices: [ok(DEVICES)],
      recording_disk_status: [ok({ available_bytes: 50e9, blocked: false, remaining_ms: 1e9 })],
      ...script,
    },
  });
  await open.page.getByTestId('profile-menu').waitFor();
  // Recordings go into the active workspace: wait until the list has chosen it. The query cache
  // hands its results on through timers, which a paused clock has to be moved for.
  const page = open.page;
  await expect
    .poll(async () => {
      if (options.clock) await page.clock.runFor(10);
      return page.locator('.mk-workspace-name').textContent();
    })
    .toBe('Личное');
  return open;
}

async function openPanel(p: OpenPage): Promise<void> {
  await p.emit('tray://open-record-panel');
  await p.page.locator('[data-view="recording"]').waitFor();
}

const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);

/** Puts a running recording into the page's store, as the core's events do. */
async function running(p: OpenPage, id: string, status = 'recording'): Promise<void> {
  await p.emit('recording-state-changed', { recording_id: id, status, mic_muted: false, mic_available: true });
}

describe('permission check', () => {
  it('asks for what is missing, polls, and continues once both are granted', async () => {
    const p = await start({
      permissions_check: [ok({ mic: 'not_determined', screen: 'denied' })],
      permissions_request_mic: [ok(true)],
      permissions_request_screen: [ok(false)],
    });
    await openPanel(p);
    await p.page.getByRole('heading', { name: 'Нужны разрешения' }).waitFor();
    await p.page.getByText('Чтобы записывать встречи, дайте доступ к микрофону и системному звуку').waitFor();
    await p.page.getByText('Запись вашего голоса').waitFor();
    await p.answer('permissions_check', ok({ mic: 'granted', screen: 'denied' }));
    await p.page.getByRole('button', { name: 'Разрешить микрофон' }).click();
    await p.page.getByText('Разрешено').waitFor();
    expect(await args(p, 'permissions_request_mic')).toHaveLength(1);
    await p.page.getByRole('button', { name: 'Разрешить системный звук' }).click();
    await p.page.getByRole('button', { name: 'Открыть настройки' }).waitFor();
    await p.screenshot('recording-permissions');
    // The next poll finds both granted: the probe passes and the set-up shows.
    await p.answer('permissions_check', ok(GRANTED));
    await p.page.getByRole('heading', { name: 'Новая запись' }).waitFor();
    expect(await args(p, 'permissions_probe_screen')).toHaveLength(1);
  });

  it('a probe that fails offers the restart', async () => {
    const p = await start({ permissions_probe_screen: [ok(false)] });
    await openPanel(p);
    await p.page.getByText('Чтобы системный звук заработал, приложение нужно перезапустить').waitFor();
    await p.page.getByRole('button', { name: 'Перезапустить сейчас' }).click();
    await expect.poll(() => args(p, 'app_relaunch')).toHaveLength(1);
  });
});

describe('source set-up', () => {
  it('a stored bluetooth microphone shows the advice, which switches to the built-in one', async () => {
    const p = await start({}, { storage: settings({ micDeviceId: 'bt', sysDeviceId: 'gone' }) });
    await openPanel(p);
    await p.page.getByText('Настройте источники звука и нажмите «Начать»').waitFor();
    // A stored output that is gone falls back to the default one.
    expect(await p.page.getByTestId('system-select').inputValue()).toBe('spk');
    expect(await p.page.getByTestId('system-select').locator('option').first().textContent()).toBe('Динамики (default)');
    await p.page.getByText('При записи с микрофона «Наушники» Bluetooth-наушники перейдут в гарнитурный режим', { exact: false }).waitFor();
    await p.page.getByText('После начала записи панель управления будет в верхней части экрана').waitFor();
    await p.screenshot('recording-setup');
    await p.page.getByRole('button', { name: 'Использовать встроенный микрофон' }).click();
    expect(await p.page.getByTestId('mic-select').inputValue()).toBe('in');
    expect(await p.page.getByTestId('bluetooth-notice').count()).toBe(0);
    const stored = JSON.parse((await p.page.evaluate(() => localStorage.getItem('mirekoda-settings')))!);
    expect(stored.state.micDeviceId).toBe('in');
    // "Понятно" puts the one line in place of the hint for good.
    await p.page.getByRole('button', { name: 'Понятно' }).click();
    await p.page.getByText('После старта окно свернётся — запись управляется панелью в верхней части экрана.').waitFor();
  });

  it('a blocked disk disables the start and says how much is left', async () => {
    const p = await start({ recording_disk_status: [ok({ available_bytes: 312_500_000, blocked: true, remaining_ms: 0 })] });
    await openPanel(p);
    await p.page.getByText('На диске осталось 312 МБ. Освободите хотя бы 500 МБ, чтобы начать запись').waitFor();
    expect(await p.page.getByRole('button', { name: 'Начать запись' }).isDisabled()).toBe(true);
  });

  it('the sound check restarts when a source changes and stops by itself after 30 s', async () => {
    const p = await start({}, { clock: true });
    await openPanel(p);
    await p.page.getByRole('button', { name: 'Проверить звук' }).click();
    await p.page.getByRole('button', { name: 'Остановить проверку' }).waitFor();
    await expect.poll(() => args(p, 'recording_preview_start')).toEqual([
      { opts: { system_device_id: 'spk', include_mic: true, mic_device_id: 'in' }, seq: 1 },
    ]);
    await p.emit('audio-level', { mic: 0.5, system: 1 });
    await p.page.getByTestId('level-system').getByText('100%').waitFor();
    await p.page.getByTestId('system-select').selectOption('hdmi');
    await expect.poll(async () => (await args(p, 'recording_preview_start')).at(-1)).toEqual({
      opts: { system_device_id: 'hdmi', include_mic: true, mic_device_id: 'in' },
      seq: 2,
    });
    await p.page.clock.runFor(29_900);
    expect(await args(p, 'recording_preview_stop')).toEqual([]);
    await p.page.clock.runFor(200);
    await expect.poll(() => args(p, 'recording_preview_stop')).toEqual([{ seq: 3 }]);
    await p.page.getByRole('button', { name: 'Проверить звук' }).waitFor();
    await p.page.getByTestId('level-system').getByText('0%').waitFor();
  });

  it('a preview that fails to start shows the error and switches the check off', async () => {
    const p = await start({ recording_preview_start: [fail('Audio', 'audio.generic', { message: 'нет устройства' })] });
    await openPanel(p);
    await p.page.getByRole('button', { name: 'Проверить звук' }).click();
    await p.page.getByText('Ошибка звука: нет устройства').waitFor();
    await p.page.getByRole('button', { name: 'Проверить звук' }).waitFor();
  });
});

describe('recording', () => {
  it('starts, shows time and size, pauses, resumes and stops into the list of its workspace', async () => {
    const p = await start({ recording_start: [ok('r-1')], recording_stop: [ok('d-1')] }, { clock: true });
    await openPanel(p);
    await p.page.getByRole('button', { name: 'Начать запись' }).click();
    await p.page.getByRole('button', { name: 'Стоп и сохранить' }).waitFor();
    expect(await args(p, 'recording_start')).toEqual([
      {
        opts: {
          source: 'panel',
          include_mic: true,
          system_device_id: 'spk',
          mic_device_id: 'in',
          target_org_guid: 'p',
          target_folder_guid: null,
        },
      },
    ]);
    await expect.poll(() => args(p, 'plugin:window|hide')).toHaveLength(1);
    await p.emit('recording-progress', { elapsed_ms: 65_000, file_size_bytes: 1536 });
    await p.page.getByTestId('recording-time').getByText('01:05').waitFor();
    await p.page.getByTestId('recording-size').getByText('1.5 KB').waitFor();
    // The time runs on between progresses.
    await p.page.clock.runFor(1_000);
    await p.page.getByTestId('recording-time').getByText('01:06').waitFor();
    await p.screenshot('recording-running');
    await p.page.getByRole('button', { name: 'Пауза' }).click();
    await p.page.getByRole('button', { name: 'Продолжить' }).waitFor();
    expect(await args(p, 'recording_pause')).toEqual([{ id: 'r-1' }]);
    await p.page.clock.runFor(5_000);
    expect(await p.page.getByTestId('recording-time').textContent()).toBe('01:05');
    await p.page.getByRole('button', { name: 'Продолжить' }).click();
    await p.page.getByRole('button', { name: 'Пауза' }).waitFor();
    expect(await args(p, 'recording_resume')).toEqual([{ id: 'r-1' }]);
    await p.page.getByRole('button', { name: 'Заглушить' }).click();
    await p.page.getByRole('button', { name: 'Включить' }).waitFor();
    expect(await args(p, 'recording_set_mic_muted')).toEqual([{ muted: true }]);
    await p.page.getByRole('button', { name: 'Стоп и сохранить' }).click();
    await p.page.locator('[data-view="list"]').waitFor();
    expect(await args(p, 'recording_stop')).toEqual([{ id: 'r-1', saveOpts: SAVE_OPTS, submit: true }]);
    expect(await p.page.getByTestId('recording-chip').count()).toBe(0);
  });

  it('while stopping shows the saving line; the chip of the list follows the state', async () => {
    const p = await start({ recording_stop: [{ hang: true }] }, { clock: true });
    await running(p, 'r-1');
    await p.emit('recording-progress', { elapsed_ms: 5_000, file_size_bytes: 10 });
    await p.page.getByRole('button', { name: 'Все записи' }).click();
    await p.page.getByTestId('recording-chip').getByText('Идёт запись · 00:05').waitFor();
    await running(p, 'r-1', 'paused');
    await p.page.getByTestId('recording-chip').getByText('Пауза · 00:05').waitFor();
    await p.page.getByTestId('recording-chip').click();
    await p.page.getByRole('button', { name: 'Стоп и сохранить' }).click();
    await p.page.getByText('Сохраняем запись…').waitFor();
    await p.page.getByRole('button', { name: 'Отправляем…' }).waitFor();
    await p.page.getByRole('button', { name: 'Все записи' }).click();
    await p.page.getByTestId('recording-chip').getByText('Сохранение...').waitFor();
  });

  it('device trouble shows its notice; blocking details can be copied', async () => {
    const p = await start({});
    await running(p, 'r-1');
    await openPanel(p);
    await p.emit('recording-device-lost', { kind: 'system', lost: true });
    await p.page.getByText('Системный звук отключён — запись продолжается.').waitFor();
    expect(await p.page.getByRole('button', { name: 'Сменить микрофон' }).count()).toBe(0);
    await p.emit('recording-device-lost', { kind: 'mic', lost: true });
    await p.page.getByText('Микрофон отключён — запись продолжается, подключите устройство.').waitFor();
    await p.emit('recording-mic-blocked', { blocked: true, details: 'policy: denied' });
    await p.page.getByText('Микрофон заблокирован — скорее всего, антивирусом', { exact: false }).waitFor();
    await p.page.getByRole('button', { name: 'Скопировать сводку для поддержки' }).waitFor();
    await p.page.getByRole('button', { name: 'Сменить микрофон' }).click();
    expect(await p.page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid)).toBe('running-mic-select');
    await p.page.getByTestId('running-mic-select').selectOption('usb');
    await expect.poll(() => args(p, 'recording_set_mic_device')).toEqual([{ deviceId: 'usb' }]);
  });

  it('a start refused for the cooldown opens nothing else and keeps the set-up', async () => {
    const p = await start({ recording_start: [fail('Api', 'recording.cooldown', { remaining_ms: '60000' })] });
    await openPanel(p);
    await p.page.getByRole('button', { name: 'Начать запись' }).click();
    await expect.poll(() => args(p, 'recording_start')).toHaveLength(1);
    await p.page.getByRole('heading', { name: 'Новая запись' }).waitFor();
    expect(await args(p, 'plugin:window|hide')).toEqual([]);
  });
});

describe('stop failures', () => {
  const rows: Array<{ name: string; script: Script; panel: string; toast: string | null }> = [
    {
      name: '"not active" resets the store',
      script: { recording_stop: [fail('Api', 'recording.not_active')] },
      panel: 'setup',
      toast: null,
    },
    {
      name: 'another failure while the core still holds the recording leaves it on the save screen',
      script: { recording_stop: [fail('Internal', 'recording.save_failed')], recording_get_overlay_state: [ok({ status: 'stopped', recording_id: 'r-1' })] },
      panel: 'save',
      toast: 'Не удалось сохранить запись',
    },
    {
      name: 'another failure when the core holds nothing resets',
      script: { recording_stop: [fail('Internal', 'recording.save_failed')], recording_get_overlay_state: [fail('Api', 'recording.not_active')] },
      panel: 'setup',
      toast: 'Не удалось сохранить запись',
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const p = await start({ ...row.script, recording_get_overlay_state: [ok(null)] });
      await running(p, 'r-1');
      await openPanel(p);
      if (row.script.recording_get_overlay_state) await p.answer('recording_get_overlay_state', ...row.script.recording_get_overlay_state);
      await p.page.getByRole('button', { name: 'Стоп и сохранить' }).click();
      await p.page.locator(`[data-panel="${row.panel}"]`).waitFor();
      if (row.toast) await p.page.getByText(row.toast, { exact: false }).first().waitFor();
    });
  }
});

describe('save screen', () => {
  async function saveScreen(script: Script, options: Omit<OpenOptions, 'script'> = {}): Promise<OpenPage> {
    // A capture that ended while the page was closed: the first stop fails and the core keeps it.
    const p = await start(
      {
        recording_get_overlay_state: [ok({ status: 'stopped', recording_id: 'r-9', elapsed_ms: 185_400, file_size_bytes: 3.35 * 1024 ** 2 })],
        recording_stop: [fail('Internal', 'recording.save_failed'), ok('d-9')],
        ...script,
      },
      { clock: true, ...options },
    );
    await p.page.getByRole('heading', { name: 'Сохранение записи' }).waitFor();
    return p;
  }

  it('shows the summary and the default topic, and submits with the topic', async () => {
    const p = await saveScreen({});
    await p.page.getByText('3 мин 05 сек · 3.4 МБ').waitFor();
    expect(await p.page.getByRole('textbox').inputValue()).toBe(TOPIC);
    await p.screenshot('recording-save');
    await p.page.getByRole('textbox').fill('Планёрка');
    await p.page.getByRole('button', { name: 'Отправить на обработку' }).click();
    await p.page.locator('[data-view="list"]').waitFor();
    expect((await args(p, 'recording_stop')).at(-1)).toEqual({
      id: 'r-9',
      saveOpts: { ...SAVE_OPTS, topic: 'Планёрка' },
      submit: true,
    });
  });

  it('"Аудио" saves without submitting and copies to the chosen path with ".mp3"', async () => {
    const p = await saveScreen({ 'plugin:dialog|save': [ok('/home/olga/Встреча')], drafts_export_copy: [ok(null)] });
    await p.page.getByRole('textbox').fill('Итоги: 1/2 "квартала"?');
    await p.page.getByRole('button', { name: 'Аудио', exact: true }).click();
    // Toasts appear through timers: move the paused clock until it shows.
    await expect
      .poll(async () => {
        await p.page.clock.runFor(50);
        return p.page.getByText('Копия сохранена').count();
      })
      .toBe(1);
    expect((await args(p, 'recording_stop')).at(-1)).toMatchObject({ id: 'r-9', submit: false });
    expect(await args(p, 'plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'Итоги_ 1_2 _квартала__.mp3', filters: [{ name: 'MP3', extensions: ['mp3'] }] } },
    ]);
    expect(await args(p, 'drafts_export_copy')).toEqual([{ id: 'd-9', destPath: '/home/olga/Встреча.mp3' }]);
  });

  it('deletion asks first; "Нет, вернуться" keeps it, "Да, удалить" cancels the recording', async () => {
    const p = await saveScreen({ recording_cancel: [ok(null)] });
    await p.page.getByRole('button', { name: 'Удалить запись' }).click();
    await p.page.getByText('Запись будет удалена без возможности восстановления. Продолжить?').waitFor();
    await p.page.getByRole('button', { name: 'Нет, вернуться' }).click();
    await p.page.getByTestId('delete-dialog').waitFor({ state: 'detached' });
    expect(await args(p, 'recording_cancel')).toEqual([]);
    await p.page.getByRole('button', { name: 'Удалить запись' }).click();
    await p.page.getByRole('button', { name: 'Да, удалить' }).click();
    await p.page.getByTestId('welcome').or(p.page.getByTestId('welcome-loading')).first().waitFor();
    expect(await args(p, 'recording_cancel')).toEqual([{ id: 'r-9' }]);
  });
});

describe('recording events', () => {
  const stops: Array<{ reason: string; payload?: Record<string, unknown>; text: string; submit: boolean | null }> = [
    { reason: 'write_failed', text: 'Проблема записи на диск (возможно, не хватает места). Запись остановлена, записанное сохранено — отправьте его, когда освободите место', submit: false },
    { reason: 'file_size_limit', text: 'Запись остановлена: достигнут лимит размера файла (1,5 ГБ). Записанное отправлено на обработку', submit: true },
    { reason: 'duration_limit', text: 'Запись остановлена: достигнута максимальная длительность (4 ч 59 мин). Записанное отправлено на обработку', submit: true },
    { reason: 'disk_space', text: 'Место на диске закончилось. Запись остановлена и отправлена в обработку', submit: true },
    { reason: 'system_sleep', text: 'Запись остановлена: компьютер уходил в сон. Записанное до сна отправлено на обработку', submit: true },
    { reason: 'plan_limit', text: 'Достигнут лимит длительности тарифа. Запись остановлена и отправлена в обработку', submit: true },
    {
      reason: 'processing_failed',
      payload: { draft_id: 'd-5' },
      text: 'Запись прервалась из-за сбоя. Записанное сохранено — начните новую запись, чтобы не потерять остаток созвона.',
      submit: null,
    },
    {
      reason: 'processing_failed',
      payload: { error: 'recording.finalize_failed' },
      text: 'Запись прервалась из-за сбоя, звук не успел записаться. Начните новую запись.',
      submit: null,
    },
    {
      reason: 'processing_failed',
      text: 'Запись прервалась из-за сбоя и не сохранилась — она появится в списке после перезапуска приложения. Начните новую запись.',
      submit: null,
    },
  ];
  for (const row of stops) {
    it(`"recording-stopped" ${row.reason} ${JSON.stringify(row.payload ?? {})}`, async () => {
      const p = await start({ recording_stop: [ok('d-1')] });
      await running(p, 'r-1');
      await p.emit('recording-stopped', { id: 'r-1', reason: row.reason, error: null, draft_id: null, ...row.payload });
      await p.page.getByText(row.text).waitFor();
      const stopsSent = await args(p, 'recording_stop');
      if (row.submit === null) expect(stopsSent).toEqual([]);
      else expect(stopsSent).toEqual([{ id: 'r-1', saveOpts: SAVE_OPTS_ANY, submit: row.submit }]);
    });
  }

  it('"user" while the page\'s own stop runs changes nothing; otherwise the store is reset', async () => {
    const p = await start({ recording_stop: [{ hang: true }] });
    await running(p, 'r-1');
    await openPanel(p);
    await p.page.getByRole('button', { name: 'Стоп и сохранить' }).click();
    await p.page.getByText('Сохраняем запись…').waitFor();
    await p.emit('recording-stopped', { id: 'r-1', reason: 'user' });
    expect(await p.page.getByText('Сохраняем запись…').count()).toBe(1);
    await running(p, 'r-2');
    await p.page.getByText('Сохраняем запись…').waitFor({ state: 'detached' });
    await p.emit('recording-stopped', { id: 'r-2', reason: 'user' });
    await p.page.getByRole('heading', { name: 'Новая запись' }).waitFor();
  });

  it('warnings, the session state and the cooldown', async () => {
    const p = await start({});
    await running(p, 'r-1');
    await p.emit('recording-warning', { kind: 'disk_space', remaining_minutes: 12 });
    await p.page.getByText('Свободного места хватит примерно на 12 мин записи').waitFor();
    await p.emit('recording-warning', { kind: 'duration' });
    await p.page.getByText('Запись приближается к лимиту 5 часов — она скоро остановится').waitFor();
    await p.emit('recording-warning', { kind: 'other', message: 'Что-то с записью' });
    await p.page.getByText('Что-то с записью').waitFor();
    await p.emit('recording-session-state', { id: 'r-other', state: 'dead' });
    await p.emit('recording-session-state', { id: 'r-1', state: 'dead' });
    await p.page.getByText('Запись больше не подтверждена как созвон — минуты спишутся из квоты загрузок').waitFor();
    expect(await p.page.getByText('Запись больше не подтверждена как созвон', { exact: false }).count()).toBe(1);
    await p.emit('recording-cooldown-changed', { remaining_ms: 600_000, started: true });
    await p.page.getByText('Следующую запись можно начать через 10 минут').waitFor();
    await p.page.getByRole('button', { name: 'С подпиской — сразу →' }).click();
    await p.page.locator('[data-view="billing"]').waitFor();
  });
});

describe('start from the tray', () => {
  it('with the permissions granted starts with the chosen devices and hides the window', async () => {
    const p = await start({ recording_start: [ok('r-7')] }, { storage: settings({ micEnabled: false }) });
    await p.emit('tray://instant-record');
    await expect.poll(() => args(p, 'recording_start')).toEqual([
      {
        opts: {
          source: 'tray',
          include_mic: false,
          system_device_id: 'spk',
          mic_device_id: null,
          target_org_guid: 'p',
          target_folder_guid: null,
        },
      },
    ]);
    await expect.poll(() => args(p, 'plugin:window|hide')).toHaveLength(1);
    const stored = JSON.parse((await p.page.evaluate(() => localStorage.getItem('mirekoda-settings')))!);
    expect(stored.state).toMatchObject({ sysDeviceId: 'spk', micDeviceId: 'in', recordingStartCount: 1 });
  });

  it('a failure logs the error, opens the panel and shows its text', async () => {
    const p = await start({ recording_start: [fail('Api', 'recording.finalizing')] });
    await p.emit('tray://instant-record');
    await p.page.getByText('Сохраняем предыдущую запись — подождите несколько секунд').waitFor();
    await p.page.locator('[data-view="recording"]').waitFor();
    const logged = (await args(p, 'frontend_log')) as Array<{ level: string; message: string }>;
    expect(logged.some((l) => l.level === 'error' && l.message.startsWith('instant-record failed: {"code":"recording.finalizing"'))).toBe(true);
  });

  it('the tray\'s stop finishes with submitting', async () => {
    const p = await start({ recording_stop: [ok('d-1')] });
    await running(p, 'r-1');
    await p.emit('tray://stop-recording');
    await expect.poll(async () => (await args(p, 'recording_stop')).map((a) => (a as { submit: boolean }).submit)).toEqual([true]);
  });

  it('quitting during a recording saves it without submitting before confirming', async () => {
    const p = await start({ 'plugin:dialog|message': [ok(true)], recording_stop: [ok('d-1')] }, { clock: true });
    await running(p, 'r-1');
    await p.emit('app://quit-needs-confirm', 'recording');
    await expect.poll(() => args(p, 'app_quit_confirmed')).toHaveLength(1);
    expect(await args(p, 'recording_stop')).toEqual([{ id: 'r-1', saveOpts: SAVE_OPTS, submit: false }]);
  });
});

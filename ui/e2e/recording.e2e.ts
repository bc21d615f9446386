// The recording panel while a recording runs, its stop and the save screen.
import { describe, expect, it } from 'vitest';
import { SAVE_OPTS, TOPIC, args, fail, ok, openPanel, running, start, type OpenOptions, type OpenPage, type Script } from './recordingPages';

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
    // The cooldown dialog says how long to wait; behind it the set-up stays.
    await p.page.getByTestId('cooldown-dialog').getByRole('button', { name: 'Подожду' }).click();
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

  it('"Аудио" saves without submitting and copies to the path the dialog answered', async () => {
    // The dialog answers with the filter's extension added; the page sends the path unchanged.
    const p = await saveScreen({ 'plugin:dialog|save': [ok('/home/olga/Встреча.mp3')], drafts_export_copy: [ok(null)] });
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

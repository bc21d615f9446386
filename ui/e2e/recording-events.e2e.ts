// The core's recording events and the tray's requests.
import { describe, expect, it } from 'vitest';
import { wait } from './harness';
import { SAVE_OPTS, SAVE_OPTS_ANY, args, fail, ok, openPanel, running, settings, start } from './recordingPages';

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
  it('"recording-stopped": each reason sends its stop and shows its text', async () => {
    const p = await start({ recording_stop: [ok('d-1')] });
    for (const [i, row] of stops.entries()) {
      const id = `r-${i}`;
      await running(p, id);
      const before = (await args(p, 'recording_stop')).length;
      await p.emit('recording-stopped', { id, reason: row.reason, error: null, draft_id: null, ...row.payload });
      // The text shows once the stop is over and the store idle again.
      await p.page.getByText(row.text).waitFor();
      const sent = (await args(p, 'recording_stop')).slice(before);
      if (row.submit === null) expect(sent, row.text).toEqual([]);
      else expect(sent, row.text).toEqual([{ id, saveOpts: SAVE_OPTS_ANY, submit: row.submit }]);
    }
  });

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

  it('a state event before the running recording\'s state keeps only what it carries', async () => {
    const p = await start({ recording_get_overlay_state: [wait] });
    await expect.poll(() => p.waiting('recording_get_overlay_state')).toBe(1);
    await running(p, 'r-7', 'paused');
    await p.release('recording_get_overlay_state', {
      ok: {
        status: 'recording',
        recording_id: 'r-7',
        elapsed_ms: 61_000,
        file_size_bytes: 2 * 1024 ** 2,
        mic_muted: false,
        mic_available: true,
        mic_blocked: 'antivirus',
        target_org_guid: 'p',
        target_folder_guid: null,
        mic_lost: false,
        system_lost: false,
      },
    });
    await openPanel(p);
    // The event's status, the answer's blocking and time.
    await p.page.locator('[data-panel="running"][data-status="paused"]').waitFor();
    expect(await p.page.getByTestId('device-notice').getAttribute('data-kind')).toBe('mic_blocked');
    expect(await p.page.getByTestId('recording-time').innerText()).toBe('01:01');
    expect(await p.page.getByTestId('recording-size').innerText()).toBe('2.0 MB');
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

// The recording panel before a recording: the permission check and the source set-up.
import { describe, expect, it } from 'vitest';
import { GRANTED, args, fail, ok, openPanel, settings, start } from './recordingPages';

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

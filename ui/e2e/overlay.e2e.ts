// The overlay windows' page: the recording bar driven by the recorder's events, and the device
// menus of the microphone and of the system sound.
import { describe, expect, it } from 'vitest';
import { type OpenOptions, type OpenPage, type Script, fail, ok, pagesPerFile, wait } from './harness';

const open = pagesPerFile();

const BAR_SIZE = { width: 610, height: 56 };
const MENU_SIZE = { width: 270, height: 260 };

const RECORDING = {
  status: 'recording',
  recording_id: 'r-1',
  elapsed_ms: 12_000,
  mic_muted: false,
  mic_available: true,
  mic_blocked: null,
  mic_device_id: 'default',
  system_device_id: 'hdmi',
  countdown_limit_ms: null,
  countdown_reason: 'plan',
  plan_upgrade_available: false,
};

const DEVICES = {
  microphones: [
    { id: 'builtin', name: 'Built-in Microphone', is_default: true, transport: 'builtin' },
    { id: 'headset', name: 'USB Headset', is_default: false, transport: 'usb' },
  ],
  system_outputs: [
    { id: 'speakers', name: 'Speakers', is_default: true },
    { id: 'hdmi', name: 'HDMI Output', is_default: false },
  ],
};

function openBar(script: Script, options: OpenOptions = {}): Promise<OpenPage> {
  return open({ path: 'overlay.html', label: 'overlay', viewport: BAR_SIZE, clock: true, script, ...options });
}

function openMenu(query: string, script: Script): Promise<OpenPage> {
  return open({ path: `overlay.html?${query}`, label: 'overlay-menu', viewport: MENU_SIZE, clock: true, script });
}

async function argsOf(p: OpenPage, cmd: string): Promise<unknown[]> {
  return (await p.calls(cmd)).map((c) => c.args);
}

const bar = (p: OpenPage) => p.page.getByTestId('overlay-bar');
const text = (p: OpenPage, id: string) => p.page.getByTestId(id).innerText();

async function until(check: () => Promise<boolean>): Promise<void> {
  await expect.poll(check).toBe(true);
}

describe('the bar', () => {
  it('takes the recording at load, counts the time, pauses, resumes, stops and switches its layout', async () => {
    const p = await openBar({ recording_get_overlay_state: [ok(RECORDING)], overlay_get_orientation: [ok('horizontal')] });
    await until(async () => (await text(p, 'overlay-time')) === '00:12');
    await p.page.clock.runFor(1_000);
    expect(await text(p, 'overlay-time')).toBe('00:13');
    await p.emit('recording-progress', { elapsed_ms: 61_000 });
    await until(async () => (await text(p, 'overlay-time')) === '01:01');
    expect(await argsOf(p, 'overlay_set_countdown')).toEqual([{ active: false }]);

    await p.page.getByRole('button', { name: 'Пауза' }).click();
    expect(await argsOf(p, 'recording_pause')).toEqual([{ id: '' }]);
    await p.emit('recording-state-changed', { status: 'paused', mic_muted: false, mic_available: true });
    await p.page.getByText('На паузе').waitFor();
    expect(await bar(p).getAttribute('data-indicator')).toBe('paused');
    // Paused, the time stands still.
    await p.page.clock.runFor(5_000);
    expect(await text(p, 'overlay-time')).toBe('01:01');
    await p.screenshot('overlay-bar-paused');
    await p.page.getByRole('button', { name: 'Продолжить' }).click();
    expect(await argsOf(p, 'recording_resume')).toEqual([{ id: '' }]);
    await p.emit('recording-state-changed', { status: 'recording', mic_muted: false, mic_available: true });
    await p.page.getByText('На паузе').waitFor({ state: 'detached' });

    await p.page.getByRole('button', { name: 'Остановить запись' }).click();
    expect(await p.calls('overlay_stop_recording')).toHaveLength(1);

    await p.page.getByTestId('overlay-logo').click();
    expect(await argsOf(p, 'overlay_set_orientation')).toEqual([{ orientation: 'vertical' }]);
    expect(await bar(p).getAttribute('data-orientation')).toBe('vertical');
    // Stacked: minutes above seconds.
    expect((await text(p, 'overlay-time')).split('\n')).toEqual(['01', '01']);
    await p.emit('overlay-orientation-changed', 'horizontal');
    await until(async () => (await bar(p).getAttribute('data-orientation')) === 'horizontal');

    await p.page.getByTestId('overlay-mic').click();
    await p.page.getByTestId('overlay-sys').click();
    expect(await argsOf(p, 'overlay_open_menu')).toEqual([{ kind: 'mic' }, { kind: 'sys' }]);
  });

  it('an event before the overlay state wins; a new recording restarts at 0 and pulses for 3 s', async () => {
    const p = await openBar({ recording_get_overlay_state: [wait] });
    await until(async () => (await p.waiting('recording_get_overlay_state')) === 1);
    await p.emit('recording-state-changed', { status: 'paused', mic_muted: true, mic_available: true });
    await p.release('recording_get_overlay_state', { ok: RECORDING });
    await p.page.getByText('На паузе').waitFor();
    expect(await p.page.getByTestId('overlay-mic').getAttribute('data-state')).toBe('muted');

    await p.emit('recording-stopped', { reason: 'user' });
    await p.emit('recording-state-changed', { status: 'stopped', mic_muted: false, mic_available: true });
    await p.emit('recording-state-changed', { status: 'recording', mic_muted: false, mic_available: true });
    await until(async () => (await bar(p).getAttribute('data-pulsing')) === 'true');
    expect(await text(p, 'overlay-time')).toBe('00:00');
    await p.page.clock.runFor(3_000);
    await until(async () => (await bar(p).getAttribute('data-pulsing')) === 'false');
    expect(await text(p, 'overlay-time')).toBe('00:03');
  });

  it('the countdown: remaining time, the offer to extend, and its end', async () => {
    const p = await openBar({
      recording_get_overlay_state: [ok({ ...RECORDING, elapsed_ms: 1_790_500, countdown_limit_ms: 1_800_000, plan_upgrade_available: true })],
    });
    const badge = p.page.getByTestId('overlay-countdown');
    await badge.waitFor();
    expect((await badge.innerText()).replace(/\s+/g, ' ')).toBe('00:10 · Продлить');
    expect(await argsOf(p, 'overlay_set_countdown')).toEqual([{ active: false }, { active: true }]);
    await p.screenshot('overlay-bar-countdown');
    await badge.click();
    expect(await p.calls('overlay_open_billing')).toHaveLength(1);

    await p.emit('recording-countdown', { limit_ms: 1_800_000, reason: 'disk', upgrade_available: true });
    await until(async () => (await badge.getAttribute('data-reason')) === 'disk');
    expect(await badge.innerText()).toBe('00:10');
    expect(await badge.isDisabled()).toBe(true);

    await p.emit('recording-countdown-cleared');
    await badge.waitFor({ state: 'detached' });
    expect(await argsOf(p, 'overlay_set_countdown')).toEqual([{ active: false }, { active: true }, { active: false }]);
  });

  it('levels fill the meters; 90 s of silence warns on both buttons until a louder level', async () => {
    const p = await openBar({ recording_get_overlay_state: [ok(RECORDING)] });
    await until(async () => (await text(p, 'overlay-time')) === '00:12');
    const meter = (side: string) => p.page.getByTestId(`overlay-meter-${side}`).getAttribute('data-percent');
    await p.emit('audio-level', { mic: 1.0, system: 0.0316 });
    await p.page.clock.runFor(150);
    await until(async () => (await meter('mic')) === '100');
    expect(await meter('sys')).toBe('50');

    const mic = p.page.getByTestId('overlay-mic');
    const sys = p.page.getByTestId('overlay-sys');
    await p.emit('audio-level', { mic: 0.0009, system: 0.0009 });
    await p.page.clock.runFor(89_000);
    expect(await mic.getAttribute('aria-label')).toBe('Уровень микрофона');
    // The next tick of the clock (every 250 ms) after 90 s shows it.
    await p.page.clock.runFor(1_250);
    const silent = 'Уже больше минуты нет звука ни с микрофона, ни из системы. Проверьте устройства';
    await until(async () => (await mic.getAttribute('aria-label')) === silent);
    expect(await sys.getAttribute('aria-label')).toBe(silent);
    await p.screenshot('overlay-bar-silent');
    await p.emit('audio-level', { mic: 0.001, system: 0 });
    await p.page.clock.runFor(150);
    await until(async () => (await mic.getAttribute('aria-label')) === 'Уровень микрофона');
    expect(await sys.getAttribute('aria-label')).toBe('Уровень системного звука');
  });

  it('lost and blocked devices, cleared by a stop; a stop that failed brings the main window', async () => {
    const p = await openBar({ recording_get_overlay_state: [ok(RECORDING)] });
    const mic = p.page.getByTestId('overlay-mic');
    const sys = p.page.getByTestId('overlay-sys');
    await until(async () => (await text(p, 'overlay-time')) === '00:12');
    await p.emit('recording-device-lost', { kind: 'mic', lost: true });
    await until(async () => (await mic.getAttribute('data-warning')) === 'lost');
    expect(await mic.getAttribute('aria-label')).toBe(
      'Микрофон отключился — ваш голос не записывается. Нажмите, чтобы выбрать другой',
    );
    await p.emit('recording-mic-blocked', { blocked: true });
    await until(async () => (await mic.getAttribute('data-warning')) === 'blocked');
    await p.emit('recording-device-lost', { kind: 'system', lost: true });
    await until(async () => (await sys.getAttribute('data-warning')) === 'lost');
    expect(await sys.getAttribute('aria-label')).toBe(
      'Системный звук отключился — собеседники не записываются. Нажмите, чтобы выбрать устройство',
    );
    await p.screenshot('overlay-bar-lost');

    await p.emit('recording-stopped', { reason: 'plan_limit' });
    await until(async () => (await mic.getAttribute('data-warning')) === 'none');
    expect(await sys.getAttribute('data-warning')).toBe('none');
    expect(await p.calls('overlay_reveal_main')).toHaveLength(0);
    await p.emit('recording-stopped', { reason: 'write_failed' });
    await until(async () => (await p.calls('overlay_reveal_main')).length === 1);
  });

  it('speaks the language of "i18n_get_locale" and follows "locale-changed"', async () => {
    const p = await openBar({ recording_get_overlay_state: [ok(RECORDING)], i18n_get_locale: [ok('en')] });
    await p.page.getByRole('button', { name: 'Stop recording' }).waitFor();
    await p.emit('locale-changed', 'ru');
    await p.page.getByRole('button', { name: 'Остановить запись' }).waitFor();
  });

  it('an address with another menu kind draws the bar, and never as markup', async () => {
    const p = await openBar({}, { path: 'overlay.html?menu=%3Cimg%20src%3Dx%20id%3Dinjected%3E' });
    await bar(p).waitFor();
    expect(await p.page.locator('#injected').count()).toBe(0);
    expect(await p.page.getByTestId('overlay-menu').count()).toBe(0);
  });
});

describe('the device menu', () => {
  const names = (p: OpenPage) => p.page.getByTestId('overlay-menu-device').allInnerTexts();

  it('microphones: the default marked, another picked closes at once, the mute row, the polling', async () => {
    const p = await openMenu('menu=mic', {
      audio_list_devices: [ok(DEVICES), fail('Internal', 'audio.list_failed')],
      recording_get_overlay_state: [ok(RECORDING)],
      recording_set_mic_device: [wait],
    });
    await p.page.getByText('МИКРОФОН', { exact: true }).waitFor();
    await until(async () => (await names(p)).length === 2);
    const selected = p.page.locator('[data-testid="overlay-menu-device"][data-selected="true"]');
    await until(async () => (await selected.getAttribute('data-id')) === 'builtin');
    expect(await names(p)).toEqual(['Built-in Microphone', 'USB Headset']);
    await p.screenshot('overlay-menu-mic');

    // A failed poll keeps the last lists.
    await p.page.clock.runFor(2_000);
    await until(async () => (await p.calls('audio_list_devices')).length === 2);
    expect(await names(p)).toEqual(['Built-in Microphone', 'USB Headset']);

    await p.page.getByRole('button', { name: 'USB Headset' }).click();
    expect(await argsOf(p, 'recording_set_mic_device')).toEqual([{ deviceId: 'headset' }]);
    // Closed without waiting for the answer, which has not come.
    await until(async () => (await p.calls('overlay_close_menu')).length === 1);

    await p.page.getByRole('button', { name: 'Выключить микрофон' }).click();
    expect(await argsOf(p, 'recording_set_mic_muted')).toEqual([{ muted: true }]);
    await until(async () => (await p.calls('overlay_close_menu')).length === 2);
  });

  it('an empty list says so and keeps the unmute row', async () => {
    const p = await openMenu('menu=mic', {
      audio_list_devices: [ok({ microphones: [], system_outputs: [] })],
      recording_get_overlay_state: [ok({ ...RECORDING, mic_muted: true })],
    });
    await p.page.getByText('Устройства не найдены').waitFor();
    await p.page.getByRole('button', { name: 'Включить микрофон' }).click();
    expect(await argsOf(p, 'recording_set_mic_muted')).toEqual([{ muted: false }]);
  });

  it('system outputs, drawn against the bottom: a failed switch names both devices and stays open', async () => {
    const p = await openMenu('menu=sys&align=end', {
      audio_list_devices: [ok(DEVICES)],
      recording_get_overlay_state: [ok(RECORDING)],
      recording_set_system_device: [wait],
    });
    await p.page.getByText('СИСТЕМНЫЙ ЗВУК', { exact: true }).waitFor();
    const selected = p.page.locator('[data-testid="overlay-menu-device"][data-selected="true"]');
    await until(async () => (await selected.getAttribute('data-id')) === 'hdmi');
    // The default that is not in use carries its note.
    expect(await names(p)).toEqual(['Speakers\nпо умолчанию', 'HDMI Output']);
    const panel = await p.page.locator('.mk-om-panel').boundingBox();
    expect(panel!.y + panel!.height).toBeGreaterThan(MENU_SIZE.height - 10);
    expect(panel!.y).toBeGreaterThan(20);
    await p.screenshot('overlay-menu-sys-end');

    await p.page.getByRole('button', { name: 'Speakers' }).click();
    await p.page.getByText('Переключаем…').waitFor();
    expect(await p.page.getByRole('button', { name: 'HDMI Output' }).isDisabled()).toBe(true);
    expect(await argsOf(p, 'recording_set_system_device')).toEqual([{ deviceId: 'speakers' }]);
    await p.release('recording_set_system_device', {
      err: {
        kind: 'Internal',
        code: 'recording.system_switch_failed',
        message: 'switch failed',
        params: { device: 'speakers', previous: 'hdmi' },
      },
    });
    await p.page.getByText('Не удалось переключиться на «Speakers» — запись продолжается с «HDMI Output»').waitFor();
    await until(async () => (await p.calls('recording_get_overlay_state')).length === 2);
    expect(await p.calls('overlay_close_menu')).toHaveLength(0);
    expect(await p.page.getByRole('button', { name: 'HDMI Output' }).isDisabled()).toBe(false);

    await p.page.getByRole('button', { name: 'Speakers' }).click();
    await p.release('recording_set_system_device', {
      err: { kind: 'Internal', code: 'recording.system_switch_lost', message: 'lost', params: { device: 'usb-9' } },
    });
    await p.page.getByText('Не удалось переключиться на «usb-9». Собеседники сейчас не записываются — выберите устройство').waitFor();
    expect(await p.calls('overlay_close_menu')).toHaveLength(0);

    // Success, and any other failure, close the menu.
    await p.page.getByRole('button', { name: 'Speakers' }).click();
    await p.release('recording_set_system_device', { ok: null });
    await until(async () => (await p.calls('overlay_close_menu')).length === 1);
    await p.page.getByRole('button', { name: 'Speakers' }).click();
    await p.release('recording_set_system_device', { err: { kind: 'Internal', code: 'recording.not_active', message: 'x', params: {} } });
    await until(async () => (await p.calls('overlay_close_menu')).length === 2);
    // The system menu has no mute row.
    expect(await p.page.getByTestId('overlay-menu-mute').count()).toBe(0);
  });
});

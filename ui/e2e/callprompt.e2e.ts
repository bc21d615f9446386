// The call prompt window's page: prompts from the detector's pending content and events, the
// recording it starts, its time-outs, its menu, and the views it draws.
import { describe, expect, it } from 'vitest';
import { type OpenOptions, type OpenPage, type Script, fail, ok, pagesPerFile } from './harness';

const open = pagesPerFile();

const SHORT = { width: 376, height: 80 };
const TALL = { width: 376, height: 208 };

const DEVICES = {
  microphones: [
    { id: 'builtin', name: 'Built-in Microphone', is_default: true },
    { id: 'headset', name: 'USB Headset', is_default: false },
  ],
  system_outputs: [
    { id: 'speakers', name: 'Speakers', is_default: true },
    { id: 'hdmi', name: 'HDMI Output', is_default: false },
  ],
};
const GRANTED = { mic: 'granted', screen: 'granted' };

const CALL = {
  call_id: 'call-1',
  platform: 'meet',
  app_name: 'chrome',
  confidence: 90,
  auto_record: false,
  cooldown_remaining_ms: null,
  resumed: false,
};

function settings(patch: Record<string, unknown> = {}): Record<string, string> {
  return { 'mirekoda-settings': JSON.stringify({ state: { language: 'ru', ...patch }, version: 2 }) };
}

/** Opens the page and waits until it listens (it asks for the pending prompt once it does). */
async function openPrompt(script: Script = {}, options: OpenOptions = {}): Promise<OpenPage> {
  const p = await open({
    path: 'callprompt.html',
    label: 'call-prompt',
    viewport: SHORT,
    clock: true,
    storage: settings(),
    script: { permissions_check: [ok(GRANTED)], audio_list_devices: [ok(DEVICES)], ...script },
    ...options,
  });
  await until(async () => (await p.calls('calldetect_get_pending')).length === 1);
  return p;
}

async function argsOf(p: OpenPage, cmd: string): Promise<unknown[]> {
  return (await p.calls(cmd)).map((c) => c.args);
}

async function until(check: () => Promise<boolean>): Promise<void> {
  await expect.poll(check).toBe(true);
}

const prompt = (p: OpenPage) => p.page.getByTestId('callprompt');
const title = (p: OpenPage) => p.page.getByTestId('callprompt-title').innerText();
const sub = (p: OpenPage) => p.page.getByTestId('callprompt-sub').innerText();
const view = (p: OpenPage) => prompt(p).getAttribute('data-view');
const gone = (p: OpenPage) => p.page.getByTestId('callprompt-empty').waitFor({ state: 'attached' });

async function tracked(p: OpenPage): Promise<unknown[]> {
  return (await p.emitted('analytics://track')).map((e) => {
    expect(e.target).toBe('main');
    return e.payload;
  });
}

describe('a detected call', () => {
  it('is shown, recorded with the chosen devices, and closed', async () => {
    const p = await openPrompt({ recording_start: [ok('rec-1')] }, { storage: settings({ sysDeviceId: 'hdmi', micDeviceId: 'gone' }) });
    expect(await argsOf(p, 'calldetect_prompt_menu')).toEqual([{ open: false }]);
    await p.emit('calldetect://call-detected', CALL);
    await prompt(p).waitFor();
    expect(await title(p)).toBe('Начался созвон');
    expect(await sub(p)).toBe('Google Meet');
    expect(await argsOf(p, 'calldetect_prompt_shown')).toEqual([{ callId: 'call-1' }]);
    await p.screenshot('callprompt-detected');

    await p.page.getByTestId('callprompt-record').click();
    await gone(p);
    expect(await argsOf(p, 'recording_start')).toEqual([
      { opts: { include_mic: true, system_device_id: 'hdmi', mic_device_id: 'builtin', source: 'call_prompt' } },
    ]);
    await until(async () => (await p.calls('calldetect_prompt_closed')).length === 1);
    expect(await tracked(p)).toEqual([
      { event: 'call_detected', props: { platform: 'meet', confidence: 90 } },
      { event: 'call_prompt_accepted', props: { platform: 'meet', auto: false } },
    ]);
    expect(await p.calls('calldetect_dismiss')).toEqual([]);
  });

  it('with auto_record starts at once, shows the started view for 5 s, and only once per call', async () => {
    const p = await openPrompt({ recording_start: [ok('rec-7')] });
    const auto = { ...CALL, platform: 'zoom', app_name: 'zoom', auto_record: true };
    await p.emit('calldetect://call-detected', auto);
    await until(async () => (await view(p)) === 'started');
    expect(await title(p)).toBe('Запись началась');
    expect(await argsOf(p, 'recording_start')).toEqual([
      { opts: { include_mic: true, system_device_id: 'speakers', mic_device_id: 'builtin', source: 'auto' } },
    ]);
    expect(await p.page.getByTestId('callprompt-menu-toggle').count()).toBe(0);
    await p.screenshot('callprompt-started');

    // The same call again: shown, not started a second time.
    await p.emit('calldetect://call-detected', auto);
    await until(async () => (await view(p)) === 'normal');
    await p.emit('calldetect://call-detected', { ...auto, confidence: 95 });
    await p.page.clock.runFor(100);
    expect(await p.calls('recording_start')).toHaveLength(1);
    // The same call resumed is another start.
    await p.emit('calldetect://call-detected', { ...auto, resumed: true });
    await until(async () => (await p.calls('recording_start')).length === 2);
    await until(async () => (await view(p)) === 'started');

    await p.page.clock.runFor(4_900);
    expect(await view(p)).toBe('started');
    const closedBefore = (await p.calls('calldetect_prompt_closed')).length;
    await p.page.clock.runFor(200);
    await gone(p);
    expect(await p.calls('calldetect_prompt_closed')).toHaveLength(closedBefore + 1);
    expect(await p.calls('calldetect_dismiss')).toEqual([]);
  });

  it('cancels an automatic recording from the started view', async () => {
    const p = await openPrompt({ recording_start: [ok('rec-9')] });
    await p.emit('calldetect://call-detected', { ...CALL, auto_record: true });
    await until(async () => (await view(p)) === 'started');
    await p.page.getByTestId('callprompt-cancel').click();
    await gone(p);
    expect(await argsOf(p, 'recording_cancel')).toEqual([{ id: 'rec-9' }]);
    await until(async () => (await p.calls('calldetect_prompt_closed')).length === 1);
  });

  it('refused by the cooldown turns into a countdown from 2:00', async () => {
    const p = await openPrompt({ recording_start: [fail('Validation', 'recording.cooldown', { remaining_ms: '120000' })] });
    await p.emit('calldetect://call-detected', { ...CALL, platform: null, app_name: 'zoom' });
    await p.page.getByTestId('callprompt-record').click();
    await until(async () => (await view(p)) === 'cooldown');
    expect(await title(p)).toBe('Запись через 2:00');
    expect(await sub(p)).toBe('Zoom · бесплатный тариф');
    await p.page.clock.runFor(1_000);
    await until(async () => (await title(p)) === 'Запись через 1:59');
    expect((await tracked(p)).at(-1)).toEqual({
      event: 'paywall_shown',
      props: { feature: 'recording_cooldown', trigger: 'call_prompt' },
    });
    await p.screenshot('callprompt-cooldown');

    // At its time-out it only closes: no dismissal.
    await p.page.clock.runFor(30_000);
    await gone(p);
    expect(await p.calls('calldetect_dismiss')).toEqual([]);
    expect(await p.calls('calldetect_prompt_closed')).toHaveLength(1);
  });

  it('without the screen permission opens the recording panel instead', async () => {
    const p = await openPrompt({ permissions_check: [ok({ mic: 'granted', screen: 'denied' })] });
    await p.emit('calldetect://call-detected', CALL);
    await p.page.getByTestId('callprompt-record').click();
    await until(async () => (await p.calls('calldetect_prompt_closed')).length === 1);
    expect(await p.calls('overlay_reveal_main')).toHaveLength(1);
    expect(await p.emitted('tray://open-record-panel')).toEqual([{ target: null, event: 'tray://open-record-panel', payload: null }]);
    expect(await p.calls('recording_start')).toEqual([]);
    expect(await p.calls('audio_list_devices')).toEqual([]);
    // The content stays, with its timer running on.
    expect(await view(p)).toBe('normal');
  });

  it('an update in progress shows its error, then closes after 5 s without a dismissal', async () => {
    const p = await openPrompt({ recording_start: [fail('Validation', 'recording.update_in_progress')] });
    await p.emit('calldetect://call-detected', CALL);
    await p.page.getByTestId('callprompt-record').click();
    await until(async () => (await sub(p)) === 'Идёт обновление приложения — запись недоступна до перезапуска');
    await p.screenshot('callprompt-error');
    await p.page.clock.runFor(5_000);
    await gone(p);
    expect(await p.calls('calldetect_dismiss')).toEqual([]);
    expect(await p.calls('calldetect_prompt_closed')).toHaveLength(1);
  });
});

describe('the menu', () => {
  it('stops the time-out; closed, the full delay runs again and dismisses', async () => {
    const p = await openPrompt();
    await p.emit('calldetect://call-detected', CALL);
    await prompt(p).waitFor();
    await p.page.clock.runFor(20_000);
    await p.page.getByTestId('callprompt-menu-toggle').click();
    await p.page.getByTestId('callprompt-menu').waitFor();
    expect(await argsOf(p, 'calldetect_prompt_menu')).toEqual([{ open: false }, { open: true }]);
    await p.page.setViewportSize(TALL);
    expect(await p.page.getByTestId('callprompt-menu-toggle').innerText()).toBe('▲');
    await p.screenshot('callprompt-menu');
    await p.page.clock.runFor(60_000);
    expect(await view(p)).toBe('normal');

    await p.page.getByTestId('callprompt-menu-toggle').click();
    await p.page.setViewportSize(SHORT);
    expect(await argsOf(p, 'calldetect_prompt_menu')).toEqual([{ open: false }, { open: true }, { open: false }]);
    await p.page.clock.runFor(29_000);
    expect(await view(p)).toBe('normal');
    await p.page.clock.runFor(1_000);
    await gone(p);
    expect(await argsOf(p, 'calldetect_dismiss')).toEqual([{ callId: 'call-1', ignoreApp: false }]);
    expect((await tracked(p)).at(-1)).toEqual({ event: 'call_prompt_dismissed', props: { platform: 'meet', reason: 'timeout' } });
  });

  it('ignores an application after its question; a call without one has no such entry', async () => {
    const p = await openPrompt();
    await p.emit('calldetect://call-detected', { ...CALL, platform: null, app_name: null });
    await p.page.getByTestId('callprompt-menu-toggle').click();
    await p.page.getByTestId('callprompt-skip').waitFor();
    expect(await p.page.getByTestId('callprompt-ignore').count()).toBe(0);

    // Another call closes the menu.
    await p.emit('calldetect://call-detected', { ...CALL, call_id: 'call-2', platform: null, app_name: 'Telegram' });
    await p.page.getByTestId('callprompt-menu').waitFor({ state: 'detached' });
    await p.page.getByTestId('callprompt-menu-toggle').click();
    expect(await p.page.getByTestId('callprompt-ignore').innerText()).toBe('Не предлагать для Telegram');
    await p.page.getByTestId('callprompt-ignore').click();
    await p.page.setViewportSize(TALL);
    expect(await p.page.getByTestId('callprompt-confirm').innerText()).toContain('Больше не предлагать запись для Telegram?');
    await p.screenshot('callprompt-ignore-confirm');
    await p.page.getByTestId('callprompt-ignore-yes').click();
    await gone(p);
    expect(await argsOf(p, 'calldetect_dismiss')).toEqual([{ callId: 'call-2', ignoreApp: true }]);
    expect((await tracked(p)).at(-1)).toEqual({ event: 'call_prompt_dismissed', props: { platform: 'unknown', reason: 'ignore_app' } });
  });

  it('skip dismisses without ignoring', async () => {
    const p = await openPrompt();
    await p.emit('calldetect://call-detected', CALL);
    await p.page.getByTestId('callprompt-menu-toggle').click();
    await p.page.getByTestId('callprompt-skip').click();
    await gone(p);
    expect(await argsOf(p, 'calldetect_dismiss')).toEqual([{ callId: 'call-1', ignoreApp: false }]);
  });
});

describe('other prompts', () => {
  it('an ended call counts only while recording; stop stops the recording, then closes', async () => {
    const p = await openPrompt();
    await p.emit('calldetect://call-ended', { call_id: 'call-1', recording_active: false });
    await p.page.clock.runFor(100);
    expect(await prompt(p).count()).toBe(0);

    await p.emit('calldetect://call-ended', { call_id: 'call-1', recording_active: true });
    await until(async () => (await view(p)) === 'ended');
    expect(await title(p)).toBe('Созвон завершился');
    expect(await sub(p)).toBe('Запись продолжается');
    await p.screenshot('callprompt-ended');
    await p.page.getByTestId('callprompt-menu-toggle').click();
    await p.page.setViewportSize(TALL);
    await p.screenshot('callprompt-ended-menu');
    await p.page.getByTestId('callprompt-menu-toggle').click();
    await p.page.setViewportSize(SHORT);

    await p.page.getByTestId('callprompt-stop').click();
    await gone(p);
    await until(async () => (await p.calls('calldetect_prompt_closed')).length === 1);
    const order = (await p.calls()).map((c) => c.cmd).filter((c) => c === 'overlay_stop_recording' || c === 'calldetect_prompt_closed');
    expect(order).toEqual(['overlay_stop_recording', 'calldetect_prompt_closed']);
  });

  it('a limit reached at load stays until clicked, then reveals the main window', async () => {
    const p = await openPrompt({
      calldetect_get_pending: [ok({ kind: 'recording_limit_finished', duration_ms: 1_799_600, reason: 'plan', cooldown_ms: 600000 })],
    });
    await until(async () => (await view(p)) === 'limit_finished');
    expect(await title(p)).toBe('Запись сохранена (30:00)');
    expect(await sub(p)).toBe('Лимит тарифа · следующая запись — через 10 мин');
    await p.screenshot('callprompt-limit-finished');
    await p.page.clock.runFor(600_000);
    expect(await view(p)).toBe('limit_finished');
    await p.page.getByTestId('callprompt-open').press('Enter');
    await gone(p);
    await until(async () => (await p.calls('calldetect_prompt_closed')).length === 1);
    expect(await p.calls('overlay_reveal_main')).toHaveLength(1);
  });

  it('an unprotected recording offers to stop it', async () => {
    const p = await openPrompt();
    await p.emit('calldetect://recording-unprotected', null);
    await until(async () => (await view(p)) === 'unprotected');
    expect(await title(p)).toBe('Запись больше не бесплатна');
    await p.screenshot('callprompt-unprotected');
    await p.page.getByTestId('callprompt-stop').click();
    await gone(p);
    await until(async () => (await p.calls('calldetect_prompt_closed')).length === 1);
    expect(await p.calls('overlay_stop_recording')).toHaveLength(1);
  });

  it('follows the program language; a resumed call names its application', async () => {
    const p = await openPrompt({ i18n_get_locale: [ok('en')] });
    await p.emit('calldetect://call-detected', { ...CALL, platform: 'telemost', resumed: true });
    await until(async () => (await title(p)) === 'Ready to record');
    expect(await sub(p)).toBe('The Telemost call is still on');
    await p.screenshot('callprompt-resumed-en');
    await p.emit('locale-changed', 'ru');
    await until(async () => (await sub(p)) === 'Созвон в Телемост ещё идёт');
  });
});

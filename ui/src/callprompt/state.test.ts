// The call prompt's rules: what payloads become, modes, time-outs, display names, the times it
// writes, and how a start is set up and what a refusal turns it into.
import { describe, expect, it } from 'vitest';
import { createI18n } from '../shared/i18n';
import {
  type CallDetected,
  type Content,
  type PromptError,
  appName,
  callName,
  chooseDevice,
  contentFromEvent,
  contentFromPending,
  cooldownLeft,
  formatCountdown,
  formatDuration,
  identityOf,
  modeOf,
  onTimeout,
  permissionsGranted,
  platformName,
  readDetected,
  recordsAutomatically,
  runningTimeout,
  startFailure,
  startOptions,
  timeoutFor,
} from './state';

const ru = createI18n('ru');
const en = createI18n('en');
const tRu = (key: string) => ru.t(key, { ns: 'calldetect' });
const tEn = (key: string) => en.t(key, { ns: 'calldetect' });

const call = (patch: Partial<CallDetected> = {}): CallDetected => ({
  ...readDetected({ call_id: 'c-1', confidence: 80 }),
  ...patch,
});

describe('payloads', () => {
  it('reads a detected call, absent and ill-typed fields as their defaults', () => {
    expect(readDetected({ call_id: 'c-1', platform: 'zoom', app_name: 'zoom', confidence: 90, auto_record: true, cooldown_remaining_ms: 5, resumed: true })).toEqual({
      call_id: 'c-1', platform: 'zoom', app_name: 'zoom', confidence: 90, auto_record: true, cooldown_remaining_ms: 5, resumed: true,
    });
    expect(readDetected({ call_id: 3, platform: null, auto_record: 'yes', confidence: 'x' })).toEqual({
      call_id: '', platform: null, app_name: null, confidence: 0, auto_record: false, cooldown_remaining_ms: null, resumed: false,
    });
    expect(readDetected(null).call_id).toBe('');
  });

  it.each<[string, unknown, Content['kind'] | null]>([
    ['a detected call', { kind: 'call_detected', call_id: 'c-1' }, 'detected'],
    ['a limit', { kind: 'recording_limit_finished', duration_ms: 1, reason: 'plan', cooldown_ms: null }, 'limit_finished'],
    ['an unprotected recording', { kind: 'recording_unprotected' }, 'unprotected'],
    ['an ended call while recording', { kind: 'call_ended', call_id: 'c-1', recording_active: true }, 'ended'],
    ['an ended call without a recording', { kind: 'call_ended', call_id: 'c-1', recording_active: false }, null],
    ['nothing pending', null, null],
    ['an unknown kind', { kind: 'call_started' }, null],
  ])('pending %s', (_name, raw, kind) => {
    expect(contentFromPending(raw)?.kind ?? null).toBe(kind);
  });

  it.each<[string, string, unknown, Content['kind'] | null]>([
    ['detected', 'calldetect://call-detected', { call_id: 'c-1' }, 'detected'],
    ['ended while recording', 'calldetect://call-ended', { call_id: 'c-1', recording_active: true }, 'ended'],
    ['ended unrecorded: ignored', 'calldetect://call-ended', { call_id: 'c-1', recording_active: false }, null],
    ['ended without the flag: ignored', 'calldetect://call-ended', { call_id: 'c-1' }, null],
    ['limit finished', 'calldetect://recording-limit-finished', { duration_ms: 1 }, 'limit_finished'],
    ['unprotected', 'calldetect://recording-unprotected', null, 'unprotected'],
  ])('event %s', (_name, event, payload, kind) => {
    expect(contentFromEvent(event, payload)?.kind ?? null).toBe(kind);
  });

  it('tells prompts apart by kind and id', () => {
    const a: Content = { kind: 'detected', p: call({ call_id: 'a' }) };
    expect(identityOf(a)).toBe(identityOf({ kind: 'detected', p: call({ call_id: 'a', resumed: true }) }));
    expect(identityOf(a)).not.toBe(identityOf({ kind: 'detected', p: call({ call_id: 'b' }) }));
    expect(identityOf(a)).not.toBe(identityOf({ kind: 'ended', p: { call_id: 'a', recording_active: true } }));
    expect(identityOf({ kind: 'started', recordingId: 'r-1' })).not.toBe(identityOf({ kind: 'started', recordingId: 'r-2' }));
    expect(identityOf(null)).toBe('');
  });
});

describe('modes', () => {
  it.each<[string, Partial<CallDetected>, string, boolean]>([
    ['plain', {}, 'normal', false],
    ['resumed', { resumed: true }, 'resumed', false],
    ['cooldown left', { cooldown_remaining_ms: 1 }, 'cooldown', false],
    ['cooldown wins over resumed', { cooldown_remaining_ms: 60_000, resumed: true }, 'cooldown', false],
    ['a cooldown of 0 is none', { cooldown_remaining_ms: 0 }, 'normal', false],
    ['auto record', { auto_record: true }, 'normal', true],
    ['auto record, resumed', { auto_record: true, resumed: true }, 'resumed', true],
    ['auto record in cooldown does not start', { auto_record: true, cooldown_remaining_ms: 90_000 }, 'cooldown', false],
  ])('%s', (_name, patch, mode, automatic) => {
    expect(modeOf(call(patch))).toBe(mode);
    expect(recordsAutomatically(call(patch))).toBe(automatic);
  });
});

describe('time-outs', () => {
  const detected: Content = { kind: 'detected', p: call() };
  const auto: Content = { kind: 'detected', p: call({ auto_record: true }) };
  const cooldown: Content = { kind: 'detected', p: call({ cooldown_remaining_ms: 5_000 }) };
  const ended: Content = { kind: 'ended', p: { call_id: 'c-1', recording_active: true } };
  const started: Content = { kind: 'started', recordingId: 'r-1' };
  const limit: Content = { kind: 'limit_finished', p: { duration_ms: 1, reason: '', cooldown_ms: null } };
  const unprotected: Content = { kind: 'unprotected' };

  it.each<[string, Content | null, PromptError, boolean, boolean, number | null]>([
    ['nothing shown', null, null, false, false, null],
    ['detected', detected, null, false, false, 30_000],
    ['detected in cooldown', cooldown, null, false, false, 30_000],
    ['ended', ended, null, false, false, 60_000],
    ['started', started, null, false, false, 5_000],
    ['an error shortens any', detected, 'general', false, false, 5_000],
    ['an update error too', ended, 'update', false, false, 5_000],
    ['limit stays', limit, null, false, false, null],
    ['limit stays even with an error', limit, 'general', false, false, null],
    ['unprotected stays', unprotected, null, false, false, null],
    ['the open menu stops it', detected, null, true, false, null],
    ['the open menu stops an error one too', started, 'general', true, false, null],
    ['an automatic start under way', auto, null, false, true, null],
    ['an automatic start that failed', auto, 'general', false, true, 5_000],
    ['an automatic call already started once', auto, null, false, false, 30_000],
  ])('%s', (_name, content, error, menuOpen, autoStarting, expected) => {
    expect(runningTimeout(content, error, menuOpen, autoStarting)).toBe(expected);
    if (!menuOpen && !autoStarting) expect(timeoutFor(content, error)).toBe(expected);
  });

  it('dismisses only a detected call that is not in cooldown and has no error', () => {
    expect(onTimeout(detected, null)).toEqual({ dismiss: true, callId: 'c-1', platform: 'unknown' });
    expect(onTimeout({ kind: 'detected', p: call({ platform: 'meet', resumed: true }) }, null)).toEqual({
      dismiss: true,
      callId: 'c-1',
      platform: 'meet',
    });
    for (const [content, error] of [
      [cooldown, null],
      [detected, 'general'],
      [ended, null],
      [started, null],
    ] as Array<[Content, PromptError]>) {
      expect(onTimeout(content, error)).toEqual({ dismiss: false });
    }
  });
});

describe('display names', () => {
  it.each<[string | null, string | null, string | null]>([
    ['zoom', 'Zoom', 'Zoom'],
    ['teams', 'Microsoft Teams', 'Microsoft Teams'],
    ['meet', 'Google Meet', 'Google Meet'],
    ['discord', 'Discord', 'Discord'],
    ['slack', 'Slack', 'Slack'],
    ['salutejazz', 'SaluteJazz', 'SaluteJazz'],
    ['vkworkspace', 'VK WorkSpace', 'VK WorkSpace'],
    ['vkcalls', 'VK Звонки', 'VK Calls'],
    ['telemost', 'Телемост', 'Telemost'],
    ['mtslink', 'МТС Линк', 'MTS Link'],
    ['webex', 'webex', 'webex'],
    ['Zoom', 'Zoom', 'Zoom'],
    [null, null, null],
  ])('platform %s', (slug, inRussian, inEnglish) => {
    expect(platformName(slug, tRu)).toBe(inRussian);
    expect(platformName(slug, tEn)).toBe(inEnglish);
  });

  it.each<[string, string]>([
    ['zoom', 'Zoom'],
    ['ZOOM.US', 'Zoom'],
    ['CptHost', 'Zoom'],
    ['caphost', 'Zoom'],
    ['zoomer', 'zoomer'],
    ['ms-teams', 'Microsoft Teams'],
    ['Microsoft Teams (work or school)', 'Microsoft Teams'],
    ['meet', 'Google Meet'],
    ['meeting', 'meeting'],
    ['telemost', 'Telemost'],
    ['Yandex.Telemost', 'Telemost'],
    ['yandextelemost', 'Telemost'],
    ['Discord PTB', 'Discord'],
    ['slack', 'Slack'],
    ['jazz', 'SaluteJazz'],
    ['SaluteJazz', 'SaluteJazz'],
    ['МТС Линк', 'MTS Link'],
    ['mts link desktop', 'MTS Link'],
    ['mtslink', 'MTS Link'],
    ['VK WorkSpace', 'VK WorkSpace'],
    ['vkworkspace', 'VK WorkSpace'],
    ['vk calls', 'VK Calls'],
    ['chromium-browser', 'Chromium'],
    ['chrome', 'Google Chrome'],
    ['Google Chrome', 'Google Chrome'],
    ['chrome-beta', 'chrome-beta'],
    ['msedge', 'Microsoft Edge'],
    ['Microsoft Edge Dev', 'Microsoft Edge'],
    ['firefox-esr', 'Firefox'],
    ['safari', 'Safari'],
    ['safari technology', 'Safari'],
    ['arc', 'Arc'],
    ['archive', 'archive'],
    ['comet', 'Comet'],
    ['brave', 'Brave'],
    ['brave-browser', 'Brave'],
    ['Brave Browser', 'Brave'],
    ['Opera GX', 'Opera GX'],
    ['opera', 'Opera'],
    ['opera beta', 'Opera'],
    ['vivaldi-bin', 'Vivaldi'],
    ['browser', 'Yandex Browser'],
    ['yandex_browser', 'Yandex Browser'],
    ['Skype', 'Skype'],
  ])('application %s', (name, shown) => {
    expect(appName(name, tEn)).toBe(shown);
  });

  it('uses the texts of the page language, and no name for none', () => {
    expect(appName('browser', tRu)).toBe('Яндекс Браузер');
    expect(appName('telemost', tRu)).toBe('Телемост');
    expect(appName(null, tRu)).toBeNull();
    expect(appName('', tRu)).toBeNull();
  });

  it('names a call by its platform, else its application', () => {
    expect(callName(call({ platform: 'meet', app_name: 'chrome' }), tEn)).toBe('Google Meet');
    expect(callName(call({ app_name: 'chrome' }), tEn)).toBe('Google Chrome');
    expect(callName(call(), tEn)).toBeNull();
  });
});

describe('times', () => {
  it.each<[number, string]>([
    [0, '00:00'],
    [499, '00:00'],
    [500, '00:01'],
    [59_400, '00:59'],
    [61_000, '01:01'],
    [3_599_499, '59:59'],
    [3_599_500, '1:00:00'],
    [3_725_000, '1:02:05'],
    [36_000_000, '10:00:00'],
  ])('duration %i ms is %s', (ms, shown) => expect(formatDuration(ms)).toBe(shown));

  it.each<[number, string]>([
    [120_000, '2:00'],
    [119_001, '2:00'],
    [119_000, '1:59'],
    [90_000, '1:30'],
    [1, '0:01'],
    [0, '0:00'],
    [-5, '0:00'],
    [600_000, '10:00'],
    [6_000_000, '100:00'],
  ])('countdown %i ms is %s', (ms, shown) => expect(formatCountdown(ms)).toBe(shown));

  it('counts the cooldown down from when the view appeared, never below 0', () => {
    const p = call({ cooldown_remaining_ms: 120_000 });
    expect(cooldownLeft(p, 1_000, 1_000)).toBe(120_000);
    expect(cooldownLeft(p, 1_000, 2_500)).toBe(118_500);
    expect(cooldownLeft(p, 1_000, 500_000)).toBe(0);
    expect(cooldownLeft(p, 5_000, 1_000)).toBe(120_000);
  });
});

describe('starting', () => {
  it.each<[string, unknown, boolean, boolean]>([
    ['both granted', { mic: 'granted', screen: 'granted' }, true, true],
    ['no microphone, mic on', { mic: 'denied', screen: 'granted' }, true, false],
    ['no microphone, mic off', { mic: 'denied', screen: 'granted' }, false, true],
    ['no screen', { mic: 'granted', screen: 'denied' }, true, false],
    ['no screen, mic off', { mic: 'granted', screen: 'unknown' }, false, false],
    ['no answer', null, false, false],
  ])('permissions: %s', (_name, answer, micEnabled, granted) => {
    expect(permissionsGranted(answer, micEnabled)).toBe(granted);
  });

  const outputs = [
    { id: 'hdmi', is_default: false },
    { id: 'speakers', is_default: true },
  ];
  it.each<[string, unknown, string | null, string]>([
    ['the stored one when listed', outputs, 'hdmi', 'hdmi'],
    ['else the default', outputs, 'gone', 'speakers'],
    ['nothing stored: the default', outputs, null, 'speakers'],
    ['no default: the first', [{ id: 'a' }, { id: 'b' }], null, 'a'],
    ['no devices: empty', [], 'hdmi', ''],
    ['no list: empty', undefined, null, ''],
  ])('device: %s', (_name, list, stored, chosen) => {
    expect(chooseDevice(list, stored)).toBe(chosen);
  });

  it('builds the start options from the settings and the lists', () => {
    const devices = { system_outputs: outputs, microphones: [{ id: 'usb', is_default: true }] };
    expect(startOptions(devices, { micEnabled: true, sysDeviceId: 'hdmi', micDeviceId: null }, false)).toEqual({
      include_mic: true,
      system_device_id: 'hdmi',
      mic_device_id: 'usb',
      source: 'call_prompt',
    });
    expect(startOptions(null, { micEnabled: false, sysDeviceId: null, micDeviceId: null }, true)).toEqual({
      include_mic: false,
      system_device_id: '',
      mic_device_id: '',
      source: 'auto',
    });
  });

  it.each<[string, unknown, ReturnType<typeof startFailure>]>([
    ['cooldown', { code: 'recording.cooldown', params: { remaining_ms: 120000 } }, { cooldownMs: 120_000 }],
    ['cooldown as text', { code: 'recording.cooldown', params: { remaining_ms: '90000' } }, { cooldownMs: 90_000 }],
    ['cooldown without a time', { code: 'recording.cooldown', params: {} }, { cooldownMs: 0 }],
    ['cooldown with nonsense', { code: 'recording.cooldown', params: { remaining_ms: 'soon' } }, { cooldownMs: 0 }],
    ['an update in progress', { code: 'recording.update_in_progress' }, { error: 'update' }],
    ['anything else', { code: 'recording.already_running' }, { error: 'general' }],
    ['not an error object', 'boom', { error: 'general' }],
  ])('a refused start: %s', (_name, error, outcome) => {
    expect(startFailure(error)).toEqual(outcome);
  });
});

// What the recording panel's browser tests share: the page with a signed-in user, a workspace,
// granted permissions and a few devices, and helpers to drive the recording from the core's side.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { ONBOARDED, type OpenOptions, type OpenPage, type Script, USER, launchBrowser, ok, openMain, startPageServer } from './harness';

export { ok, fail } from './harness';
export type { OpenOptions, OpenPage, Script } from './harness';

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

export const GRANTED = { mic: 'granted', screen: 'granted' };
export const DEVICES = {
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
export const TOPIC = 'Mirekoda_2026-03-02_12-00';
export const SAVE_OPTS = { topic: TOPIC, language: 'auto', speakers_count: -1, denoiser: 0 };
// Without the fake clock the topic names the minute the test ran in.
export const SAVE_OPTS_ANY = expect.objectContaining({ language: 'auto', speakers_count: -1, denoiser: 0 });

export function settings(state: Record<string, unknown>): Record<string, string> {
  return { 'mirekoda-settings': JSON.stringify({ state: { language: 'ru', _detected: true, ...state }, version: 2 }) };
}

export async function start(script: Script, options: Omit<OpenOptions, 'script'> = {}): Promise<OpenPage> {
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

export async function openPanel(p: OpenPage): Promise<void> {
  await p.emit('tray://open-record-panel');
  await p.page.locator('[data-view="recording"]').waitFor();
}

export const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);

/** Puts a running recording into the page's store, as the core's events do. */
export async function running(p: OpenPage, id: string, status = 'recording'): Promise<void> {
  await p.emit('recording-state-changed', { recording_id: id, status, mic_muted: false, mic_available: true });
}


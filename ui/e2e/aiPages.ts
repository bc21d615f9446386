// What the flows of a recording's AI tabs share: a user who accepted the AI terms, their personal
// workspace, and one processed recording "c-1".
import { expect } from 'vitest';
import { ONBOARDED, type OpenOptions, type OpenPage, type Script, USER, ok } from './harness';

export const AI_USER = { ...USER, did_accept_terms_of_use: true };
export const ORGS = [{ guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } }];
export const CONFERENCE = {
  id: '41',
  guid: 'c-1',
  user_id: 7,
  topic: 'Планёрка',
  duration: 1800,
  create_datetime: '2026-03-02T08:00:00',
  processed_datetime: '2026-03-02T08:40:00',
  is_processed: true,
  share_mode: 'private',
  language: 'ru',
  speakers_count: 2,
  reports: null,
  policy: { share: true },
  has_public_link: false,
  public_link: null,
  access_until: null,
  is_access_locked: false,
  access_channel: null,
};

export const SPEAKERS = [
  { id: 1, name: 'Анна', icon: null },
  { id: 2, name: 'Олег', icon: null },
];
export const SPEECHES = [
  { id: 1, speaker_id: 2, timestamp: 0, uuid: 's1', text: [[0, 1, 0.9, 'Начнём']] },
  { id: 2, speaker_id: 1, timestamp: 5, uuid: 's2', text: [[5, 6, 0.9, 'Да']] },
  { id: 3, speaker_id: 1, timestamp: 9, uuid: 's3', text: [[9, 10, 0.9, 'Итак']] },
];

export function chatHistory(messages: Array<[string, string]>, over: Record<string, unknown> = {}) {
  return {
    messages: messages.map(([role, text], i) => ({
      id: i + 1,
      role,
      text,
      created_at: '2026-03-02T09:00:00',
      reasoning_text: '',
      total_tokens: null,
      tool_trace: null,
    })),
    context_usage: 12,
    is_limit_reached: false,
    suggested_questions: ['Какие решения приняли?'],
    short_summary: 'Обсудили **запуск** в марте.',
    chat_quota: { limit: 20, used: 18, remaining: 2, period_end: '2026-04-01T00:00:00Z', channel: null },
    unavailable_reason: null,
    ...over,
  };
}

/**
 * The opener of the main page signed in, with the recording "c-1" opened through its ready note;
 * `openPage` is the test file's opener (`pagesPerFile`).
 */
export function recordingOpener(openPage: (options?: OpenOptions) => Promise<OpenPage>) {
  return async (script: Script, options: Omit<OpenOptions, 'script'> = {}): Promise<OpenPage> => {
    const p = await openPage({
      ...options,
      storage: ONBOARDED,
      script: {
        auth_current_user: [ok(AI_USER)],
        organizations_list: [ok(ORGS)],
        conferences_list: [ok({ items: [], total_count: 0 })],
        conference_get: [ok(CONFERENCE)],
        conference_speeches: [ok(SPEECHES)],
        conference_speakers: [ok(SPEAKERS)],
        conference_audio_url: [ok('https://files.example/c-1.mp3')],
        conference_local_recording: [ok(null)],
        snapshot_list: [ok({ items: [], total: 0 })],
        reports_list: [ok({ report_status: '', reports: [], should_poll: false, retry_after_ms: null })],
        llm_history: [ok(chatHistory([]))],
        ...script,
      },
    });
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const tick = async () => {
      if (options.clock) await p.page.clock.runFor(10);
    };
    await expect
      .poll(async () => {
        await tick();
        return p.page.getByTestId('profile-menu').count();
      })
      .toBe(1);
    await p.emit('record-notification', { kind: 'ready', title: 'Планёрка', conference_id: 'c-1', draft_id: null, reason_code: null, os_shown: false });
    const open = p.page.getByRole('button', { name: 'Открыть' });
    await expect
      .poll(async () => {
        await tick();
        return open.count();
      })
      .toBe(1);
    await open.click();
    await p.page.locator('[data-view="conference"]').waitFor();
    return p;
  };
}

/** With the fake clock, query results and toasts move only when time does: move it while waiting. */
export async function until(p: OpenPage, check: () => Promise<boolean>): Promise<void> {
  await expect
    .poll(async () => {
      await p.page.clock.runFor(20);
      return check();
    })
    .toBe(true);
}

export const shown = (p: OpenPage, testId: string) => () => p.page.getByTestId(testId).isVisible();
export const text = (p: OpenPage, t: string) => () => p.page.getByText(t).first().isVisible();

/** A tab of the view by its title; the reports tab's name also holds its badge (the count). */
export const tab = (p: OpenPage, name: string) => p.page.getByRole('tab', { name: new RegExp(`^${name}(?!\\p{L})`, 'u') });

export async function openTab(p: OpenPage, name: string) {
  await tab(p, name).click();
}

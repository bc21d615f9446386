// What the drafts' browser tests share: a draft as the core lists it, and the local list opened
// for a signed-in user.
import { start, type OpenOptions, type OpenPage, type Script } from './recordingPages';

export { args, fail, ok, start } from './recordingPages';
export type { OpenPage } from './recordingPages';

export const MIB = 1024 ** 2;
// 1 March 2026, 10:00 in Moscow.
export const T0 = Date.UTC(2026, 2, 1, 7, 0, 0) / 1000;

export function draft(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    filename: `${id}.mp3`,
    file_path: `/rec/${id}/${id}.mp3`,
    status: 'recorded',
    size_bytes: 10 * MIB,
    created_at: T0,
    duration_ms: 600_000,
    topic: null,
    conference_id: null,
    order_code: null,
    error_code: null,
    declining_reason_code: null,
    target_org_guid: null,
    target_folder_guid: null,
    integrity: 'ok',
    recording_session_id: 'rs-1',
    ...over,
  };
}

export async function openLocal(script: Script, options: Omit<OpenOptions, 'script'> = {}): Promise<OpenPage> {
  const p = await start(script, options);
  await p.page.getByRole('button', { name: 'Локальное' }).click();
  await p.page.locator('[data-scope="local"]').waitFor();
  return p;
}

export const row = (p: OpenPage, id: string) => p.page.locator(`[data-testid="draft-row"][data-draft="${id}"]`);
export const rowIds = (p: OpenPage) =>
  p.page.locator('[data-testid="draft-row"]').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.draft));


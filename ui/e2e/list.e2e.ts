// The recordings list against the fake bridge: two pages, search, renaming, selecting and
// deleting, and opening a recording.
import { describe, expect, it } from 'vitest';
import { type OpenPage, args, fail, ok, start } from './recordingPages';

const HOUR = 3_600_000;
const iso = (ms: number) => new Date(ms).toISOString();

function item(guid: string, topic: string, at: number, over: Record<string, unknown> = {}) {
  return {
    id: Number(guid.replace(/\D/g, '')),
    topic,
    status: 2,
    declining_reason_code: null,
    draft_id: null,
    creation_date: iso(at),
    source_type: null,
    user: { id: 7, full_name: 'Ольга', email: 'olga@example.com' },
    folder: null,
    policy: { delete_conference: true, move_to_folder: true },
    search_highlight: null,
    is_access_locked: false,
    access_channel: null,
    access_until: null,
    conference: { id: guid, guid, topic, create_datetime: iso(at), duration: 754, has_public_link: false },
    ...over,
  };
}

const now = Date.now();
const C1 = item('c1', 'Планёрка', now - 60_000);
const C2 = item('c2', 'Созвон с клиентом', now - 24 * HOUR, {
  user: { id: 9, full_name: 'Иван Петров', email: 'ivan@example.com' },
  policy: { delete_conference: false, move_to_folder: false },
  conference: { id: 'c2', guid: 'c2', topic: 'Созвон с клиентом', create_datetime: iso(now - 24 * HOUR), duration: 3725, has_public_link: true },
});
const C3 = item('c3', 'Интервью', now - 30 * 24 * HOUR);
const page1 = (items: unknown[] = [C1, C2]) => ({ items, total_count: 3 });
const page2 = (items: unknown[] = [C3]) => ({ items, total_count: 3 });

const rows = (p: OpenPage) => p.page.getByTestId('list-row');
const row = (p: OpenPage, guid: string) => p.page.locator(`[data-testid="list-row"][data-guid="${guid}"]`);
const titles = (p: OpenPage) => p.page.getByTestId('row-title').allTextContents();
const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text });
const listCalls = async (p: OpenPage) => (await args(p, 'conferences_list')) as Array<{ page: number; search: string | null }>;

async function openList(): Promise<OpenPage> {
  const p = await start({ conferences_list: [ok(page1()), ok(page2())] });
  await p.page.locator('[data-view="list"][data-phase="rows"]').waitFor();
  await expect.poll(() => rows(p).count()).toBe(2);
  return p;
}

describe('recordings list', () => {
  it('loads the second page on demand, groups by day and shows each row', async () => {
    const p = await openList();
    expect(await p.page.getByRole('heading', { level: 2 }).allTextContents()).toEqual(['Сегодня', 'Вчера']);
    await expect.poll(async () => (await row(p, 'c2').textContent()) ?? '').toContain('Иван Петров');
    expect(await row(p, 'c2').textContent()).toContain('1 ч 2 мин 5 с');
    expect(await row(p, 'c2').getByLabel('Открыта по ссылке').count()).toBe(1);
    expect(await row(p, 'c1').getByLabel('Открыта по ссылке').count()).toBe(0);

    await p.page.getByRole('button', { name: 'Загрузить ещё' }).click();
    await expect.poll(() => rows(p).count()).toBe(3);
    expect((await listCalls(p)).map((c) => c.page)).toEqual([1, 2]);
    // Everything is loaded: no more button.
    expect(await p.page.getByTestId('list-more').count()).toBe(0);
    expect(await p.page.getByRole('heading', { level: 2 }).count()).toBe(3);
    await p.screenshot('list-two-pages');
  });

  it('a later page that fails keeps the rows and offers a retry', async () => {
    const p = await start({ conferences_list: [ok(page1()), fail('Network', 'network.timeout'), fail('Network', 'network.timeout'), ok(page2())] });
    await expect.poll(() => rows(p).count()).toBe(2);
    await p.page.getByRole('button', { name: 'Загрузить ещё' }).click();
    await p.page.getByTestId('list-more-failed').getByText('Не удалось догрузить записи').waitFor();
    expect(await rows(p).count()).toBe(2);
    await p.page.getByTestId('list-more-failed').getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => rows(p).count()).toBe(3);
  });

  it('searches from two characters, 300 ms after typing, and highlights the match', async () => {
    const p = await openList();
    await p.answer('conferences_list', ok({ items: [{ ...C1, search_highlight: { match_type: 'topic', matched_substring: 'ёрк' } }], total_count: 1 }));
    await p.page.keyboard.press('Control+k');
    const field = p.page.getByTestId('search-field');
    await field.waitFor();
    await field.pressSequentially('п');
    await p.page.waitForTimeout(600);
    expect((await listCalls(p)).filter((c) => c.search !== null)).toEqual([]);
    await field.pressSequentially('л');
    await expect.poll(async () => (await listCalls(p)).filter((c) => c.search !== null).map((c) => c.search)).toEqual(['пл']);
    await expect.poll(() => rows(p).count()).toBe(1);
    expect(await row(p, 'c1').locator('mark').textContent()).toBe('ёрк');
    await p.page.getByRole('button', { name: 'Очистить поиск' }).click();
    await expect.poll(() => rows(p).count()).toBe(2);
    // Escape closes the emptied field.
    await field.press('Escape');
    await p.page.getByTestId('search-open').waitFor();
  });

  it('renames in place, and puts the old title back when the service refuses', async () => {
    const p = await openList();
    await row(p, 'c1').hover();
    await row(p, 'c1').getByRole('button', { name: 'Переименовать запись' }).click();
    const input = p.page.getByTestId('row-rename');
    await input.fill('  Планёрка отдела ');
    await p.answer('conferences_list', ok(page1([{ ...C1, topic: 'Планёрка отдела' }, C2])));
    await input.press('Enter');
    await expect.poll(() => titles(p)).toEqual(['Планёрка отдела', 'Созвон с клиентом']);
    await expect.poll(() => args(p, 'conference_edit_topic')).toEqual([{ id: 'c1', topic: 'Планёрка отдела' }]);
    await expect.poll(() => args(p, 'drafts_set_topic_for_conference')).toEqual([{ conferenceId: 'c1', topic: 'Планёрка отдела' }]);

    // Escape, and an unchanged text, send nothing.
    await row(p, 'c2').hover();
    await row(p, 'c2').getByRole('button', { name: 'Переименовать запись' }).click();
    await p.page.getByTestId('row-rename').fill('Другое');
    await p.page.getByTestId('row-rename').press('Escape');
    expect(await titles(p)).toEqual(['Планёрка отдела', 'Созвон с клиентом']);

    await p.answer('conference_edit_topic', fail('Api', 'api.http_error'));
    await row(p, 'c2').hover();
    await row(p, 'c2').getByRole('button', { name: 'Переименовать запись' }).click();
    await p.page.getByTestId('row-rename').fill('Новое имя');
    await p.page.getByTestId('row-rename').press('Enter');
    await toast(p, 'Не удалось переименовать. Попробуйте ещё раз.').waitFor();
    await expect.poll(() => titles(p)).toEqual(['Планёрка отдела', 'Созвон с клиентом']);
    expect(await args(p, 'conference_edit_topic')).toHaveLength(2);
    expect(await args(p, 'drafts_set_topic_for_conference')).toHaveLength(1);
  });

  it('selects a range with Shift and deletes what may be deleted, one after another', async () => {
    const p = await openList();
    await p.page.getByRole('button', { name: 'Загрузить ещё' }).click();
    await expect.poll(() => rows(p).count()).toBe(3);
    await row(p, 'c1').getByRole('checkbox').click();
    await row(p, 'c3').getByRole('checkbox').click({ modifiers: ['Shift'] });
    const bar = p.page.getByTestId('bulk-bar');
    await bar.getByText('Выбрано: 3').waitFor();
    await p.screenshot('list-selection');
    await bar.getByRole('button', { name: 'Удалить' }).click();
    const dialog = p.page.getByTestId('bulk-delete-dialog');
    await dialog.getByText('Будет удалено записей: 2.', { exact: false }).waitFor();
    expect(await dialog.textContent()).toContain('1 из выбранных удалить нельзя — это чужие записи.');
    await p.answer('conferences_list', ok(page1([C2])), ok(page2([])));
    await dialog.getByRole('button', { name: 'Удалить' }).click();
    await toast(p, 'Удалено записей: 2').waitFor();
    expect(await args(p, 'conference_delete')).toEqual([{ id: 'c1' }, { id: 'c3' }]);
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'bulk_conferences', ttlSecs: null });
    await expect.poll(() => p.page.getByTestId('bulk-bar').count()).toBe(0);

    // A partial failure keeps the failed one selected.
    await expect.poll(() => rows(p).count()).toBe(1);
    await p.answer('conferences_list', ok(page1([C1, C3])));
    await p.page.getByRole('button', { name: 'Обновить список' }).click();
    await expect.poll(() => rows(p).count()).toBe(2);
    await p.answer('conference_delete', ok(null), fail('Api', 'api.http_error'));
    await row(p, 'c1').getByRole('checkbox').click();
    await row(p, 'c3').getByRole('checkbox').click();
    await p.page.getByTestId('bulk-bar').getByRole('button', { name: 'Удалить' }).click();
    await p.page.getByTestId('bulk-delete-dialog').getByRole('button', { name: 'Удалить' }).click();
    await toast(p, 'Удалено 1 из 2, остальные не удалось удалить').waitFor();
    await p.page.getByTestId('bulk-bar').getByText('Выбрано: 1').waitFor();
    // "Снять выделение" empties it.
    await p.page.getByRole('button', { name: 'Снять выделение' }).click();
    await expect.poll(() => p.page.getByTestId('bulk-bar').count()).toBe(0);
  });

  it('asks again every 5 s while a recording processes, and stops when it is done', async () => {
    const busy = item('c5', 'Обработка', now - 60_000, { status: 1 });
    const p = await start({ conferences_list: [ok({ items: [busy], total_count: 1 })] }, { clock: true });
    await row(p, 'c5').getByText('Обработка...').waitFor();
    const asked = async () => (await listCalls(p)).length;
    const before = await asked();
    await p.page.clock.runFor(5_000);
    await expect.poll(asked).toBe(before + 1);
    await p.answer('conferences_list', ok({ items: [{ ...busy, status: 2 }], total_count: 1 }));
    await p.page.clock.runFor(5_000);
    await expect.poll(asked).toBe(before + 2);
    await expect.poll(() => row(p, 'c5').getByText('Обработка...').count()).toBe(0);
    await p.page.clock.runFor(15_000);
    expect(await asked()).toBe(before + 2);
  });

  it('shows a draft uploading into this workspace among the recordings until the service lists it', async () => {
    const draft = {
      id: 'd1',
      filename: 'd1.mp3',
      status: 'uploading',
      size_bytes: 1000,
      created_at: Math.floor(now / 1000),
      duration_ms: 60_000,
      topic: 'Загружается',
      conference_id: null,
      order_code: null,
      error_code: null,
      declining_reason_code: null,
      target_org_guid: 'p',
      target_folder_guid: null,
      integrity: 'ok',
      recording_session_id: null,
    };
    const p = await start({ drafts_check_stale: [ok([draft])], drafts_list: [ok([draft])], conferences_list: [ok(page1([C1]))] });
    const draftRow = p.page.locator('[data-testid="list-draft-row"][data-draft="d1"]');
    await draftRow.getByText('Загрузка 0%').waitFor();
    await p.emit('upload-progress', { draft_id: 'd1', chunks_uploaded: 10, total_chunks: 10 });
    // The service has the whole file only once it says so.
    await draftRow.getByText('Загрузка 99%').waitFor();
    // Newest first: the draft was made after the recording.
    const order = p.page
      .locator('[data-testid="list-row"], [data-testid="list-draft-row"]')
      .evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
    expect(await order).toEqual(['list-draft-row', 'list-row']);
    await p.answer('conferences_list', ok(page1([{ ...item('c6', 'Загружается', now), draft_id: 'd1-1', status: 0 }, C1])));
    await p.page.getByRole('button', { name: 'Обновить список' }).click();
    await expect.poll(() => draftRow.count()).toBe(0);
    await row(p, 'c6').waitFor();
  });

  it('marks a failed recording and opens a recording with a click', async () => {
    const failed = item('c4', 'Сломанная', now - 2 * 60_000, { status: 3, declining_reason_code: '010' });
    const p = await start({ conferences_list: [ok({ items: [C1, failed], total_count: 2 })] });
    await expect.poll(() => rows(p).count()).toBe(2);
    await row(p, 'c4').getByText('Не удалось обработать').waitFor();
    await row(p, 'c1').click();
    await p.page.locator('[data-view="conference"][data-conference="c1"]').waitFor();
  });
});

// The list's folder header and moving recordings against the fake bridge: path, title,
// description and subfolder chips; "Переместить" with its folder picker, chunks of 100 and the
// toasts; dragging rows onto a folder chip.
import { describe, expect, it } from 'vitest';
import { draft } from './draftPages';
import { wait } from './harness';
import { type OpenPage, type Script, args, fail, ok, start } from './recordingPages';

const iso = (ms: number) => new Date(ms).toISOString();
const now = Date.now();

function item(guid: string, topic: string, over: Record<string, unknown> = {}) {
  return {
    id: Number(guid.replace(/\D/g, '')) || 1,
    topic,
    status: 2,
    declining_reason_code: null,
    draft_id: null,
    creation_date: iso(now - 60_000),
    source_type: null,
    user: { id: 7, full_name: 'Ольга' },
    folder: null,
    policy: { delete_conference: true, move_to_folder: true },
    is_access_locked: false,
    access_channel: null,
    access_until: null,
    conference: { id: guid, guid, topic, create_datetime: iso(now - 60_000), duration: 60, has_public_link: false },
    ...over,
  };
}

const folder = (guid: string, name: string, over: Record<string, unknown> = {}) => ({
  guid,
  name,
  description: null,
  icon: 'folder',
  parent_guid: null,
  transcripts_count: 0,
  policy: { rename: true },
  ...over,
});

const REGIONS = ['Юг', 'Север', 'Запад', 'Восток', 'Центр', 'Урал', 'Сибирь', 'Дальний Восток'];
const FOLDERS = [
  folder('sales', 'Продажи', { description: 'Звонки и встречи с клиентами', transcripts_count: 12 }),
  ...REGIONS.map((name, n) => folder(`s${n + 1}`, name, { parent_guid: 'sales', transcripts_count: n })),
  folder('hr', 'Кадры', { transcripts_count: 3 }),
];
const IN_SALES = { guid: 'sales', name: 'Продажи' };
// A recorded draft: the local list's "Обработать" sends it to a folder and opens that folder's list.
const DRAFT = draft('r1', { topic: 'Черновик' });

const row = (p: OpenPage, guid: string) => p.page.locator(`[data-testid="list-row"][data-guid="${guid}"]`);
const chip = (p: OpenPage, guid: string) => p.page.locator(`[data-testid="folder-chip"][data-guid="${guid}"]`);
const target = (p: OpenPage, guid: string) => p.page.locator(`[data-testid="move-target"][data-guid="${guid}"]`);
const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text });
const text = (p: OpenPage, testId: string) => p.page.getByTestId(testId).textContent();
const ghost = (p: OpenPage) => p.page.getByTestId('drag-ghost');
const moves = async (p: OpenPage) => (await args(p, 'transcripts_move')) as Array<{ orgGuid: string; guids: string[]; folderGuid: string | null }>;

async function open(script: Script): Promise<OpenPage> {
  const p = await start({
    folders_list: [ok(FOLDERS)],
    drafts_check_stale: [ok([DRAFT])],
    drafts_list: [ok([DRAFT])],
    ...script,
  });
  await p.page.locator('[data-view="list"][data-phase="rows"]').waitFor();
  return p;
}

/** Opens the list of folder `name` through the local drafts' folder choice. */
async function openFolder(p: OpenPage, name: string): Promise<void> {
  await p.page.getByRole('button', { name: 'Локальное' }).click();
  await p.page.locator('[data-testid="draft-row"][data-draft="r1"]').getByRole('button', { name: 'Обработать' }).click();
  await p.page.getByTestId('folder-picker').getByRole('button', { name, exact: true }).click();
  await expect.poll(() => text(p, 'list-title')).toBe(name);
  await p.page.locator('[data-view="list"][data-phase="rows"]').waitFor();
}

async function center(locator: ReturnType<OpenPage['page']['locator']>): Promise<{ x: number; y: number }> {
  const box = await locator.boundingBox();
  if (!box) throw new Error('not shown');
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

describe('the folder header', () => {
  it('shows the path, title, description and the chips that fit, and a chip opens the subfolder', async () => {
    const p = await open({ conferences_list: [ok({ items: [item('c1', 'Планёрка', { folder: IN_SALES })], total_count: 1 })] });
    expect(await text(p, 'list-title')).toBe('Все записи');
    expect(await text(p, 'list-path')).toBe('Личное');
    expect(await p.page.getByTestId('folder-chip').count()).toBe(0);
    expect(await p.page.getByTestId('list-description').count()).toBe(0);

    await openFolder(p, 'Продажи');
    expect(await text(p, 'list-path')).toBe('Личное');
    expect(await text(p, 'list-description')).toBe('Звонки и встречи с клиентами');
    // 1100 px: six chips by name, the other two behind "ещё 2".
    const chips = () => p.page.getByTestId('folder-chip').allTextContents();
    expect(await chips()).toEqual(['Восток3', 'Дальний Восток7', 'Запад2', 'Север1', 'Сибирь6', 'Урал5']);
    expect(await text(p, 'chips-more')).toBe('ещё 2');
    await p.screenshot('list-folder-header');
    await p.page.getByTestId('chips-more').click();
    await expect.poll(async () => (await chips()).length).toBe(8);
    expect(await text(p, 'chips-more')).toBe('свернуть');
    await p.page.getByTestId('chips-more').click();
    await expect.poll(async () => (await chips()).length).toBe(6);
    // Narrower windows fit fewer: 5 from 900 px.
    await p.page.setViewportSize({ width: 900, height: 720 });
    await expect.poll(async () => (await chips()).length).toBe(5);
    expect(await text(p, 'chips-more')).toBe('ещё 3');

    // A selection does not survive a change of scope.
    await row(p, 'c1').getByTestId('row-select').click();
    await p.page.getByTestId('bulk-bar').waitFor();
    await chip(p, 's2').click();
    await expect.poll(() => text(p, 'list-title')).toBe('Север');
    expect(await text(p, 'list-path')).toBe('Личное / Продажи');
    expect(await p.page.getByTestId('folder-chip').count()).toBe(0);
    expect(await p.page.getByTestId('list-description').count()).toBe(0);
    await expect.poll(async () => ((await args(p, 'conferences_list')).at(-1) as { folderGuid: string }).folderGuid).toBe('s2');
    await expect.poll(() => p.page.getByTestId('bulk-bar').count()).toBe(0);
  });
});

describe('moving the selection', () => {
  it('sends 250 recordings as 100, 100 and 50; a failed third chunk says 200 of 250 and keeps 50 selected', async () => {
    const many = Array.from({ length: 250 }, (_, n) => item(`c${n + 1}`, `Запись ${n + 1}`));
    const moved100 = { moved: Array.from({ length: 100 }, (_, n) => `m${n}`), skipped: [] };
    const p = await open({
      conferences_list: [ok({ items: many, total_count: 250 })],
      transcripts_move: [ok(moved100), ok(moved100), fail('Network', 'network.timeout')],
    });
    await row(p, 'c1').getByTestId('row-select').click();
    await row(p, 'c250').getByTestId('row-select').click({ modifiers: ['Shift'] });
    await p.page.getByTestId('bulk-bar').getByText('Выбрано: 250').waitFor();
    await p.page.getByTestId('bulk-move').click();
    await target(p, 'hr').click();

    await toast(p, 'Перемещено 200 из 250. Остальные не удалось перенести — повторите').waitFor();
    const sent = await moves(p);
    expect(sent.map((m) => m.guids.length)).toEqual([100, 100, 50]);
    expect(sent.every((m) => m.orgGuid === 'p' && m.folderGuid === 'hr')).toBe(true);
    expect(sent.flatMap((m) => m.guids)).toEqual(many.map((i) => i.conference.guid));
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'bulk_conferences', ttlSecs: null });
    await p.page.getByTestId('bulk-bar').getByText('Выбрано: 50').waitFor();
    const selected = await p.page
      .locator('[data-testid="list-row"][data-selected="true"]')
      .evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.guid));
    expect(selected).toEqual(many.slice(200).map((i) => i.conference.guid));
  });

  it('says "Уже в этой папке" for recordings already there, and which toast follows a move', async () => {
    const p = await open({
      conferences_list: [
        ok({
          items: [
            item('c1', 'Планёрка', { folder: IN_SALES }),
            item('c2', 'Созвон', { folder: IN_SALES }),
            item('c3', 'Чужая', { folder: IN_SALES, policy: { move_to_folder: false } }),
          ],
          total_count: 3,
        }),
      ],
    });
    await openFolder(p, 'Продажи');
    const listCalls = (await args(p, 'conferences_list')).length;
    await row(p, 'c1').getByTestId('row-select').click();
    await row(p, 'c2').getByTestId('row-select').click();
    await p.page.getByTestId('bulk-move').click();
    await target(p, 'sales').click();
    await toast(p, 'Уже в этой папке').waitFor();
    expect(await moves(p)).toEqual([]);
    await p.page.getByTestId('bulk-bar').getByText('Выбрано: 2').waitFor();

    // Out to "Все записи": all moved.
    await p.answer('transcripts_move', ok({ moved: ['c1', 'c2'], skipped: [] }));
    await p.page.getByTestId('bulk-move').click();
    await target(p, '').click();
    await toast(p, 'Перемещено записей: 2').waitFor();
    expect(await moves(p)).toEqual([{ orgGuid: 'p', guids: ['c1', 'c2'], folderGuid: null }]);
    await expect.poll(() => p.page.getByTestId('bulk-bar').count()).toBe(0);
    // The recordings are read again.
    await expect.poll(async () => (await args(p, 'conferences_list')).length).toBeGreaterThan(listCalls);

    // Another user's recording is skipped by the service.
    await p.answer('transcripts_move', ok({ moved: ['c2'], skipped: [{ guid: 'c3', reason: 'forbidden' }] }));
    await row(p, 'c2').getByTestId('row-select').click();
    await row(p, 'c3').getByTestId('row-select').click();
    await p.page.getByTestId('bulk-move').click();
    await target(p, 's2').click();
    await toast(p, 'Перемещено 1 из 2. Остальные — чужие записи, нужны права администратора').waitFor();
    expect((await moves(p)).at(-1)).toEqual({ orgGuid: 'p', guids: ['c2', 'c3'], folderGuid: 's2' });
    await expect.poll(() => p.page.getByTestId('bulk-bar').count()).toBe(0);

    // A failing first chunk fails the move: its text, and the selection stays.
    await p.answer('transcripts_move', fail('Api', 'folder_not_found'));
    await row(p, 'c1').getByTestId('row-select').click();
    await p.page.getByTestId('bulk-move').click();
    await target(p, 'hr').click();
    await toast(p, 'Папка не найдена').waitFor();
    await p.page.getByTestId('bulk-bar').getByText('Выбрано: 1').waitFor();
  });

  it('filters the picker by folder name and closes it with Escape', async () => {
    const p = await open({ conferences_list: [ok({ items: [item('c1', 'Планёрка')], total_count: 1 })] });
    await row(p, 'c1').getByTestId('row-select').click();
    await p.page.getByTestId('bulk-move').click();
    const picker = p.page.getByTestId('move-picker');
    const names = () => picker.getByTestId('move-target').allTextContents();
    await expect.poll(async () => (await names()).length).toBe(11);
    expect((await names()).slice(0, 4).map((s) => s.trim())).toEqual(['Все записи', 'Кадры', 'Продажи', 'Восток']);
    expect(await p.page.getByTestId('move-filter').getAttribute('placeholder')).toBe('Название папки');
    await p.screenshot('list-move-picker');
    await p.page.getByTestId('move-filter').fill('вост');
    await expect.poll(async () => (await names()).map((s) => s.trim())).toEqual(['Восток', 'Дальний Восток']);
    await p.page.getByTestId('move-filter').fill('бухгалтерия');
    await picker.getByText('Ничего не найдено').waitFor();
    expect(await names()).toEqual([]);
    await p.page.keyboard.press('Escape');
    await expect.poll(() => picker.count()).toBe(0);
  });
});

describe('dragging rows', () => {
  const items = [
    item('c1', 'Планёрка', { folder: IN_SALES }),
    item('c2', 'Созвон', { folder: IN_SALES }),
    item('c3', 'Интервью', { folder: IN_SALES }),
  ];

  it('drops a row onto a folder chip once the pointer moved 8 px, without opening the row', async () => {
    const p = await open({ conferences_list: [ok({ items, total_count: 3 })], transcripts_move: [wait] });
    await openFolder(p, 'Продажи');
    const from = await center(row(p, 'c1').getByTestId('row-title'));
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.mouse.move(from.x + 5, from.y, { steps: 2 });
    expect(await ghost(p).count()).toBe(0);
    await p.page.mouse.move(from.x + 12, from.y, { steps: 2 });
    await expect.poll(() => ghost(p).textContent()).toBe('Перенос записи');
    const to = await center(chip(p, 's2'));
    await p.page.mouse.move(to.x, to.y, { steps: 5 });
    await expect.poll(() => chip(p, 's2').getAttribute('data-drop-hover')).toBe('true');
    await p.screenshot('list-drag');
    await p.page.mouse.up();
    await expect.poll(() => ghost(p).textContent()).toBe('Переносим…');
    await expect.poll(() => moves(p)).toEqual([{ orgGuid: 'p', guids: ['c1'], folderGuid: 's2' }]);
    await p.release('transcripts_move', { ok: { moved: ['c1'], skipped: [] } });
    await toast(p, 'Перемещено записей: 1').waitFor();
    await expect.poll(() => ghost(p).count()).toBe(0);
    expect(await p.page.locator('[data-view="conference"]').count()).toBe(0);
    await p.page.locator('[data-view="list"]').waitFor();
  });

  it('carries the whole selection when the dragged row is selected; the chip just below the pointer still counts', async () => {
    const p = await open({ conferences_list: [ok({ items, total_count: 3 })], transcripts_move: [ok({ moved: ['c1', 'c3'], skipped: [] })] });
    await openFolder(p, 'Продажи');
    await row(p, 'c1').getByTestId('row-select').click();
    await row(p, 'c3').getByTestId('row-select').click();
    const from = await center(row(p, 'c3').getByTestId('row-title'));
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.mouse.move(from.x, from.y + 20, { steps: 3 });
    await expect.poll(() => ghost(p).textContent()).toBe('Перенос записей: 2');
    const box = (await chip(p, 's3').boundingBox())!;
    // 4 px above the chip: inside its 6 px widening.
    await p.page.mouse.move(box.x + box.width / 2, box.y - 4, { steps: 5 });
    await expect.poll(() => chip(p, 's3').getAttribute('data-drop-hover')).toBe('true');
    await p.page.mouse.up();
    await expect.poll(() => moves(p)).toEqual([{ orgGuid: 'p', guids: ['c1', 'c3'], folderGuid: 's3' }]);
    await toast(p, 'Перемещено записей: 2').waitFor();
    await expect.poll(() => p.page.getByTestId('bulk-bar').count()).toBe(0);
  });

  it('Escape, or a release away from every folder, ends the drag with no move, and the row does not open', async () => {
    const p = await open({ conferences_list: [ok({ items, total_count: 3 })] });
    await openFolder(p, 'Продажи');
    const from = await center(row(p, 'c2').getByTestId('row-title'));
    const to = await center(chip(p, 's2'));

    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.mouse.move(to.x, to.y, { steps: 6 });
    await expect.poll(() => chip(p, 's2').getAttribute('data-drop-hover')).toBe('true');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => ghost(p).count()).toBe(0);
    await p.page.mouse.move(to.x + 2, to.y, { steps: 2 });
    expect(await ghost(p).count()).toBe(0);
    await p.page.mouse.up();

    // The window losing focus ends it too.
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.mouse.move(to.x, to.y, { steps: 6 });
    await ghost(p).waitFor();
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await expect.poll(() => ghost(p).count()).toBe(0);
    await p.page.mouse.up();

    // Dragged away and back onto the row itself: released over no folder.
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.mouse.move(from.x, from.y + 40, { steps: 4 });
    await ghost(p).waitFor();
    await p.page.mouse.move(from.x, from.y, { steps: 4 });
    await p.page.mouse.up();
    await expect.poll(() => ghost(p).count()).toBe(0);
    expect(await moves(p)).toEqual([]);
    expect(await p.page.locator('[data-view="conference"]').count()).toBe(0);

    // A button released outside the window: the next move comes without it and starts nothing.
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down();
    await p.page.evaluate(([x, y]) => window.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, buttons: 0 })), [
      to.x,
      to.y,
    ]);
    await p.page.mouse.move(to.x, to.y, { steps: 4 });
    expect(await ghost(p).count()).toBe(0);
    await p.page.mouse.up();
    expect(await moves(p)).toEqual([]);

    // A plain click still opens the row.
    await row(p, 'c2').getByTestId('row-title').click();
    await p.page.locator('[data-view="conference"][data-conference="c2"]').waitFor();
  });
});

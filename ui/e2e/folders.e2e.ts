// The sidebar against the fake bridge: the workspace picker, invitations, a new workspace, the
// folder tree with its dialogs, the width handle.
import { describe, expect, it } from 'vitest';
import { type OpenOptions, type Script, wait } from './harness';
import { type OpenPage, args, fail, ok, start } from './recordingPages';

const MANAGE = { manage_folders: true, change_organization_info: true, view_members: true, invite_members: true, delete: false, leave: false };
// The user's own personal workspace is named by its guid, as the service names new ones.
const OWN = { guid: 'p', name: 'p', type: 'personal', owner: { id: 7, email: 'olga@example.com' }, policy: MANAGE };
const ALPHA = { guid: 't1', name: 'Альфа', type: 'team', owner: { id: 7 }, policy: MANAGE };
const ZETA = { guid: 't2', name: 'Зета', type: 'business', owner: { id: 9 }, policy: {} };
const IVANS = { guid: 'q', name: 'q', type: 'personal', owner: { id: 9, full_name: 'Иван Петров', email: 'ivan@example.com' }, policy: {} };
const ORGS = [ZETA, IVANS, OWN, ALPHA];

const RENAME = { rename: true, move: true, delete: true, delete_recursive: true };
const SALES = { guid: 'f-sales', name: 'Продажи', icon: 'sales', parent_guid: null, transcripts_count: 4, subfolders_count: 2, policy: RENAME };
const Q2 = { guid: 'f-q2', name: 'Q2', icon: null, parent_guid: 'f-sales', transcripts_count: 2, policy: RENAME };
const Q1 = { guid: 'f-q1', name: 'Q1', icon: null, description: 'Первый квартал', parent_guid: 'f-sales', transcripts_count: 1, policy: RENAME };
const ARCHIVE = { guid: 'f-arch', name: 'Архив', icon: 'legal', parent_guid: null, transcripts_count: 0, policy: { rename: false } };
const FOLDERS = [SALES, Q2, ARCHIVE, Q1];

const option = (p: OpenPage, guid: string) => p.page.locator(`[data-testid="workspace-option"][data-guid="${guid}"]`);
const folderRow = (p: OpenPage, guid: string) => p.page.locator(`[data-testid="folder-row"][data-guid="${guid}"]`);
const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text });
const guids = (p: OpenPage, testId: string) =>
  p.page.getByTestId(testId).evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.guid));
const stored = (p: OpenPage) => p.page.evaluate(() => JSON.parse(localStorage.getItem('workspace') ?? '{}').state);
const lastList = async (p: OpenPage) => (await args(p, 'conferences_list')).at(-1) as { orgGuid: string; folderGuid: string | null };

async function openSidebar(script: Script = {}, options: Omit<OpenOptions, 'script'> = {}): Promise<OpenPage> {
  const p = await start(
    {
      organizations_list: [ok(ORGS)],
      organization_get: [ok({ ...OWN, transcripts_count: 12 })],
      folders_list: [ok(FOLDERS)],
      organization_invitations: [ok([])],
      ...script,
    },
    options,
  );
  await folderRow(p, 'f-sales').waitFor();
  return p;
}

async function openFolderMenu(p: OpenPage, guid: string) {
  await folderRow(p, guid).hover();
  await folderRow(p, guid).getByTestId('folder-menu').click();
}

describe('workspace picker', () => {
  it('lists the own personal workspace first, then the others by shown name', async () => {
    const p = await openSidebar();
    expect(await p.page.locator('.mk-workspace-name').textContent()).toBe('Личное');
    await p.page.getByTestId('workspace-picker').click();
    expect(await guids(p, 'workspace-option')).toEqual(['p', 't1', 't2', 'q']);
    expect(await p.page.locator('[data-testid="workspace-option"] .mk-ws-name').allTextContents()).toEqual([
      'Личное',
      'Альфа',
      'Зета',
      'Личное (ivan@example.com)',
    ]);
    expect(await p.page.locator('[data-testid="workspace-option"] .mk-ws-sub').allTextContents()).toEqual(['личный', 'команда', 'бизнес', 'личный']);
    expect(await p.page.locator('[data-testid="workspace-option"][data-active="true"]').evaluateAll((e) => e.map((x) => (x as HTMLElement).dataset.guid))).toEqual(['p']);
    await p.screenshot('sidebar-workspaces');
  });

  it('switching marks the chosen workspace, lists its recordings and folders and keeps it', async () => {
    const p = await openSidebar();
    await folderRow(p, 'f-arch').click();
    await expect.poll(async () => (await lastList(p)).folderGuid).toBe('f-arch');
    await p.page.getByTestId('workspace-picker').click();
    await option(p, 't1').click();
    expect(await p.page.getByTestId('workspace-panel').count()).toBe(0);
    await expect.poll(() => p.page.locator('.mk-workspace-name').textContent()).toBe('Альфа');
    await expect.poll(() => lastList(p)).toMatchObject({ orgGuid: 't1', folderGuid: null });
    await expect.poll(() => args(p, 'folders_list')).toContainEqual({ orgGuid: 't1' });
    expect((await stored(p)).activeOrgGuid).toBe('t1');
    await p.page.getByTestId('workspace-picker').click();
    await expect.poll(() => option(p, 't1').getAttribute('data-active')).toBe('true');
    expect(await option(p, 'p').getAttribute('data-active')).toBe('false');
  });

  it('a workspace’s settings button makes it active and opens its view', async () => {
    const p = await openSidebar();
    await p.page.getByTestId('workspace-picker').click();
    await p.page.locator('[data-testid="workspace-settings"][data-guid="t2"]').click();
    await p.page.locator('[data-view="workspace"]').waitFor();
    await expect.poll(() => p.page.locator('.mk-workspace-name').textContent()).toBe('Зета');
  });
});

describe('invitations', () => {
  const MARKETING = { guid: 'inv1', name: 'Маркетинг', type: 'team', owner: { id: 9, full_name: 'Иван Петров', email: 'ivan@example.com' } };
  const NAMELESS = { guid: 'inv2', name: 'inv2', type: 'personal', owner: { id: 11, full_name: '', email: 'anna@example.com' } };

  it('accepting joins the workspace; both buttons wait while it runs', async () => {
    const p = await openSidebar({ organization_invitations: [ok([MARKETING, NAMELESS])], organization_invitation_accept: [wait] });
    await expect.poll(() => p.page.locator('.mk-ws-badge').textContent()).toBe('2');
    await p.page.getByTestId('workspace-picker').click();
    expect(await guids(p, 'invitation')).toEqual(['inv1', 'inv2']);
    const first = p.page.locator('[data-testid="invitation"][data-guid="inv1"]');
    expect(await first.textContent()).toContain('Иван Петров · ivan@example.com');
    const second = p.page.locator('[data-testid="invitation"][data-guid="inv2"]');
    expect(await second.locator('.mk-ws-name').textContent()).toBe('Личное (anna@example.com)');
    expect(await second.locator('.mk-ws-sub').textContent()).toBe('anna@example.com');
    await p.screenshot('sidebar-invitations');

    await p.answer('organization_invitations', ok([NAMELESS]));
    await p.answer('organizations_list', ok([...ORGS, { ...MARKETING, policy: {} }]));
    await first.getByTestId('invitation-accept').click();
    await expect.poll(() => p.waiting('organization_invitation_accept')).toBe(1);
    for (const b of ['invitation-accept', 'invitation-decline']) {
      expect(await p.page.getByTestId(b).evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled))).toEqual([true, true]);
    }
    await p.release('organization_invitation_accept', { ok: null });
    await toast(p, 'Вы вступили в «Маркетинг». Пространство появилось в переключателе').waitFor();
    expect(await args(p, 'organization_invitation_accept')).toEqual([{ orgGuid: 'inv1' }]);
    await expect.poll(() => guids(p, 'invitation')).toEqual(['inv2']);
    await option(p, 'inv1').waitFor();
    expect(await second.getByTestId('invitation-decline').isEnabled()).toBe(true);
  });

  it('declining says so; a failure shows its text', async () => {
    const p = await openSidebar({
      organization_invitations: [ok([MARKETING])],
      organization_invitation_decline: [fail('Api', 'org.not_found'), ok(null)],
    });
    await p.page.getByTestId('workspace-picker').click();
    await p.page.getByTestId('invitation-decline').click();
    await toast(p, 'Пространство не найдено').waitFor();
    await p.answer('organization_invitations', ok([]));
    await p.page.getByTestId('invitation-decline').click();
    await toast(p, 'Приглашение отклонено').waitFor();
    expect(await args(p, 'organization_invitation_decline')).toEqual([{ orgGuid: 'inv1' }, { orgGuid: 'inv1' }]);
    await expect.poll(() => p.page.getByTestId('invitation').count()).toBe(0);
    expect(await p.page.locator('.mk-ws-badge').count()).toBe(0);
  });
});

describe('new workspace', () => {
  it('wants a name, sends it trimmed with single spaces and opens the new workspace', async () => {
    const p = await openSidebar({ organization_create: [ok({ ...ALPHA, guid: 'n1', name: 'Отдел продаж' })] });
    await p.page.getByTestId('workspace-picker').click();
    await p.page.getByTestId('workspace-new').click();
    await p.page.getByRole('heading', { name: 'Новое пространство' }).waitFor();
    await p.page.getByText('Командное пространство для записей коллег. Вы станете владельцем, участников пригласите после создания.').waitFor();
    await p.page.getByTestId('workspace-name-input').fill('    ');
    await p.page.getByTestId('workspace-create-submit').click();
    await p.page.getByTestId('workspace-create-problem').getByText('Введите название').waitFor();
    expect(await args(p, 'organization_create')).toEqual([]);
    await p.page.getByTestId('workspace-name-input').fill('x'.repeat(70));
    expect(await p.page.getByTestId('workspace-name-input').inputValue()).toHaveLength(64);

    await p.page.getByTestId('workspace-name-input').fill('  Отдел    продаж  ');
    await p.answer('organizations_list', ok([...ORGS, { ...ALPHA, guid: 'n1', name: 'Отдел продаж' }]));
    await p.page.getByTestId('workspace-create-submit').click();
    await toast(p, 'Пространство «Отдел продаж» создано').waitFor();
    expect(await args(p, 'organization_create')).toEqual([{ name: 'Отдел продаж' }]);
    await p.page.locator('[data-view="workspace"]').waitFor();
    expect(await p.page.getByTestId('workspace-create-dialog').count()).toBe(0);
    await expect.poll(() => p.page.locator('.mk-workspace-name').textContent()).toBe('Отдел продаж');
    expect((await stored(p)).activeOrgGuid).toBe('n1');
  });
});

describe('folder tree', () => {
  it('shows two levels sorted by name with their counts; open or closed survives a restart', async () => {
    const p = await openSidebar();
    expect(await guids(p, 'folder-row')).toEqual(['f-arch', 'f-sales', 'f-q1', 'f-q2']);
    expect(await p.page.getByTestId('folder-count').allTextContents()).toEqual(['0', '4', '1', '2']);
    await expect.poll(() => p.page.getByTestId('nav-all-count').textContent()).toBe('12');
    expect(await p.page.getByTestId('nav-all').getAttribute('data-drop-folder')).toBe('');
    expect(await folderRow(p, 'f-q1').getAttribute('data-drop-folder')).toBe('f-q1');
    await p.screenshot('sidebar-folders');

    await folderRow(p, 'f-sales').getByTestId('folder-toggle').click();
    await expect.poll(() => guids(p, 'folder-row')).toEqual(['f-arch', 'f-sales']);
    expect((await stored(p)).collapsedFolders).toEqual(['f-sales']);
    await p.page.reload();
    await folderRow(p, 'f-sales').waitFor();
    expect(await guids(p, 'folder-row')).toEqual(['f-arch', 'f-sales']);
    expect(await folderRow(p, 'f-arch').getByTestId('folder-toggle').count()).toBe(0);
    await folderRow(p, 'f-sales').getByTestId('folder-toggle').click();
    await expect.poll(() => guids(p, 'folder-row')).toEqual(['f-arch', 'f-sales', 'f-q1', 'f-q2']);
    expect((await stored(p)).collapsedFolders).toEqual([]);
  });

  it('a click on a row lists that folder; the toggle and the menu do not', async () => {
    const p = await openSidebar();
    await folderRow(p, 'f-sales').getByTestId('folder-toggle').click();
    await openFolderMenu(p, 'f-sales');
    await p.page.getByTestId('folder-delete').waitFor();
    await p.page.keyboard.press('Escape');
    expect(await args(p, 'conferences_list')).not.toContainEqual(expect.objectContaining({ folderGuid: 'f-sales' }));
    await folderRow(p, 'f-sales').click();
    await expect.poll(async () => (await lastList(p)).folderGuid).toBe('f-sales');
    await expect.poll(() => folderRow(p, 'f-sales').getAttribute('data-active')).toBe('true');
    expect(await p.page.getByTestId('nav-all').getAttribute('data-active')).toBe('false');
  });

  it('shows the drafts of this device and the upload into a folder', async () => {
    const draft = (id: string, over: Record<string, unknown>) => ({ id, filename: `${id}.mp3`, status: 'recorded', size_bytes: 1, created_at: 1, duration_ms: 1, ...over });
    const drafts = [
      draft('r1', {}),
      draft('r2', {}),
      draft('u1', { status: 'uploading', target_org_guid: 'p', target_folder_guid: 'f-q1' }),
      draft('u2', { status: 'uploading', target_org_guid: 'p', target_folder_guid: 'f-q1' }),
    ];
    const p = await openSidebar({ drafts_list: [ok(drafts)], drafts_check_stale: [ok(drafts)] });
    await expect.poll(() => p.page.getByTestId('nav-local-count').textContent()).toBe('4');
    expect(await p.page.getByTestId('nav-local-unsent').getAttribute('title')).toBe('Не отправлено на обработку: 2');
    // u2 has no progress yet: one chunk to do.
    await p.emit('upload-progress', { draft_id: 'u1', chunks_uploaded: 3, total_chunks: 7 });
    await expect.poll(() => folderRow(p, 'f-q1').getByTestId('folder-upload').textContent()).toBe('37%');
    expect(await folderRow(p, 'f-q2').getByTestId('folder-upload').count()).toBe(0);
  });

  it('a folder listed no more takes the list back to all recordings', async () => {
    const p = await openSidebar({}, { clock: true });
    await folderRow(p, 'f-arch').click();
    await expect.poll(async () => (await lastList(p)).folderGuid).toBe('f-arch');
    await p.answer('folders_list', ok([SALES, Q1, Q2]));
    // The folders are read again with the list once they are 30 s old.
    await p.page.clock.runFor(31_000);
    await p.page.getByTestId('list-refresh').click();
    await expect
      .poll(async () => {
        await p.page.clock.runFor(10);
        return p.page.getByTestId('nav-all').getAttribute('data-active');
      })
      .toBe('true');
    await expect.poll(async () => (await lastList(p)).folderGuid).toBeNull();
  });
});

describe('folder dialog', () => {
  it('creates a top-level folder and a subfolder from a folder’s menu', async () => {
    const p = await openSidebar();
    expect(await folderRow(p, 'f-q1').getByTestId('folder-menu').count()).toBe(1);
    await p.page.getByTestId('folder-new').click();
    const dialog = p.page.getByTestId('folder-dialog');
    await dialog.getByRole('heading', { name: 'Новая папка' }).waitFor();
    expect(await dialog.getByTestId('folder-name-counter').textContent()).toBe('0 / 128');
    expect(await dialog.getByTestId('folder-dialog-submit').isDisabled()).toBe(true);
    await dialog.getByTestId('folder-name-input').fill('   ');
    expect(await dialog.getByTestId('folder-dialog-submit').isDisabled()).toBe(true);
    await dialog.getByTestId('folder-name-input').fill('  Встречи ');
    expect(await dialog.getByTestId('folder-name-counter').textContent()).toBe('10 / 128');
    expect(await dialog.getByTestId('folder-icon').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.icon))).toEqual([
      'folder', 'team', 'interview', 'research', 'sales', 'support', 'product', 'legal', 'finance', 'marketing',
    ]);
    expect(await dialog.locator('[data-testid="folder-icon"][aria-checked="true"]').getAttribute('data-icon')).toBe('folder');
    await dialog.locator('[data-testid="folder-icon"][data-icon="team"]').click();
    // Only top-level folders can take it.
    expect(await dialog.locator('[data-testid="folder-parent-select"] option').evaluateAll((els) => els.map((e) => (e as HTMLOptionElement).value))).toEqual(['', 'f-arch', 'f-sales']);
    expect(await dialog.getByTestId('folder-parent-hint').textContent()).toBe('Вложенность — максимум два уровня, поэтому подпапки в списке не показаны');
    await p.screenshot('sidebar-folder-dialog');
    const listsBefore = (await p.calls('folders_list')).length;
    await dialog.getByTestId('folder-dialog-submit').click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await args(p, 'folder_create')).toEqual([{ orgGuid: 'p', name: 'Встречи', description: null, icon: 'team', parentGuid: null }]);
    await expect.poll(async () => (await p.calls('folders_list')).length).toBeGreaterThan(listsBefore);

    await openFolderMenu(p, 'f-arch');
    await p.page.getByTestId('folder-add-sub').click();
    await dialog.waitFor();
    expect(await dialog.getByTestId('folder-parent-select').inputValue()).toBe('f-arch');
    await dialog.getByTestId('folder-name-input').fill('Старое');
    await dialog.getByTestId('folder-description-input').fill('  до 2020 года  ');
    await dialog.getByTestId('folder-dialog-submit').click();
    await expect.poll(() => args(p, 'folder_create')).toHaveLength(2);
    expect((await args(p, 'folder_create'))[1]).toEqual({ orgGuid: 'p', name: 'Старое', description: 'до 2020 года', icon: null, parentGuid: 'f-arch' });
  });

  it('saving sends the parent only when it was changed; a failure keeps the dialog with a toast', async () => {
    const p = await openSidebar({ folder_update: [fail('Api', 'folder_not_found'), ok(Q1)] });
    const dialog = p.page.getByTestId('folder-dialog');
    await openFolderMenu(p, 'f-q1');
    await p.page.getByTestId('folder-rename').click();
    await dialog.getByRole('heading', { name: 'Настройки папки' }).waitFor();
    expect(await dialog.getByTestId('folder-name-input').inputValue()).toBe('Q1');
    expect(await dialog.getByTestId('folder-description-input').inputValue()).toBe('Первый квартал');
    expect(await dialog.getByTestId('folder-parent-select').inputValue()).toBe('f-sales');
    await dialog.getByTestId('folder-name-input').fill('Q1 итоги');
    await dialog.getByTestId('folder-dialog-submit').click();
    await toast(p, 'Папка не найдена').waitFor();
    expect(await dialog.count()).toBe(1);
    await dialog.getByTestId('folder-dialog-submit').click();
    await expect.poll(() => dialog.count()).toBe(0);
    const unchanged = {
      orgGuid: 'p',
      folderGuid: 'f-q1',
      name: 'Q1 итоги',
      description: 'Первый квартал',
      setDescription: true,
      icon: null,
      setIcon: true,
      parentGuid: null,
      moveParent: false,
    };
    expect(await args(p, 'folder_update')).toEqual([unchanged, unchanged]);

    await openFolderMenu(p, 'f-q1');
    await p.page.getByTestId('folder-rename').click();
    await dialog.getByTestId('folder-parent-select').selectOption('f-arch');
    await dialog.getByTestId('folder-description-input').fill('');
    await dialog.getByTestId('folder-dialog-submit').click();
    await expect.poll(() => args(p, 'folder_update')).toHaveLength(3);
    expect((await args(p, 'folder_update'))[2]).toEqual({ ...unchanged, name: 'Q1', description: null, parentGuid: 'f-arch', moveParent: true });
  });

  it('a folder with subfolders cannot be nested; renaming shows only where allowed', async () => {
    const p = await openSidebar();
    const dialog = p.page.getByTestId('folder-dialog');
    await openFolderMenu(p, 'f-sales');
    await p.page.getByTestId('folder-rename').click();
    expect(await dialog.getByTestId('folder-parent-select').isDisabled()).toBe(true);
    expect(await dialog.getByTestId('folder-parent-hint').textContent()).toBe('У папки есть подпапки, поэтому вложить её никуда нельзя');
    expect(await dialog.locator('[data-testid="folder-icon"][aria-checked="true"]').getAttribute('data-icon')).toBe('sales');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await openFolderMenu(p, 'f-arch');
    await p.page.getByTestId('folder-delete').waitFor();
    expect(await p.page.getByTestId('folder-rename').count()).toBe(0);
    await p.page.keyboard.press('Escape');
    // A subfolder gets no subfolder of its own.
    await openFolderMenu(p, 'f-q2');
    await p.page.getByTestId('folder-delete').waitFor();
    expect(await p.page.getByTestId('folder-add-sub').count()).toBe(0);
  });

  it('without the right to manage folders there is no "+"', async () => {
    const p = await openSidebar({ organization_get: [ok({ ...OWN, policy: {} })], organizations_list: [ok([{ ...OWN, policy: {} }])] });
    await folderRow(p, 'f-sales').waitFor();
    await expect.poll(() => p.page.getByTestId('folder-new').count()).toBe(0);
  });
});

describe('deleting a folder', () => {
  it('only the folders: a failure shows in the dialog, then the list goes back to all recordings', async () => {
    const p = await openSidebar({ folder_delete: [fail('Api', 'folder_contains_processing_conferences'), ok(null)] });
    await folderRow(p, 'f-q2').click();
    await expect.poll(async () => (await lastList(p)).folderGuid).toBe('f-q2');
    await openFolderMenu(p, 'f-sales');
    await p.page.getByTestId('folder-delete').click();
    const dialog = p.page.getByTestId('folder-delete-dialog');
    await dialog.getByRole('heading', { name: 'Удалить «Продажи»?' }).waitFor();
    expect(await dialog.getByTestId('folder-delete-summary').textContent()).toBe('В папке записей: 7. Подпапок: 2.');
    await p.screenshot('sidebar-folder-delete');
    await dialog.getByTestId('folder-delete-only').click();
    await dialog.getByTestId('folder-delete-problem').getByText('В папке есть записи в обработке — дождитесь её окончания').waitFor();
    expect(await folderRow(p, 'f-q2').getAttribute('data-active')).toBe('true');
    await p.answer('folders_list', ok([ARCHIVE]));
    await dialog.getByTestId('folder-delete-only').click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await args(p, 'folder_delete')).toEqual([
      { orgGuid: 'p', folderGuid: 'f-sales', recursive: false },
      { orgGuid: 'p', folderGuid: 'f-sales', recursive: false },
    ]);
    await expect.poll(() => p.page.getByTestId('nav-all').getAttribute('data-active')).toBe('true');
    await expect.poll(async () => (await lastList(p)).folderGuid).toBeNull();
    await expect.poll(() => guids(p, 'folder-row')).toEqual(['f-arch']);
    expect(await p.calls('busy_begin')).toEqual([]);
  });

  it('with the recordings, inside a busy entry; another folder in the list stays', async () => {
    const p = await openSidebar();
    await folderRow(p, 'f-arch').click();
    await expect.poll(async () => (await lastList(p)).folderGuid).toBe('f-arch');
    await openFolderMenu(p, 'f-q1');
    await p.page.getByTestId('folder-delete').click();
    const dialog = p.page.getByTestId('folder-delete-dialog');
    expect(await dialog.getByTestId('folder-delete-summary').textContent()).toBe('В папке записей: 1.');
    await dialog.getByTestId('folder-delete-recursive').click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await args(p, 'folder_delete')).toEqual([{ orgGuid: 'p', folderGuid: 'f-q1', recursive: true }]);
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'bulk_conferences', ttlSecs: null });
    expect(await folderRow(p, 'f-arch').getAttribute('data-active')).toBe('true');
  });
});

describe('sidebar width', () => {
  it('follows the handle between 240 and 480 px, is kept, and a double click resets it', async () => {
    const p = await openSidebar();
    const handle = p.page.getByTestId('sidebar-resize');
    expect(await handle.getAttribute('title')).toBe('Перетащить чтобы изменить ширину · Двойной клик чтобы сбросить');
    const width = async () => (await p.page.locator('.mk-sidebar').boundingBox())!.width;
    const drag = async (dx: number) => {
      const box = (await handle.boundingBox())!;
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await p.page.mouse.move(x, y);
      await p.page.mouse.down();
      await p.page.mouse.move(x + dx / 2, y);
      await p.page.mouse.move(x + dx, y);
      await p.page.mouse.up();
    };
    expect(await width()).toBe(240);
    await drag(100);
    await expect.poll(width).toBe(340);
    expect(await p.page.evaluate(() => localStorage.getItem('sidebarWidth'))).toBe('340');
    await drag(400);
    await expect.poll(width).toBe(480);
    await drag(-600);
    await expect.poll(width).toBe(240);
    await drag(60);
    await expect.poll(width).toBe(300);
    await handle.dblclick();
    await expect.poll(width).toBe(240);
    expect(await p.page.evaluate(() => localStorage.getItem('sidebarWidth'))).toBe('240');
  });
});

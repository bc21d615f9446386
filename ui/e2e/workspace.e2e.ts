// The workspace view against the fake bridge: owner, administrator and member, renaming,
// inviting, invitations, seats, the search and the members read that fails.
import { describe, expect, it } from 'vitest';
import { ONBOARDED, type OpenPage, type Script, USER, fail, ok, pagesPerFile } from './harness';

const openPage = pagesPerFile();

const PERSONAL = { guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 }, policy: { change_organization_info: true } };
const TEAM = {
  guid: 'w1',
  name: 'Команда',
  type: 'team',
  owner: { id: 7, email: 'olga@example.com', full_name: 'Ольга Ким' },
  policy: { change_organization_info: true, manage_folders: true },
};

const member = (user_id: number, full_name: string, email: string, role: string, over: Record<string, unknown> = {}) => ({
  user_id,
  full_name,
  email,
  balance_seconds: 0,
  role,
  is_active: true,
  created_at: '2026-01-10T09:00:00Z',
  ...over,
});
const MEMBERS = [
  member(3, 'Иван Петров', 'ivan@x.ru', 'editor'),
  member(4, '', 'boris@x.ru', 'editor'),
  member(7, 'Ольга Ким', 'olga@example.com', 'owner'),
  member(5, 'Анна Белова', 'anna@x.ru', 'admin'),
];
const OUTGOING = [
  { email: 'IVAN@X.RU', status: 'pending', created_at: '2026-02-20T10:00:00Z' },
  { email: 'new@x.ru', status: 'pending', created_at: '2026-02-27T10:00:00Z' },
];
const SUBSCRIPTION = {
  subscription: {
    plan_code: 'team',
    status: 'active',
    period_start: '2026-03-05T00:00:00Z',
    period_end: '2026-04-05T00:00:00Z',
    quota: { limit_minutes: 600, used_minutes: 0, remaining_minutes: 600 },
    cancelled: false,
    seats: 3,
    has_seat: true,
    granted: false,
  },
  billing: null,
  seats_summary: null,
};
const PLANS = [
  { code: 'free', name: 'Free', price_rub: 0, is_public: true, entitlements: { quota_minutes: 60 } },
  { code: 'team', name: 'Team', price_rub: 990, is_public: true, entitlements: { quota_minutes: 600 } },
];
const SEATS = [
  { seat_id: 1, user_id: 7, email: 'olga@example.com', used_minutes: 100, assigned_at: null },
  { seat_id: 2, user_id: 3, email: 'ivan@x.ru', used_minutes: 580, assigned_at: null },
  { seat_id: 3, user_id: null, email: null, used_minutes: 0, assigned_at: null },
];
const USAGE = { seconds: 7 * 3600 + 5 * 60 + 10, files_count: 12 };

const STORAGE = {
  ...ONBOARDED,
  'mirekoda-settings': JSON.stringify({ state: { language: 'ru', _detected: true }, version: 2 }),
  workspace: JSON.stringify({ state: { activeOrgGuid: 'w1', activeOrgName: 'Команда', collapsedFolders: [] }, version: 0 }),
};

const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);
const view = (p: OpenPage) => p.page.locator('[data-view="workspace"]');
const rowKeys = (p: OpenPage) => p.page.getByTestId('member-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-key')));
const row = (p: OpenPage, key: string) => p.page.locator(`[data-testid="member-row"][data-key="${key}"]`);
const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text });
/**
 * Waits for a toast and closes it: toasts sit over the last rows' buttons, and one under the
 * pointer stays for as long as it is hovered, so a click that waits for it would wait forever.
 */
async function seen(p: OpenPage, text: string): Promise<void> {
  const shown = toast(p, text);
  await shown.waitFor();
  await shown.locator('[data-close-button]').click();
  await shown.waitFor({ state: 'detached' });
}

/** The main page with workspace "w1" active, the view opened from the profile menu. */
async function openView(script: Script = {}): Promise<OpenPage> {
  const p = await openPage({
    storage: STORAGE,
    script: {
      auth_current_user: [ok(USER)],
      organizations_list: [ok([PERSONAL, TEAM])],
      conferences_list: [ok({ items: [], total_count: 0 })],
      organization_members: [ok(MEMBERS)],
      organization_outgoing_invitations: [ok(OUTGOING)],
      organization_usage_last_month: [ok(USAGE)],
      subscription_get: [ok(SUBSCRIPTION)],
      subscription_plans: [ok(PLANS)],
      subscription_seats: [ok(SEATS)],
      ...script,
    },
  });
  await expect.poll(() => p.page.locator('.mk-workspace-name').textContent()).toBe('Команда');
  await p.page.getByTestId('profile-menu').click();
  await p.page.getByTestId('menu-workspace').click();
  await view(p).waitFor();
  return p;
}

describe('workspace view', () => {
  it('the owner sees the plan, the figures and the members in order, and removes anyone but himself', async () => {
    const p = await openView();
    await expect.poll(() => rowKeys(p)).toEqual(['u:7', 'u:5', 'u:3', 'u:4', 'inv:new@x.ru']);
    expect(await p.page.getByTestId('workspace-name').textContent()).toBe('Команда');
    expect(await p.page.getByTestId('workspace-type').textContent()).toContain('Пространство · команда · w1');
    expect(await p.page.getByTestId('workspace-plan').textContent()).toBe('Team · 3 места по 990 ₽ · обновится 5 апр.');
    await p.page.getByTestId('free-seat').waitFor();
    expect(await p.page.getByTestId('summary-taken').textContent()).toContain('2 из 3');
    expect(await p.page.getByTestId('summary-without-seat').textContent()).toContain('2');
    expect(await p.page.getByTestId('summary-usage').textContent()).toContain('7 ч 5 мин · 12 файлов');
    await p.page.getByTestId('summary-buy-seats').waitFor();
    expect(await p.page.getByTestId('members-hint').textContent()).toBe(
      'Место даёт запись созвонов, загрузку файлов и 600 мин квоты в месяц. Без места участник только смотрит записи.',
    );
    // The owner's row, an admin, an editor with little quota left, an editor known by address only.
    expect(await row(p, 'u:7').textContent()).toContain('Владелец');
    expect(await row(p, 'u:5').textContent()).toContain('Админ');
    expect(await row(p, 'u:3').locator('.mk-admin-quota').getAttribute('data-low')).toBe('true');
    expect(await row(p, 'u:3').textContent()).toContain('20 из 600 мин');
    expect(await row(p, 'u:4').textContent()).toContain('boris@x.ru');
    expect(await row(p, 'u:4').textContent()).toContain('без места');
    expect(await row(p, 'inv:new@x.ru').textContent()).toContain('приглашение отправлено · 27 февр.');
    expect(await row(p, 'inv:new@x.ru').textContent()).toContain('после принятия');
    const removable = async () =>
      p.page.locator('[data-testid="member-row"]:has([data-testid="member-remove"])').evaluateAll((els) => els.map((e) => e.getAttribute('data-key')));
    expect(await removable()).toEqual(['u:5', 'u:3', 'u:4']);
    await p.screenshot('workspace-owner');

    // Every read is asked for this workspace.
    expect(await args(p, 'organization_members')).toContainEqual({ orgGuid: 'w1' });
    expect(await args(p, 'subscription_seats')).toContainEqual({ organizationGuid: 'w1' });
    expect(await args(p, 'organization_usage_last_month')).toContainEqual({ orgGuid: 'w1' });

    // "Назад" goes to the previous view.
    await p.page.getByRole('button', { name: 'Назад' }).click();
    await expect.poll(() => view(p).count()).toBe(0);
  });

  it('an admin sees "Исключить" only on editors, and removing asks first', async () => {
    const org = { ...TEAM, owner: { id: 1, email: 'boss@x.ru', full_name: 'Владимир' } };
    const members = [
      member(1, 'Владимир', 'boss@x.ru', 'owner'),
      member(7, 'Ольга Ким', 'olga@example.com', 'admin'),
      member(5, 'Анна Белова', 'anna@x.ru', 'admin'),
      member(3, 'Иван Петров', 'ivan@x.ru', 'editor'),
      member(6, 'Гость', 'guest@x.ru', 'viewer'),
    ];
    const p = await openView({ organizations_list: [ok([PERSONAL, org])], organization_members: [ok(members)] });
    await expect.poll(() => rowKeys(p)).toEqual(['u:1', 'u:5', 'u:7', 'u:3', 'u:6', 'inv:new@x.ru']);
    expect(await row(p, 'u:6').textContent()).toContain('viewer');
    expect(await p.page.getByTestId('member-remove').count()).toBe(1);
    await row(p, 'u:3').getByTestId('member-remove').click();
    const dialog = p.page.getByTestId('member-remove-dialog');
    await dialog.getByText('Исключить Иван Петров?').waitFor();
    // "Отмена" sends nothing.
    await dialog.getByRole('button', { name: 'Отмена' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await args(p, 'organization_member_remove')).toEqual([]);

    await p.answer('organization_members', ok(members.filter((m) => m.user_id !== 3)));
    await row(p, 'u:3').getByTestId('member-remove').click();
    await p.page.getByTestId('member-remove-confirm').click();
    await toast(p, 'Участник исключён: Иван Петров').waitFor();
    expect(await args(p, 'organization_member_remove')).toEqual([{ orgGuid: 'w1', userId: 3 }]);
    await expect.poll(() => row(p, 'u:3').count()).toBe(0);
  });

  it('a member sees only the name and who may change it', async () => {
    const p = await openView();
    await row(p, 'u:7').waitFor();
    // The workspaces are read again (a recording went to processing) and the rights are gone.
    await p.answer('organizations_list', ok([PERSONAL, { ...TEAM, owner: { id: 1 }, policy: { change_organization_info: false } }]));
    await p.emit('processing-status', { draft_id: 'd1', status: 'processing' });
    await p.page.getByTestId('workspace-member-note').waitFor();
    expect(await p.page.getByTestId('workspace-member-note').textContent()).toBe(
      'Настройки доступны владельцу и администраторамВы участник этого пространства. Изменить его название, места и состав может владелец или администратор.',
    );
    expect(await p.page.getByTestId('workspace-name').textContent()).toBe('Команда');
    expect(await p.page.getByTestId('workspace-rename').count()).toBe(0);
    expect(await p.page.getByTestId('member-row').count()).toBe(0);
    expect(await p.page.getByTestId('workspace-invite').count()).toBe(0);
    // Without the rights the profile menu has no entry to the view.
    await p.page.getByTestId('profile-menu').click();
    await p.page.getByRole('menuitem', { name: 'Настройки', exact: true }).waitFor();
    expect(await p.page.getByTestId('menu-workspace').count()).toBe(0);
  });

  it('renames in place: spaces warn, Escape and the same name send nothing, a new name rereads the workspaces', async () => {
    const p = await openView();
    const field = p.page.getByTestId('workspace-name-field');
    const rename = async (text: string, key = 'Enter') => {
      await p.page.getByTestId('workspace-rename').click();
      await field.waitFor();
      expect(await field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd, el.maxLength])).toEqual([0, 7, 64]);
      await field.fill(text);
      await field.press(key);
      await expect.poll(() => field.count()).toBe(0);
    };
    await rename('   ');
    await toast(p, 'Введите название').waitFor();
    await rename('Другое', 'Escape');
    await rename(' Команда ');
    expect(await args(p, 'organization_rename')).toEqual([]);
    expect(await p.page.getByTestId('workspace-name').textContent()).toBe('Команда');

    const reads = (await p.calls('organizations_list')).length;
    await p.answer('organization_rename', ok({ ...TEAM, name: 'Отдел продаж' }));
    await p.answer('organizations_list', ok([PERSONAL, { ...TEAM, name: 'Отдел продаж' }]));
    await rename('  Отдел   продаж ');
    await toast(p, 'Пространство переименовано').waitFor();
    expect(await args(p, 'organization_rename')).toEqual([{ orgGuid: 'w1', newName: 'Отдел продаж' }]);
    expect(await p.page.getByTestId('workspace-name').textContent()).toBe('Отдел продаж');
    await expect.poll(async () => (await p.calls('organizations_list')).length).toBeGreaterThan(reads);
    await expect.poll(() => p.page.locator('.mk-workspace-name').textContent()).toBe('Отдел продаж');

    // A refusal keeps the name, shows its text, and leaving the field saves too.
    await p.answer('organization_rename', fail('Api', 'not_enough_access_rights'));
    await p.page.getByTestId('workspace-rename').click();
    await field.fill('Чужое');
    await p.page.getByTestId('workspace-type').click();
    await toast(p, 'Недостаточно прав').waitFor();
    expect(await p.page.getByTestId('workspace-name').textContent()).toBe('Отдел продаж');
  });

  it('invites: a bad address is refused in place, a good one is sent tidy and the lists are reread', async () => {
    const p = await openView();
    await row(p, 'u:7').waitFor();
    await p.page.getByTestId('workspace-invite').click();
    const dialog = p.page.getByTestId('invite-dialog');
    await dialog.getByText('Пригласить в «Команда»').waitFor();
    expect(await dialog.getByTestId('invite-hint').textContent()).toBe('Свободных мест: 1 — приглашённый получит место после принятия.');
    const email = p.page.getByTestId('invite-email');
    await expect.poll(() => email.evaluate((el) => el === document.activeElement)).toBe(true);
    await email.fill('ivan@x');
    await p.page.getByTestId('invite-submit').click();
    await dialog.getByText('Похоже, это не адрес почты').waitFor();
    expect(await args(p, 'organization_invite')).toEqual([]);
    await p.screenshot('workspace-invite');

    const reads = (await p.calls('organization_outgoing_invitations')).length;
    await email.fill('  New.Person@X.ru ');
    await p.page.getByTestId('invite-submit').click();
    await toast(p, 'Приглашение отправлено на new.person@x.ru').waitFor();
    expect(await args(p, 'organization_invite')).toEqual([{ orgGuid: 'w1', email: 'new.person@x.ru' }]);
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(async () => (await p.calls('organization_outgoing_invitations')).length).toBeGreaterThan(reads);

    // A refusal keeps the dialog with the address.
    await p.answer('organization_invite', fail('Api', 'org.invite_limit'));
    await p.page.getByTestId('workspace-invite').click();
    await email.fill('third@x.ru');
    await p.page.getByTestId('invite-submit').click();
    await toast(p, 'Слишком много приглашений').waitFor();
    expect(await email.inputValue()).toBe('third@x.ru');
  });

  it('resends and revokes invitations; an invitation the service no longer knows is information', async () => {
    const p = await openView({ organization_invitation_revoke: [fail('Api', 'org.not_found')] });
    const invited = row(p, 'inv:new@x.ru');
    await invited.getByTestId('invite-resend').click();
    await seen(p, 'Письмо отправлено повторно');
    expect(await args(p, 'organization_invite')).toEqual([{ orgGuid: 'w1', email: 'new@x.ru' }]);

    await invited.getByTestId('invite-revoke').click();
    await seen(p, 'Приглашение уже недействительно');
    expect(await p.page.locator('[data-sonner-toast][data-type="error"]').count()).toBe(0);
    expect(await args(p, 'organization_invitation_revoke')).toEqual([{ orgGuid: 'w1', email: 'new@x.ru' }]);

    await p.answer('organization_invitation_revoke', ok(null));
    await p.answer('organization_outgoing_invitations', ok([]));
    await invited.getByTestId('invite-revoke').click();
    await toast(p, 'Приглашение отозвано').waitFor();
    await expect.poll(() => invited.count()).toBe(0);
  });

  it('searches by every word of the name and address; free seats hide while searching', async () => {
    const p = await openView();
    await p.page.getByTestId('free-seat').waitFor();
    const search = p.page.getByTestId('members-search');
    await search.fill('ИВАН  x.ru');
    await expect.poll(() => rowKeys(p)).toEqual(['u:3']);
    expect(await p.page.getByTestId('free-seat').count()).toBe(0);
    await search.fill('анна boss');
    await p.page.getByTestId('members-empty').getByText('Никого не нашли').waitFor();
    await search.fill('');
    await expect.poll(() => rowKeys(p)).toEqual(['u:7', 'u:5', 'u:3', 'u:4', 'inv:new@x.ru']);
    await p.page.getByTestId('free-seat').waitFor();
  });

  it('gives and takes seats; with no seat free the button waits with its reason', async () => {
    const p = await openView();
    await row(p, 'u:5').waitFor();
    // The owner keeps his seat; an invited row has no seat actions.
    expect(await row(p, 'u:7').getByTestId('seat-release').count()).toBe(0);
    expect(await row(p, 'inv:new@x.ru').getByTestId('seat-assign').count()).toBe(0);

    await p.answer('subscription_seats', ok([SEATS[0], SEATS[1], { ...SEATS[2], user_id: 5 }]));
    await row(p, 'u:5').getByTestId('seat-assign').click();
    await toast(p, 'Место выдано: Анна Белова').waitFor();
    expect(await args(p, 'subscription_seat_assign')).toEqual([{ userId: 5, organizationGuid: 'w1' }]);
    await expect.poll(() => row(p, 'u:5').textContent()).toContain('есть место');

    // Every seat is taken now: giving one to boris waits, with the reason as its tooltip.
    const assign = row(p, 'u:4').getByTestId('seat-assign');
    await expect.poll(() => assign.isDisabled()).toBe(true);
    expect(await assign.getAttribute('title')).toBe('Свободных мест нет');
    expect(await p.page.getByTestId('free-seat').count()).toBe(0);

    await row(p, 'u:3').getByTestId('seat-release').click();
    await toast(p, 'Место снято: Иван Петров').waitFor();
    expect(await args(p, 'subscription_seat_release')).toEqual([{ userId: 3, organizationGuid: 'w1' }]);
  });

  it('without a subscription: no seat columns, the offer to subscribe, and the hints say so', async () => {
    const p = await openView({ subscription_get: [ok({ subscription: null, billing: null, seats_summary: null })] });
    await row(p, 'u:7').waitFor();
    expect(await p.page.getByTestId('workspace-plan').textContent()).toBe('Нет подписки');
    expect(await p.page.getByTestId('summary-no-subscription').textContent()).toContain(
      'Нет подписки — запись и загрузка в пространство закрыты',
    );
    expect(await p.page.getByTestId('members-hint').textContent()).toBe('Без посадочного места участник только смотрит записи.');
    expect(await p.page.getByTestId('seat-assign').count()).toBe(0);
    expect(await p.page.getByTestId('free-seat').count()).toBe(0);
    expect(await p.page.getByTestId('summary-buy-seats').count()).toBe(0);
    expect(await p.calls('subscription_seats')).toEqual([]);
    await p.page.getByTestId('workspace-invite').click();
    expect(await p.page.getByTestId('invite-hint').textContent()).toBe(
      'В пространстве нет подписки — приглашённый сможет только смотреть записи.',
    );
  });

  it('a seat list that fails leaves the seat figures out and is not asked again', async () => {
    const p = await openView({ subscription_seats: [fail('Api', 'api.http_error', { status: '500', body: '' })] });
    await row(p, 'u:7').waitFor();
    await p.page.getByTestId('summary-usage').waitFor();
    expect(await p.page.getByTestId('summary-taken').count()).toBe(0);
    expect(await p.page.getByTestId('seat-assign').count()).toBe(0);
    expect(await p.page.getByTestId('members-hint').textContent()).toBe('Без посадочного места участник только смотрит записи.');
    expect(await p.calls('subscription_seats')).toHaveLength(1);
  });

  it('a members read that fails twice shows its error with "Повторить"', async () => {
    const p = await openView({
      organization_members: [fail('Network', 'network.timeout'), fail('Network', 'network.timeout'), ok(MEMBERS)],
    });
    const failed = p.page.getByTestId('members-failed');
    await failed.getByText('Не удалось загрузить участников').waitFor();
    expect(await failed.textContent()).toContain('Сервер не ответил вовремя');
    expect(await p.calls('organization_members')).toHaveLength(2);
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => rowKeys(p)).toEqual(['u:7', 'u:5', 'u:3', 'u:4', 'inv:new@x.ru']);
  });
});

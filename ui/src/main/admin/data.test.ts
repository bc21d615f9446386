// The workspace view's changes against a scripted command channel: what is sent, what is said,
// what is refreshed and which analytics event goes out.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../../shared/command';

// The workspace store keeps its choice in local storage; a plain map stands in for it.
vi.hoisted(() => {
  const items = new Map<string, string>();
  (globalThis as Record<string, unknown>).localStorage = {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
});
const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));
const tracked = vi.hoisted(() => vi.fn());
vi.mock('../app/analytics', () => ({ track: tracked }));

const data = await import('./data');
const { queryClient } = await import('../app/queryClient');
const { useWorkspace } = await import('../stores/workspace');

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let calls: Array<{ cmd: string; args: Record<string, unknown> }>;

const err = (code: string, kind = 'Api'): CommandError => ({ kind, code, params: {}, message: code });
const refuse = (e: CommandError) => () => {
  throw e;
};
const called = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  calls = [];
  handlers = {};
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const h = handlers[cmd];
        return h ? h(args) : null;
      },
    },
  };
  for (const fn of [...Object.values(toasts), tracked]) fn.mockReset();
  queryClient.clear();
  useWorkspace.setState({ activeOrgGuid: 'w1', activeOrgName: 'Команда' });
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

describe('renaming', () => {
  it('a name of spaces warns and sends nothing; the same name sends nothing', async () => {
    expect(await data.renameWorkspace('w1', 'Команда', '   ')).toBe('empty');
    expect(toasts.warning).toHaveBeenCalledWith('Введите название');
    expect(await data.renameWorkspace('w1', 'Команда', '  Команда ')).toBe('unchanged');
    expect(called('organization_rename')).toEqual([]);
  });

  it('a new name is sent tidy, shown at once, made active and the workspaces are reread', async () => {
    queryClient.setQueryData(['organizations'], [{ guid: 'w1', name: 'Команда' }, { guid: 'w2', name: 'Другая' }]);
    const invalidate = vi.spyOn(queryClient, 'invalidateQueries');
    handlers.organization_rename = ({ newName }) => ({ guid: 'w1', name: newName });
    expect(await data.renameWorkspace('w1', 'Команда', '  Отдел   продаж ')).toBe('renamed');
    expect(called('organization_rename')).toEqual([{ orgGuid: 'w1', newName: 'Отдел продаж' }]);
    expect(queryClient.getQueryData(['organizations'])).toEqual([{ guid: 'w1', name: 'Отдел продаж' }, { guid: 'w2', name: 'Другая' }]);
    expect(useWorkspace.getState().activeOrgName).toBe('Отдел продаж');
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ['organizations'] });
    expect(toasts.success).toHaveBeenCalledWith('Пространство переименовано');
  });

  it('a refusal shows its text and changes nothing', async () => {
    handlers.organization_rename = refuse(err('org.invalid_input'));
    expect(await data.renameWorkspace('w1', 'Команда', 'Новое')).toBe('failed');
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(useWorkspace.getState().activeOrgName).toBe('Команда');
  });
});

describe('inviting', () => {
  it('sends the invitation, then the event, the toast and the refresh', async () => {
    const invalidate = vi.spyOn(queryClient, 'invalidateQueries');
    expect(await data.inviteMember('w1', 'new@x.ru')).toBe(true);
    expect(called('organization_invite')).toEqual([{ orgGuid: 'w1', email: 'new@x.ru' }]);
    expect(tracked).toHaveBeenCalledWith('member_invited', { org_guid: 'w1' });
    expect(toasts.success).toHaveBeenCalledWith('Приглашение отправлено на new@x.ru');
    const keys = invalidate.mock.calls.map((c) => c[0]?.queryKey);
    expect(keys).toEqual(
      expect.arrayContaining([
        ['organization-members', 'w1'],
        ['organization-outgoing', 'w1'],
        ['subscription', 'w1'],
        ['subscription-seats', 'w1'],
      ]),
    );
  });

  it('a refusal sends no event', async () => {
    handlers.organization_invite = refuse(err('org.invite_limit'));
    expect(await data.inviteMember('w1', 'new@x.ru')).toBe(false);
    expect(tracked).not.toHaveBeenCalled();
    expect(toasts.error.mock.calls[0]?.[0]).toContain('Слишком много приглашений');
  });
});

describe('row actions', () => {
  const rows: Array<{
    name: string;
    act: () => Promise<boolean>;
    cmd: string;
    args: Record<string, unknown>;
    said: string;
  }> = [
    { name: 'resend', act: () => data.resendInvitation('w1', 'a@x.ru'), cmd: 'organization_invite', args: { orgGuid: 'w1', email: 'a@x.ru' }, said: 'Письмо отправлено повторно' },
    {
      name: 'revoke',
      act: () => data.revokeInvitation('w1', 'a@x.ru'),
      cmd: 'organization_invitation_revoke',
      args: { orgGuid: 'w1', email: 'a@x.ru' },
      said: 'Приглашение отозвано',
    },
    {
      name: 'assign',
      act: () => data.assignSeat('w1', 5, 'Анна'),
      cmd: 'subscription_seat_assign',
      args: { userId: 5, organizationGuid: 'w1' },
      said: 'Место выдано: Анна',
    },
    {
      name: 'release',
      act: () => data.releaseSeat('w1', 5, 'Анна'),
      cmd: 'subscription_seat_release',
      args: { userId: 5, organizationGuid: 'w1' },
      said: 'Место снято: Анна',
    },
    {
      name: 'remove',
      act: () => data.removeMember('w1', 5, 'Анна'),
      cmd: 'organization_member_remove',
      args: { orgGuid: 'w1', userId: 5 },
      said: 'Участник исключён: Анна',
    },
  ];
  for (const row of rows) {
    it(`${row.name}: sends, says so and refreshes`, async () => {
      const invalidate = vi.spyOn(queryClient, 'invalidateQueries');
      expect(await row.act()).toBe(true);
      expect(called(row.cmd)).toEqual([row.args]);
      expect(toasts.success).toHaveBeenCalledWith(row.said);
      expect(invalidate).toHaveBeenCalledWith({ queryKey: ['organization-members', 'w1'] });
    });
    it(`${row.name}: a refusal shows its text`, async () => {
      handlers[row.cmd] = refuse(err('not_enough_access_rights'));
      expect(await row.act()).toBe(false);
      expect(toasts.error.mock.calls[0]?.[0]).toBe('Недостаточно прав');
      expect(toasts.success).not.toHaveBeenCalled();
    });
  }

  it('revoking an invitation the service no longer knows is information', async () => {
    handlers.organization_invitation_revoke = refuse(err('org.not_found'));
    expect(await data.revokeInvitation('w1', 'a@x.ru')).toBe(false);
    expect(toasts.info).toHaveBeenCalledWith('Приглашение уже недействительно');
    expect(toasts.error).not.toHaveBeenCalled();
  });
});

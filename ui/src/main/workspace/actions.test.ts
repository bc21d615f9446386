// The sidebar's changes against a scripted command channel: what each sends, the events, the
// toasts and what it does to the stores.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../../shared/command';
import type { Folder } from '../app/workspaces';
import { usePlayer } from '../player/store';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';

const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));
const tracked = vi.hoisted(() => vi.fn());
vi.mock('../app/analytics', () => ({ track: tracked }));

const actions = await import('./actions');

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let calls: Array<{ cmd: string; args: Record<string, unknown> }>;
const err = (code: string): CommandError => ({ kind: 'Api', code, params: {}, message: code });
const refuse = (code: string): Handler => () => Promise.reject(err(code));
const called = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  handlers = { busy_begin: () => 41 };
  calls = [];
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const h = handlers[cmd];
        return h ? h(args) : null;
      },
    },
  };
  useView.setState({ mainView: 'list', viewStack: [] });
  useWorkspace.setState({ activeOrgGuid: 'p', activeOrgName: 'Личное', listScope: { kind: 'folder', folderGuid: 'f1' }, searchQuery: 'план', selectionResets: 0 });
  usePlayer.setState({ recordingId: 'c-1', title: 'Планёрка', playing: true });
  for (const fn of [...Object.values(toasts), tracked]) fn.mockReset();
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
});

describe('switching the workspace', () => {
  it('to another one stops the player, resets the scope and the selection and says so', () => {
    actions.switchWorkspace({ guid: 't', name: 'Команда', type: 'team' });
    expect(useWorkspace.getState()).toMatchObject({ activeOrgGuid: 't', activeOrgName: 'Команда', listScope: { kind: 'all' }, searchQuery: '', selectionResets: 1 });
    expect(usePlayer.getState().recordingId).toBeNull();
    expect(tracked.mock.calls).toEqual([['workspace_switched', { is_personal: false }]]);
  });

  it('to a personal one says it is personal', () => {
    useWorkspace.setState({ activeOrgGuid: 't' });
    actions.switchWorkspace({ guid: 'p', name: 'Личное', type: 'personal' });
    expect(tracked.mock.calls).toEqual([['workspace_switched', { is_personal: true }]]);
  });

  it('to the active one only refreshes its name', () => {
    actions.switchWorkspace({ guid: 'p', name: 'Моё', type: 'personal' });
    expect(useWorkspace.getState()).toMatchObject({ activeOrgName: 'Моё', listScope: { kind: 'folder', folderGuid: 'f1' }, selectionResets: 0 });
    expect(usePlayer.getState().recordingId).toBe('c-1');
    expect(tracked).not.toHaveBeenCalled();
  });

  it('its settings make it active and open its view', () => {
    actions.openWorkspaceSettings({ guid: 't', name: 'Команда', type: 'team' });
    expect(useWorkspace.getState().activeOrgGuid).toBe('t');
    expect(useView.getState().mainView).toBe('workspace');
  });
});

describe('creating a workspace', () => {
  it('sends the collapsed name, opens the new workspace and tells', async () => {
    handlers.organization_create = (args) => ({ guid: 'n1', name: args.name, type: 'team' });
    expect(await actions.createWorkspace('  Отдел   продаж ')).toBeNull();
    expect(called('organization_create')).toEqual([{ name: 'Отдел продаж' }]);
    expect(useWorkspace.getState()).toMatchObject({ activeOrgGuid: 'n1', activeOrgName: 'Отдел продаж', listScope: { kind: 'all' }, selectionResets: 1 });
    expect(usePlayer.getState().recordingId).toBeNull();
    expect(useView.getState().mainView).toBe('workspace');
    expect(tracked.mock.calls).toEqual([['workspace_created']]);
    expect(toasts.success).toHaveBeenCalledWith('Пространство «Отдел продаж» создано');
  });

  const refused: Array<{ name: string; raw: string; handler: Handler | null; text: string }> = [
    { name: 'an empty name is not sent', raw: '   ', handler: null, text: 'Введите название' },
    { name: 'a refusal gives its text', raw: 'Ещё одно', handler: refuse('org.create_limit'), text: 'Достигнут лимит пространств' },
  ];
  for (const row of refused) {
    it(row.name, async () => {
      if (row.handler) handlers.organization_create = row.handler;
      expect(await actions.createWorkspace(row.raw)).toBe(row.text);
      expect(called('organization_create')).toHaveLength(row.handler ? 1 : 0);
      expect(useWorkspace.getState().activeOrgGuid).toBe('p');
      expect(useView.getState().mainView).toBe('list');
      expect(tracked).not.toHaveBeenCalled();
    });
  }
});

describe('invitations', () => {
  const invitation = { guid: 'inv-org', name: 'Команда', type: 'team', owner: { id: 9, full_name: 'Иван', email: 'ivan@example.com' } };
  const rows: Array<{ accept: boolean; cmd: string; event: string; toast: string }> = [
    { accept: true, cmd: 'organization_invitation_accept', event: 'invitation_accepted', toast: 'Вы вступили в «Команда». Пространство появилось в переключателе' },
    { accept: false, cmd: 'organization_invitation_decline', event: 'invitation_declined', toast: 'Приглашение отклонено' },
  ];
  for (const row of rows) {
    it(`${row.accept ? 'accepting' : 'declining'} sends the workspace and tells`, async () => {
      await actions.answerInvitation(invitation, row.accept, 'Команда');
      expect(called(row.cmd)).toEqual([{ orgGuid: 'inv-org' }]);
      expect(tracked.mock.calls).toEqual([[row.event, { org_guid: 'inv-org' }]]);
      expect(toasts.success).toHaveBeenCalledWith(row.toast);
    });
    it(`${row.accept ? 'accepting' : 'declining'} that fails shows the error`, async () => {
      handlers[row.cmd] = refuse('org.not_found');
      await actions.answerInvitation(invitation, row.accept, 'Команда');
      expect(tracked).not.toHaveBeenCalled();
      expect(toasts.success).not.toHaveBeenCalled();
      expect(toasts.error).toHaveBeenCalledTimes(1);
    });
  }
});

describe('folder changes', () => {
  const folder: Folder = { guid: 'f1', name: 'Продажи', parent_guid: null, description: 'старое', icon: 'sales' };

  it('a new top-level folder is not nested', async () => {
    expect(await actions.saveFolder('p', null, { name: ' Архив ', description: '', icon: null, parent: '' }, '')).toBe(true);
    expect(called('folder_create')).toEqual([{ orgGuid: 'p', name: 'Архив', description: null, icon: null, parentGuid: null }]);
    expect(tracked.mock.calls).toEqual([['folder_created', { nested: false }]]);
  });

  it('a new subfolder is nested', async () => {
    await actions.saveFolder('p', null, { name: 'Q1', description: '', icon: 'finance', parent: 'f1' }, 'f1');
    expect(tracked.mock.calls).toEqual([['folder_created', { nested: true }]]);
  });

  it('saving sends the change and no event', async () => {
    expect(await actions.saveFolder('p', folder, { name: 'Продажи 2', description: '', icon: 'sales', parent: '' }, '')).toBe(true);
    expect(called('folder_update')).toEqual([
      { orgGuid: 'p', folderGuid: 'f1', name: 'Продажи 2', description: null, setDescription: true, icon: 'sales', setIcon: true, parentGuid: null, moveParent: false },
    ]);
    expect(tracked).not.toHaveBeenCalled();
  });

  it('a refused change shows its text as a toast and says it failed', async () => {
    handlers.folder_create = refuse('folder_depth_exceeded');
    expect(await actions.saveFolder('p', null, { name: 'Глубже', description: '', icon: null, parent: 'f1' }, 'f1')).toBe(false);
    expect(toasts.error).toHaveBeenCalledWith('Вложенность папок — максимум два уровня', undefined);
    expect(tracked).not.toHaveBeenCalled();
  });
});

describe('deleting a folder', () => {
  const folders: Folder[] = [
    { guid: 'f1', name: 'Продажи', parent_guid: null },
    { guid: 'f2', name: 'Q1', parent_guid: 'f1' },
    { guid: 'f3', name: 'Архив', parent_guid: null },
  ];
  const rows: Array<{ name: string; recursive: boolean; scope: string; busy: boolean; back: boolean }> = [
    { name: 'only the folders, the list showing it', recursive: false, scope: 'f1', busy: false, back: true },
    { name: 'with the recordings, inside a busy entry, the list showing a subfolder', recursive: true, scope: 'f2', busy: true, back: true },
    { name: 'the list showing another folder stays there', recursive: false, scope: 'f3', busy: false, back: false },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      useWorkspace.setState({ listScope: { kind: 'folder', folderGuid: row.scope } });
      expect(await actions.deleteFolder('p', folders[0], folders, row.recursive)).toBeNull();
      expect(called('folder_delete')).toEqual([{ orgGuid: 'p', folderGuid: 'f1', recursive: row.recursive }]);
      const order = calls.map((c) => c.cmd).filter((c) => c === 'busy_begin' || c === 'folder_delete' || c === 'busy_end');
      expect(order).toEqual(row.busy ? ['busy_begin', 'folder_delete', 'busy_end'] : ['folder_delete']);
      if (row.busy) expect(called('busy_begin')).toEqual([{ kind: 'bulk_conferences', ttlSecs: null }]);
      expect(useWorkspace.getState().listScope).toEqual(row.back ? { kind: 'all' } : { kind: 'folder', folderGuid: row.scope });
    });
  }

  it('a failure gives its text and keeps the scope; the busy entry still ends', async () => {
    handlers.folder_delete = refuse('folder_contains_processing_conferences');
    expect(await actions.deleteFolder('p', folders[0], folders, true)).toBe('В папке есть записи в обработке — дождитесь её окончания');
    expect(useWorkspace.getState().listScope).toEqual({ kind: 'folder', folderGuid: 'f1' });
    expect(called('busy_end')).toEqual([{ id: 41 }]);
  });
});

// What the sidebar changes: the active workspace, new workspaces, invitations and folders. Each
// action refreshes the cached reads it touched; the components only show what it answers.
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { errorText, i18n } from '../../shared/i18n';
import { track } from '../app/analytics';
import { withBusy } from '../app/busy';
import { queryClient } from '../app/queryClient';
import type { Folder, Invitation } from '../app/workspaces';
import { toastError } from '../app/toasts';
import { usePlayer } from '../player/store';
import { useView } from '../stores/view';
import { type Organization, useWorkspace } from '../stores/workspace';
import { type FolderForm, collapseName, createFolderArgs, scopeWithin, updateFolderArgs } from './rules';

const tw = (key: string, options: Record<string, unknown> = {}) => i18n.t(`sidebar.${key}`, { ns: 'workspaces', ...options });

function refresh(...keys: unknown[][]): Promise<unknown> {
  return Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));
}

/**
 * Makes `org` the active workspace: the player stops, the list's selection empties and
 * "workspace_switched" is sent. Choosing the active one again only refreshes its name.
 */
export function switchWorkspace(org: Pick<Organization, 'guid' | 'name' | 'type'>): void {
  const ws = useWorkspace.getState();
  if (ws.activeOrgGuid === org.guid) {
    ws.setActive(org.guid, org.name);
    return;
  }
  usePlayer.getState().stop();
  ws.setActive(org.guid, org.name);
  track('workspace_switched', { is_personal: org.type === 'personal' });
  useWorkspace.getState().resetSelection();
}

/** The settings button of a workspace: it becomes active and its view opens. */
export function openWorkspaceSettings(org: Pick<Organization, 'guid' | 'name' | 'type'>): void {
  switchWorkspace(org);
  useView.getState().setView('workspace');
}

/**
 * Creates a team workspace named `raw` (trimmed, runs of spaces as one) and opens it. Resolves
 * to null on success, else the text to show in the dialog.
 */
export async function createWorkspace(raw: string): Promise<string | null> {
  const name = collapseName(raw);
  if (name === '') return tw('create.empty');
  let created: Organization;
  try {
    created = await command('organization_create', { name });
  } catch (failure) {
    return errorText(failure);
  }
  const guid = typeof created?.guid === 'string' ? created.guid : null;
  const shownName = typeof created?.name === 'string' && created.name !== '' ? created.name : name;
  // The list is read before the switch, so that the start-up's choice finds the new workspace.
  await refresh(['organizations']);
  if (guid !== null) {
    usePlayer.getState().stop();
    useWorkspace.getState().setActive(guid, shownName);
  }
  track('workspace_created');
  useWorkspace.getState().resetSelection();
  useView.getState().setView('workspace');
  toast.success(tw('create.done', { name: shownName }));
  return null;
}

/** Accepts or declines an invitation; both refresh the invitations and the workspaces. */
export async function answerInvitation(invitation: Invitation, accept: boolean, shownName: string): Promise<void> {
  const orgGuid = invitation.guid;
  try {
    await command(accept ? 'organization_invitation_accept' : 'organization_invitation_decline', { orgGuid });
    track(accept ? 'invitation_accepted' : 'invitation_declined', { org_guid: orgGuid });
    if (accept) toast.success(tw('invites.accepted', { name: shownName }));
    else toast.success(tw('invites.declined'));
  } catch (failure) {
    toastError(failure);
  } finally {
    await refresh(['invitations'], ['organizations']);
  }
}

/**
 * Creates a folder (`folder` null) or saves one; failures show as a toast. Resolves to whether
 * the change went through; the folders are read again either way.
 */
export async function saveFolder(orgGuid: string, folder: Folder | null, form: FolderForm, startParent: string): Promise<boolean> {
  try {
    if (folder === null) {
      const args = createFolderArgs(orgGuid, form);
      await command('folder_create', args);
      track('folder_created', { nested: args.parentGuid !== null });
    } else {
      await command('folder_update', updateFolderArgs(orgGuid, folder, form, startParent));
    }
    return true;
  } catch (failure) {
    toastError(failure);
    return false;
  } finally {
    void refresh(['folders', orgGuid]);
  }
}

/**
 * Deletes a folder, with its recordings when `recursive` (inside the busy entry of bulk changes).
 * When the list shows that folder or one below it, it goes back to all recordings. Resolves to
 * null on success, else the failure's text for the dialog.
 */
export async function deleteFolder(orgGuid: string, folder: Folder, folders: readonly Folder[], recursive: boolean): Promise<string | null> {
  const run = () => command('folder_delete', { orgGuid, folderGuid: folder.guid, recursive });
  try {
    await (recursive ? withBusy('bulk_conferences', run) : run());
  } catch (failure) {
    void refresh(['folders', orgGuid]);
    return errorText(failure);
  }
  const ws = useWorkspace.getState();
  if (ws.activeOrgGuid === orgGuid && scopeWithin(ws.listScope, folders, folder.guid)) ws.setScope({ kind: 'all' });
  void refresh(['folders', orgGuid], ['conferences'], ['organization', orgGuid]);
  return null;
}

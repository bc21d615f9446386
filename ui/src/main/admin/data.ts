// The workspace view's reads and changes. Every change refreshes the members, the outgoing
// invitations and the subscription; a failure shows its text and leaves the view as it was.
import { queryOptions } from '@tanstack/react-query';
import { toast } from 'sonner';
import {
  type CommandAnswers,
  type CommandArgsOf,
  type CommandError,
  type CommandName,
  command,
  normalizeError,
  present,
} from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { track } from '../app/analytics';
import { queryClient } from '../app/queryClient';
import { toastError } from '../app/toasts';
import { type Organization, useWorkspace } from '../stores/workspace';
import { normalizeName } from './rules';

const USAGE_FRESH_MS = 5 * 60_000;

async function list<N extends CommandName>(name: N, ...args: CommandArgsOf<N>): Promise<CommandAnswers[N]> {
  const value = await command(name, ...args);
  if (!Array.isArray(value)) throw new Error(`${name}: the reply is not a list`);
  return value;
}

export function membersQuery(orgGuid: string | null) {
  return queryOptions({
    queryKey: ['organization-members', orgGuid] as const,
    queryFn: () => list('organization_members', { orgGuid: present(orgGuid, 'orgGuid') }),
    enabled: !!orgGuid,
    retry: 1,
  });
}

export function outgoingQuery(orgGuid: string | null, enabled: boolean) {
  return queryOptions({
    queryKey: ['organization-outgoing', orgGuid] as const,
    queryFn: () => list('organization_outgoing_invitations', { orgGuid: present(orgGuid, 'orgGuid') }),
    enabled: enabled && !!orgGuid,
    retry: 1,
  });
}

export function usageQuery(orgGuid: string | null, enabled: boolean) {
  return queryOptions({
    queryKey: ['organization-usage', orgGuid] as const,
    queryFn: () => command('organization_usage_last_month', { orgGuid: present(orgGuid, 'orgGuid') }),
    enabled: enabled && !!orgGuid,
    staleTime: USAGE_FRESH_MS,
    retry: false,
  });
}

export function seatsQuery(orgGuid: string | null, enabled: boolean) {
  return queryOptions({
    queryKey: ['subscription-seats', orgGuid] as const,
    queryFn: () => list('subscription_seats', { organizationGuid: orgGuid }),
    enabled: enabled && !!orgGuid,
    retry: false,
  });
}

/** What every change of members, invitations or seats makes stale. */
export function refreshPeople(orgGuid: string): void {
  for (const key of ['organization-members', 'organization-outgoing', 'subscription', 'subscription-seats']) {
    void queryClient.invalidateQueries({ queryKey: [key, orgGuid] });
  }
}

const t = (key: string, options?: Record<string, unknown>) => i18n.t(`workspaces:admin.${key}`, options ?? {});

export type RenameResult = 'empty' | 'unchanged' | 'renamed' | 'failed';

/**
 * Renames workspace `orgGuid` to `text` made tidy. An empty name warns and an unchanged one sends
 * nothing; a new name makes the workspace active again under it and rereads the workspaces.
 */
export async function renameWorkspace(orgGuid: string, currentName: string, text: string): Promise<RenameResult> {
  const newName = normalizeName(text);
  if (newName === '') {
    toast.warning(t('name_required'));
    return 'empty';
  }
  if (newName === currentName) return 'unchanged';
  let renamed: Organization | null;
  try {
    renamed = await command('organization_rename', { orgGuid, newName });
  } catch (failure) {
    toastError(failure);
    return 'failed';
  }
  const name = typeof renamed?.name === 'string' && renamed.name !== '' ? renamed.name : newName;
  // The new name shows at once; the reread confirms it.
  queryClient.setQueryData<Organization[]>(['organizations'], (orgs) =>
    Array.isArray(orgs) ? orgs.map((o) => (o.guid === orgGuid ? { ...o, name } : o)) : orgs,
  );
  if (useWorkspace.getState().activeOrgGuid === orgGuid) useWorkspace.getState().setActive(orgGuid, name);
  void queryClient.invalidateQueries({ queryKey: ['organizations'] });
  toast.success(t('renamed'));
  return 'renamed';
}

/** Invites `email` (already tidy and checked); true when the service took it. */
export async function inviteMember(orgGuid: string, email: string): Promise<boolean> {
  try {
    await command('organization_invite', { orgGuid, email });
  } catch (failure) {
    toastError(failure);
    return false;
  }
  track('member_invited', { org_guid: orgGuid });
  toast.success(t('invite_dialog.sent', { email }));
  refreshPeople(orgGuid);
  return true;
}

async function change<N extends CommandName>(
  orgGuid: string,
  done: string,
  name: N,
  ...args: CommandArgsOf<N>
): Promise<boolean> {
  try {
    await command(name, ...args);
  } catch (failure) {
    toastError(failure);
    return false;
  } finally {
    refreshPeople(orgGuid);
  }
  toast.success(done);
  return true;
}

export function resendInvitation(orgGuid: string, email: string): Promise<boolean> {
  return change(orgGuid, t('actions.resent'), 'organization_invite', { orgGuid, email });
}

/** Withdraws the invitation to `email`; one the service no longer knows is told as information. */
export async function revokeInvitation(orgGuid: string, email: string): Promise<boolean> {
  try {
    await command('organization_invitation_revoke', { orgGuid, email });
  } catch (failure) {
    const error: CommandError = normalizeError(failure);
    if (error.code === 'org.not_found') toast.info(t('actions.revoke_gone'));
    else toastError(error);
    return false;
  } finally {
    refreshPeople(orgGuid);
  }
  toast.success(t('actions.revoked'));
  return true;
}

export function assignSeat(orgGuid: string, userId: number, name: string): Promise<boolean> {
  return change(orgGuid, t('actions.assigned', { name }), 'subscription_seat_assign', { userId, organizationGuid: orgGuid });
}

export function releaseSeat(orgGuid: string, userId: number, name: string): Promise<boolean> {
  return change(orgGuid, t('actions.released', { name }), 'subscription_seat_release', { userId, organizationGuid: orgGuid });
}

export function removeMember(orgGuid: string, userId: number, name: string): Promise<boolean> {
  return change(orgGuid, t('actions.removed', { name }), 'organization_member_remove', { orgGuid, userId });
}

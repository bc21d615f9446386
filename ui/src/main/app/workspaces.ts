// The reads and rules of workspaces and folders that the sidebar, the list and the workspace view
// share: one cache entry per read, the display name and tile of a workspace, the folder tree.
import { queryOptions } from '@tanstack/react-query';
import { command, present } from '../../shared/command';
import { type Organization, isSameUser } from '../stores/workspace';

/** How long the workspace's folders, counts and invitations stay fresh. */
export const WORKSPACE_FRESH_MS = 30_000;

export interface FolderPolicy {
  rename?: boolean;
  move?: boolean;
  delete?: boolean;
  delete_recursive?: boolean;
}

export interface Folder {
  guid: string;
  name: string;
  description?: string | null;
  icon?: string | null;
  parent_guid?: string | null;
  depth?: number;
  transcripts_count?: number;
  subfolders_count?: number;
  policy?: FolderPolicy | null;
}

export interface Invitation {
  name: string;
  guid: string;
  type?: string;
  owner?: { id?: number; full_name?: string; email?: string | null } | null;
  invite_token?: string | null;
}

export const FOLDER_ICONS = [
  'folder',
  'team',
  'interview',
  'research',
  'sales',
  'support',
  'product',
  'legal',
  'finance',
  'marketing',
] as const;
export type FolderIcon = (typeof FOLDER_ICONS)[number];

export function foldersQuery(orgGuid: string | null) {
  return queryOptions({
    queryKey: ['folders', orgGuid] as const,
    queryFn: async (): Promise<Folder[]> => {
      const list = await command('folders_list', { orgGuid: present(orgGuid, 'orgGuid') });
      if (!Array.isArray(list)) throw new Error('folders_list: the reply is not a list');
      return list as Folder[];
    },
    enabled: !!orgGuid,
    staleTime: WORKSPACE_FRESH_MS,
  });
}

/** One workspace with its counts (`transcripts_count` is the "Все записи" figure). */
export function organizationQuery(orgGuid: string | null) {
  return queryOptions({
    queryKey: ['organization', orgGuid] as const,
    queryFn: () => command('organization_get', { orgGuid: present(orgGuid, 'orgGuid') }),
    enabled: !!orgGuid,
    staleTime: WORKSPACE_FRESH_MS,
  });
}

export const invitationsQuery = queryOptions({
  queryKey: ['invitations'] as const,
  queryFn: async (): Promise<Invitation[]> => {
    const list = await command('organization_invitations');
    if (!Array.isArray(list)) throw new Error('organization_invitations: the reply is not a list');
    return list as Invitation[];
  },
  staleTime: WORKSPACE_FRESH_MS,
  refetchInterval: 60_000,
  retry: 1,
});

type Owned = Pick<Organization, 'guid' | 'name' | 'type' | 'owner'> & {
  owner?: { id?: number | string | null; email?: string | null; full_name?: string | null } | null;
};

/** The user's own personal workspace: type "personal" and owned by the user. */
export function isOwnPersonal(org: Owned, userId: number | string | null): boolean {
  return org.type === 'personal' && isSameUser(org.owner?.id, userId);
}

/**
 * A workspace's name as shown: its `name`, unless that is empty or its guid; then `personal`
 * ("Личное"), followed for another user's workspace by " (" + the owner's e-mail or name + ")".
 */
export function workspaceDisplayName(org: Owned, userId: number | string | null, personal: string): string {
  const name = (org.name ?? '').trim();
  if (name !== '' && org.name !== org.guid) return org.name;
  const owner = org.owner;
  if (owner && owner.id != null && !isSameUser(owner.id, userId)) {
    const who = owner.email || owner.full_name;
    if (who) return `${personal} (${who})`;
  }
  return personal;
}

/** The tile's colour, 0 to 5: FNV-1a over the guid's UTF-16 code units, as signed 32 bits. */
export function workspaceTileColor(guid: string): number {
  let hash = 2166136261;
  for (let i = 0; i < guid.length; i++) {
    hash ^= guid.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return Math.abs(hash | 0) % 6;
}

/** The first letter or digit of a name, upper-cased; "?" when it has none. */
export function workspaceInitial(name: string): string {
  const m = /[\p{L}\p{N}]/u.exec(name);
  return m ? m[0].toUpperCase() : '?';
}

/** The picker's order: the user's own personal workspace first, then the others by name. */
export function sortWorkspaces<T extends Owned>(
  list: readonly T[],
  userId: number | string | null,
  personal: string,
): T[] {
  const own = list.filter((o) => isOwnPersonal(o, userId)).slice(0, 1);
  const rest = list
    .filter((o) => !own.includes(o))
    .sort((a, b) =>
      workspaceDisplayName(a, userId, personal).localeCompare(workspaceDisplayName(b, userId, personal), 'ru'),
    );
  return [...own, ...rest];
}

export interface FolderNode {
  folder: Folder;
  children: Folder[];
}

const byName = (a: Folder, b: Folder) => a.name.localeCompare(b.name, 'ru');

/**
 * The sidebar's tree of at most two levels: folders whose parent is known hang under it, the
 * others are top-level; a deeper folder hangs under its top-level ancestor, so none is hidden.
 * Both levels are sorted by name.
 */
export function buildFolderTree(folders: readonly Folder[]): FolderNode[] {
  const byGuid = new Map(folders.map((f) => [f.guid, f]));
  const topOf = (f: Folder): Folder => {
    const path: Folder[] = [f];
    const seen = new Map<string, number>([[f.guid, 0]]);
    for (let at = f; ; ) {
      const parent = at.parent_guid ? byGuid.get(at.parent_guid) : undefined;
      if (!parent) return at;
      // A parent loop has no top: the first folder of the walk that lies on the loop stands in
      // for it, so every folder of a loop is top-level and none is lost.
      const looped = seen.get(parent.guid);
      if (looped !== undefined) return path[looped];
      seen.set(parent.guid, path.length);
      path.push(parent);
      at = parent;
    }
  };
  const nodes = new Map<string, FolderNode>();
  const tops = new Map(folders.map((f) => [f, topOf(f)]));
  for (const f of folders) {
    if (tops.get(f) === f && !nodes.has(f.guid)) nodes.set(f.guid, { folder: f, children: [] });
  }
  for (const f of folders) {
    const top = tops.get(f)!;
    // A top-level folder listed twice is shown once.
    if (top === f) continue;
    nodes.get(top.guid)?.children.push(f);
  }
  const tree = [...nodes.values()].sort((a, b) => byName(a.folder, b.folder));
  for (const node of tree) node.children.sort(byName);
  return tree;
}

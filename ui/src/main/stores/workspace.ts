// The active workspace and the list's scope; persisted as "workspace" (the workspace and the
// collapsed folders only).
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type ListScope =
  | { kind: 'all' }
  | { kind: 'folder'; folderGuid: string }
  | { kind: 'search'; folderGuid: string | null }
  | { kind: 'local' };

export interface Organization {
  guid: string;
  name: string;
  type?: string;
  owner?: { id?: number | string | null } | null;
  [key: string]: unknown;
}

export interface WorkspaceState {
  activeOrgGuid: string | null;
  activeOrgName: string | null;
  listScope: ListScope;
  searchQuery: string;
  collapsedFolders: string[];
  /** Counts the requests to empty the list's selection; the list empties it when this changes. */
  selectionResets: number;
  setActive: (guid: string, name: string) => void;
  setScope: (scope: ListScope) => void;
  setSearchQuery: (query: string) => void;
  /** Opens or closes a folder's subfolders in the sidebar. */
  setFolderOpen: (guid: string, open: boolean) => void;
  toggleFolder: (guid: string) => void;
  resetSelection: () => void;
  forget: () => void;
}

export const useWorkspace = create<WorkspaceState>()(
  persist(
    (set, get) => ({
      activeOrgGuid: null,
      activeOrgName: null,
      listScope: { kind: 'all' },
      searchQuery: '',
      collapsedFolders: [],
      selectionResets: 0,
      setActive: (guid, name) => {
        if (guid === get().activeOrgGuid) set({ activeOrgName: name });
        else set({ activeOrgGuid: guid, activeOrgName: name, listScope: { kind: 'all' }, searchQuery: '' });
      },
      setScope: (listScope) => set({ listScope }),
      setSearchQuery: (searchQuery) => set({ searchQuery }),
      setFolderOpen: (guid, open) => {
        const collapsed = get().collapsedFolders;
        if (open === !collapsed.includes(guid)) return;
        set({ collapsedFolders: open ? collapsed.filter((g) => g !== guid) : [...collapsed, guid] });
      },
      toggleFolder: (guid) => get().setFolderOpen(guid, get().collapsedFolders.includes(guid)),
      resetSelection: () => set((s) => ({ selectionResets: s.selectionResets + 1 })),
      forget: () => set({ activeOrgGuid: null, activeOrgName: null, listScope: { kind: 'all' }, searchQuery: '' }),
    }),
    {
      name: 'workspace',
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => ({
        activeOrgGuid: s.activeOrgGuid,
        activeOrgName: s.activeOrgName,
        collapsedFolders: s.collapsedFolders,
      }),
    },
  ),
);

/**
 * Whether a workspace owner's id names the signed-in user: only a non-negative id equal to the
 * user's (an owner id may come as any integer).
 */
export function isSameUser(ownerId: unknown, userId: unknown): boolean {
  const owner = wholeNumber(ownerId);
  return owner !== null && owner >= 0 && owner === wholeNumber(userId);
}

/** A whole number given as a number or as its decimal text; null for anything else. */
export function wholeNumber(value: unknown): number | null {
  const n =
    typeof value === 'number' ? value : typeof value === 'string' && /^-?\d+$/.test(value.trim()) ? Number(value) : NaN;
  return Number.isSafeInteger(n) ? n : null;
}

export type WorkspaceChoice =
  | { kind: 'keep'; guid: string; name: string }
  | { kind: 'replace'; guid: string; name: string; lostName: string | null }
  | { kind: 'none' };

/**
 * Which workspace to show once the list arrives: the stored one while it is still listed (with
 * its fresh name); otherwise the user's personal workspace (type "personal" owned by the user,
 * or without an owner), else the first of the list. `lostName` names a stored workspace that
 * is gone.
 */
export function chooseWorkspace(
  list: readonly Organization[],
  storedGuid: string | null,
  storedName: string | null,
  userId: number | string | null,
): WorkspaceChoice {
  const kept = storedGuid ? list.find((o) => o.guid === storedGuid) : undefined;
  if (kept) return { kind: 'keep', guid: kept.guid, name: kept.name };
  const personal =
    list.find((o) => o.type === 'personal' && isSameUser(o.owner?.id, userId)) ??
    list.find((o) => o.type === 'personal' && (o.owner == null || o.owner.id == null));
  const chosen = personal ?? list[0];
  if (!chosen) return { kind: 'none' };
  return {
    kind: 'replace',
    guid: chosen.guid,
    name: chosen.name,
    lostName: storedGuid ? (storedName ?? storedGuid) : null,
  };
}

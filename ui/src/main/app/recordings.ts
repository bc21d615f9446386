// The reads behind the recordings views (the workspaces and the first page of recordings), shared
// by the first-run welcome and the list so both see one cache entry, and the rule that ends their
// loading state.
import { command } from '../../shared/command';
import type { ListScope, Organization } from '../stores/workspace';

export const PAGE_SIZE = 50;
export const MIN_SEARCH_LENGTH = 2;

export interface ConferenceItem {
  id?: string;
  topic?: string | null;
  conference?: { guid?: string | null; topic?: string | null } | null;
  [key: string]: unknown;
}

export interface ConferencePage {
  items?: ConferenceItem[];
  total_count?: number;
}

export const organizationsQuery = {
  queryKey: ['organizations'] as const,
  queryFn: async (): Promise<Organization[]> => {
    const list = await command<unknown>('organizations_list');
    // A reply that is not a list would leave the views waiting for a workspace for good.
    if (!Array.isArray(list)) throw new Error('organizations_list: the reply is not a list');
    return list as Organization[];
  },
};

function scopeKey(scope: ListScope): string {
  if (scope.kind === 'folder') return `folder:${scope.folderGuid}`;
  if (scope.kind === 'search') return `search:${scope.folderGuid ?? 'search'}`;
  return scope.kind;
}

/** The first page of the recordings of `orgGuid` in `scope`. */
export function firstPageQuery(orgGuid: string | null, scope: ListScope, searchQuery: string) {
  const search = searchQuery.trim().length >= MIN_SEARCH_LENGTH ? searchQuery.trim() : '';
  const folderGuid = scope.kind === 'folder' || scope.kind === 'search' ? scope.folderGuid : null;
  return {
    queryKey: ['conferences', orgGuid, scopeKey(scope), search, 1] as const,
    queryFn: () =>
      command<ConferencePage>('conferences_list', {
        orgGuid,
        page: 1,
        pageSize: PAGE_SIZE,
        search: search === '' ? null : search,
        folderGuid,
        rootOnly: false,
      }),
    enabled: !!orgGuid,
  };
}

export type ReadState = 'pending' | 'error' | 'success';

/** A query's state for the views: a failed read that is being tried again counts as pending. */
export function readState(query: { status: ReadState; isFetching: boolean }): ReadState {
  return query.status === 'error' && query.isFetching ? 'pending' : query.status;
}

export type RecordingsPhase = 'loading' | 'failed' | 'empty' | 'rows';

export interface PhaseInput {
  /** The workspaces list. */
  workspaces: ReadState;
  /** How many workspaces the list holds (0 before it arrived). */
  workspaceCount: number;
  /** A workspace is active (chosen from the list, or kept from the last run). */
  activeWorkspace: boolean;
  /** The first page of recordings of the active workspace. */
  recordings: ReadState;
  /** How many recordings the page reports. */
  rows: number;
}

/**
 * Where the loading of the recordings stands. It always ends: a workspace's page answers with
 * rows or none; without a workspace, a failed workspaces list fails the view and an empty one
 * leaves nothing to show.
 */
export function recordingsPhase(i: PhaseInput): RecordingsPhase {
  if (i.activeWorkspace) {
    if (i.recordings === 'success') return i.rows > 0 ? 'rows' : 'empty';
    if (i.recordings === 'error') return 'failed';
    return 'loading';
  }
  if (i.workspaces === 'error') return 'failed';
  if (i.workspaces === 'success' && i.workspaceCount === 0) return 'empty';
  return 'loading';
}

/** How many recordings a page reports: its total, else the items it carries. */
export function pageCount(page: ConferencePage | undefined): number {
  if (!page) return 0;
  if (typeof page.total_count === 'number') return page.total_count;
  return Array.isArray(page.items) ? page.items.length : 0;
}

// The reads behind the recordings views (the workspaces and the pages of recordings), shared by
// the first-run welcome and the list so both see one cache entry, and the rule that ends their
// loading state.
import { type InfiniteData, type QueryClient, infiniteQueryOptions } from '@tanstack/react-query';
import { command, present } from '../../shared/command';
import { type ListItem, type Page, effectiveSearch, itemGuid, loadedItems, nextPage } from '../list/rules';
import type { ListScope, Organization } from '../stores/workspace';

export { MIN_SEARCH_LENGTH } from '../list/rules';
export const PAGE_SIZE = 50;

export type ConferenceItem = ListItem;
export type ConferencePage = Page;

export const organizationsQuery = {
  queryKey: ['organizations'] as const,
  queryFn: async (): Promise<Organization[]> => {
    const list = await command('organizations_list');
    // A reply that is not a list would leave the views waiting for a workspace for good.
    if (!Array.isArray(list)) throw new Error('organizations_list: the reply is not a list');
    return list as Organization[];
  },
};

export function scopeKey(scope: ListScope): string {
  if (scope.kind === 'folder') return `folder:${scope.folderGuid}`;
  if (scope.kind === 'search') return `search:${scope.folderGuid ?? 'search'}`;
  return scope.kind;
}

/** The recordings of `orgGuid` in `scope`, page by page while fewer than `total_count` are loaded. */
export function conferencesQuery(orgGuid: string | null, scope: ListScope, searchQuery: string) {
  const search = effectiveSearch(searchQuery);
  const folderGuid = scope.kind === 'folder' || scope.kind === 'search' ? scope.folderGuid : null;
  return infiniteQueryOptions({
    queryKey: ['conferences', orgGuid, scopeKey(scope), search] as const,
    queryFn: ({ pageParam }: { pageParam: number }) =>
      command('conferences_list', {
        orgGuid: present(orgGuid, 'orgGuid'),
        page: pageParam,
        pageSize: PAGE_SIZE,
        search: search === '' ? null : search,
        folderGuid,
        rootOnly: false,
      }),
    initialPageParam: 1,
    getNextPageParam: (_last: ConferencePage, pages: ConferencePage[]) => nextPage(pages),
    enabled: !!orgGuid,
  });
}

/**
 * The loaded list item of recording `guid`, from any list in the cache (the recording view takes
 * its phase from it).
 */
export function findListedItem(client: QueryClient, guid: string): ListItem | null {
  for (const [, data] of client.getQueriesData<InfiniteData<ConferencePage>>({ queryKey: ['conferences'] })) {
    const found = loadedItems(data?.pages).find((i) => itemGuid(i) === guid);
    if (found) return found;
  }
  return null;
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

// The loading of the recordings views ends whatever the workspaces and the first page answer.
import { InfiniteQueryObserver, QueryClient, QueryObserver } from '@tanstack/react-query';
import { afterEach, describe, expect, it } from 'vitest';
import { type PhaseInput, conferencesQuery, findListedItem, organizationsQuery, readState, recordingsPhase } from './recordings';

describe('recordings phase', () => {
  const base: PhaseInput = { workspaces: 'pending', workspaceCount: 0, activeWorkspace: false, recordings: 'pending', rows: 0 };
  const rows: Array<{ name: string; input: Partial<PhaseInput>; phase: string }> = [
    { name: 'workspaces still loading', input: {}, phase: 'loading' },
    { name: 'workspaces listed, the choice not made yet', input: { workspaces: 'success', workspaceCount: 2 }, phase: 'loading' },
    { name: 'workspaces failed, none kept from before', input: { workspaces: 'error' }, phase: 'failed' },
    { name: 'no workspace at all', input: { workspaces: 'success' }, phase: 'empty' },
    { name: 'workspace active, page loading', input: { workspaces: 'success', workspaceCount: 1, activeWorkspace: true }, phase: 'loading' },
    { name: 'page with recordings', input: { activeWorkspace: true, recordings: 'success', rows: 3 }, phase: 'rows' },
    { name: 'page without recordings', input: { activeWorkspace: true, recordings: 'success' }, phase: 'empty' },
    { name: 'page failed', input: { workspaces: 'success', workspaceCount: 1, activeWorkspace: true, recordings: 'error' }, phase: 'failed' },
    // The workspace kept from the last run still lists its recordings when the workspaces fail.
    { name: 'kept workspace, workspaces failed, page loading', input: { workspaces: 'error', activeWorkspace: true }, phase: 'loading' },
    { name: 'kept workspace, workspaces failed, page listed', input: { workspaces: 'error', activeWorkspace: true, recordings: 'success', rows: 1 }, phase: 'rows' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(recordingsPhase({ ...base, ...row.input })).toBe(row.phase));
  }

  it('a failed read that is tried again counts as loading', () => {
    expect(readState({ status: 'error', isFetching: true })).toBe('pending');
    expect(readState({ status: 'error', isFetching: false })).toBe('error');
    expect(readState({ status: 'success', isFetching: true })).toBe('success');
  });
});

describe('workspaces read', () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).window;
  });

  // What the shell gives back for the workspaces list, and where a view without a kept workspace
  // ends up once the read (with its one retry) has settled.
  const rows: Array<{ name: string; reply: () => Promise<unknown>; phase: string }> = [
    { name: 'command missing from the program', reply: () => Promise.reject('Command organizations_list not found'), phase: 'failed' },
    { name: 'command failed', reply: () => Promise.reject({ kind: 'Network', code: 'network.timeout', params: {}, message: 't' }), phase: 'failed' },
    { name: 'reply is not a list', reply: () => Promise.resolve(null), phase: 'failed' },
    { name: 'empty list', reply: () => Promise.resolve([]), phase: 'empty' },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      let calls = 0;
      (globalThis as Record<string, unknown>).window = {
        __MK__: {
          invoke: (cmd: string) => {
            expect(cmd).toBe('organizations_list');
            calls += 1;
            return row.reply();
          },
        },
      };
      const client = new QueryClient({ defaultOptions: { queries: { retry: 1, retryDelay: 0, networkMode: 'always' } } });
      const observer = new QueryObserver(client, organizationsQuery);
      const settled = new Promise<ReturnType<typeof observer.getCurrentResult>>((resolve) => {
        const stop = observer.subscribe((result) => {
          if (result.status !== 'pending' && !result.isFetching) {
            stop();
            resolve(result);
          }
        });
      });
      const result = await settled;
      const phase = recordingsPhase({
        workspaces: readState(result),
        workspaceCount: result.data?.length ?? 0,
        activeWorkspace: false,
        recordings: 'pending',
        rows: 0,
      });
      expect(phase).toBe(row.phase);
      expect(calls).toBe(row.phase === 'failed' ? 2 : 1);
      client.clear();
    });
  }
});

describe('recordings pages', () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).window;
  });

  it('asks page after page until the total is loaded, with the search from two characters', async () => {
    const asked: unknown[] = [];
    (globalThis as Record<string, unknown>).window = {
      __MK__: {
        invoke: (cmd: string, args: { page: number }) => {
          expect(cmd).toBe('conferences_list');
          asked.push(args);
          const guids = args.page < 3 ? [`a${args.page}`, `b${args.page}`] : ['c3'];
          const items = guids.map((guid) => ({ conference: { guid } }));
          return Promise.resolve({ items, total_count: 5 });
        },
      },
    };
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: 'always' } } });
    const observer = new InfiniteQueryObserver(client, conferencesQuery('org', { kind: 'folder', folderGuid: 'f1' }, ' пл '));
    const stop = observer.subscribe(() => {});
    await observer.refetch();
    await observer.fetchNextPage();
    const last = await observer.fetchNextPage();
    expect(last.hasNextPage).toBe(false);
    const sent = (page: number) => ({ orgGuid: 'org', page, pageSize: 50, search: 'пл', folderGuid: 'f1', rootOnly: false });
    expect(asked).toEqual([sent(1), sent(2), sent(3)]);
    expect(observer.getCurrentResult().data?.pages.flatMap((p) => p.items ?? []).length).toBe(5);
    expect(findListedItem(client, 'c3')?.conference?.guid).toBe('c3');
    expect(findListedItem(client, 'zz')).toBeNull();
    stop();
    client.clear();
  });
});

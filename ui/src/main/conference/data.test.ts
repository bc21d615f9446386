import { QueryClient } from '@tanstack/react-query';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { findListItem, holdEdit, pendingEdits, trackEdit, waitForEdits } from './data';

describe('pending transcript changes', () => {
  afterEach(() => vi.useRealTimers());

  it('an export waits until the running edit is saved', async () => {
    let finish!: () => void;
    const edit = trackEdit(() => new Promise<void>((ok) => (finish = ok)));
    expect(pendingEdits()).toBe(1);
    let waited = false;
    const wait = waitForEdits().then(() => (waited = true));
    await Promise.resolve();
    expect(waited).toBe(false);
    finish();
    await edit;
    await wait;
    expect(waited).toBe(true);
    expect(pendingEdits()).toBe(0);
  });

  it('waits at most 10 s for an edit that does not end', async () => {
    vi.useFakeTimers();
    const release = holdEdit();
    let waited = false;
    void waitForEdits().then(() => (waited = true));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(waited).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(waited).toBe(true);
    release();
    release();
    expect(pendingEdits()).toBe(0);
  });

  it('a failed edit is no longer pending', async () => {
    await expect(trackEdit(() => Promise.reject(new Error('x')))).rejects.toThrow('x');
    expect(pendingEdits()).toBe(0);
    await waitForEdits();
  });
});

describe('findListItem', () => {
  it('finds the recording in any loaded list page by its guid', () => {
    const client = new QueryClient();
    client.setQueryData(['conferences', 'org', 'all', ''], { pages: [{ items: [{ id: 1, conference: { guid: 'a' } }] }], pageParams: [1] });
    client.setQueryData(['conferences', 'org', 'folder:f', ''], {
      pages: [{ items: [{ id: 4 }] }, { items: [{ id: 2, status: 3, conference: { guid: 'b' } }, { id: 3 }] }],
      pageParams: [1, 2],
    });
    client.setQueryData(['conference', 'b'], { guid: 'b' });
    expect(findListItem(client, 'b')?.id).toBe(2);
    expect(findListItem(client, 'c')).toBeNull();
  });
});

// A closed folder opens after 600 ms of hovering during a drag, on a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDrag } from '../stores/drag';
import { useWorkspace } from '../stores/workspace';
import { watchDragHover } from './dragOpen';

const ITEM = [{ guid: 'c1', folderGuid: null }];
const closed = () => useWorkspace.getState().collapsedFolders;

let stop: () => void;
beforeEach(() => {
  vi.useFakeTimers();
  useDrag.setState({ items: [], pointer: null, target: null, dropping: false });
  useWorkspace.setState({ collapsedFolders: ['a', 'b'] });
  stop = watchDragHover();
});
afterEach(() => {
  stop();
  vi.useRealTimers();
});

describe('opening a folder while dragging', () => {
  it('opens a closed folder hovered for 600 ms, and only that one', () => {
    useDrag.setState({ items: ITEM, target: 'a' });
    vi.advanceTimersByTime(599);
    expect(closed()).toEqual(['a', 'b']);
    // The pointer moving over the same folder does not start the wait again.
    useDrag.setState({ pointer: { x: 5, y: 5 } });
    vi.advanceTimersByTime(1);
    expect(closed()).toEqual(['b']);
  });

  const rows: Array<{ name: string; then: () => void }> = [
    { name: 'moving to another folder', then: () => useDrag.setState({ target: 'b' }) },
    { name: 'leaving the folders', then: () => useDrag.setState({ target: null }) },
    { name: 'the drag ending', then: () => useDrag.setState({ items: [], target: null }) },
  ];
  for (const row of rows) {
    it(`${row.name} before 600 ms keeps it closed`, () => {
      useDrag.setState({ items: ITEM, target: 'a' });
      vi.advanceTimersByTime(400);
      row.then();
      vi.advanceTimersByTime(400);
      expect(closed()).toContain('a');
    });
  }

  it('the wait starts again on the next folder', () => {
    useDrag.setState({ items: ITEM, target: 'a' });
    vi.advanceTimersByTime(400);
    useDrag.setState({ target: 'b' });
    vi.advanceTimersByTime(599);
    expect(closed()).toEqual(['a', 'b']);
    vi.advanceTimersByTime(1);
    expect(closed()).toEqual(['a']);
  });

  it('hovering without a drag, an open folder or "Все записи" opens nothing', () => {
    useDrag.setState({ items: [], target: 'a' });
    vi.advanceTimersByTime(1000);
    useDrag.setState({ items: ITEM, target: '' });
    vi.advanceTimersByTime(1000);
    useDrag.setState({ target: 'open-one' });
    vi.advanceTimersByTime(1000);
    expect(closed()).toEqual(['a', 'b']);
  });

  it('stops watching', () => {
    useDrag.setState({ items: ITEM, target: 'a' });
    stop();
    vi.advanceTimersByTime(1000);
    expect(closed()).toEqual(['a', 'b']);
  });
});

describe('folder open state', () => {
  it('opens, closes and toggles without duplicates', () => {
    const ws = useWorkspace.getState();
    ws.setFolderOpen('c', false);
    ws.setFolderOpen('c', false);
    expect(closed()).toEqual(['a', 'b', 'c']);
    ws.toggleFolder('a');
    expect(closed()).toEqual(['b', 'c']);
    ws.toggleFolder('a');
    expect(closed()).toEqual(['b', 'c', 'a']);
    ws.setFolderOpen('zzz', true);
    expect(closed()).toEqual(['b', 'c', 'a']);
  });
});

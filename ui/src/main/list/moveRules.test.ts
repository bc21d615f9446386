// Moving recordings and the list header's folder: chunks and their failures, the toasts, what a
// drag carries, the drop target under the pointer, the folder's place and the chips that fit.
import { describe, expect, it } from 'vitest';
import type { Folder } from '../app/workspaces';
import {
  type DropBox,
  type MoveReply,
  chipsShown,
  chunked,
  dragItems,
  dropTargetAt,
  folderPlace,
  guidsToSend,
  headerPath,
  movedEvent,
  moveToast,
  passedThreshold,
  pickerFolders,
  sendInChunks,
} from './moveRules';
import type { ListItem } from './rules';

const guids = (n: number, prefix = 'g') => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

describe('sending a move', () => {
  it('cuts the guids into chunks of at most the size', () => {
    expect(chunked(guids(250), 100).map((c) => c.length)).toEqual([100, 100, 50]);
    expect(chunked(guids(100), 100).map((c) => c.length)).toEqual([100]);
    expect(chunked([], 100)).toEqual([]);
  });

  it('leaves out the recordings already in the target, and sends those of unknown place', () => {
    const where: Record<string, string | null> = { a: 'f1', b: null, c: 'f2' };
    const folderOf = (g: string) => (g in where ? where[g] : undefined);
    const cases: Array<[string | null, string[]]> = [
      ['f1', ['b', 'c', 'x']],
      [null, ['a', 'c', 'x']],
      ['f3', ['a', 'b', 'c', 'x']],
    ];
    for (const [target, sent] of cases) expect(guidsToSend(['a', 'b', 'c', 'x'], folderOf, target)).toEqual(sent);
  });

  it('sends 250 as 100, 100 and 50, one after another, and stops at a failing third chunk', async () => {
    const sent: number[] = [];
    let running = 0;
    const failure = { kind: 'Network', code: 'network.timeout' };
    const run = await sendInChunks(guids(250), async (chunk) => {
      running++;
      expect(running).toBe(1);
      sent.push(chunk.length);
      await Promise.resolve();
      running--;
      if (sent.length === 3) throw failure;
      return { moved: chunk, skipped: [] };
    });
    expect(sent).toEqual([100, 100, 50]);
    expect(run.moved).toHaveLength(200);
    expect(run.unsent).toEqual(guids(250).slice(200));
    expect(run.error).toBe(failure);
    expect(moveToast(run, 250)).toEqual({ kind: 'unsent', moved: 200, total: 250 });
    expect(movedEvent(run, 'f1')).toEqual({ count: 200, to_root: false, partial: true });
  });

  it('a failing first chunk is the failure of the whole move', async () => {
    const failure = new Error('down');
    await expect(sendInChunks(guids(150), () => Promise.reject(failure))).rejects.toBe(failure);
  });

  it('counts the moved and the skipped of every reply and picks the toast', async () => {
    const cases: Array<{ name: string; reply: (chunk: string[]) => MoveReply | null; toast: unknown; event: unknown }> = [
      {
        name: 'all moved',
        reply: (chunk) => ({ moved: chunk, skipped: [] }),
        toast: { kind: 'done', count: 120 },
        event: { count: 120, to_root: true, partial: false },
      },
      {
        name: 'some skipped',
        reply: (chunk) => ({ moved: chunk.slice(1), skipped: [{ guid: chunk[0], reason: 'forbidden' }] }),
        toast: { kind: 'skipped', moved: 118, total: 120 },
        event: { count: 120, to_root: true, partial: false },
      },
      {
        name: 'lists read as null',
        reply: () => ({ moved: null, skipped: null }),
        toast: { kind: 'done', count: 0 },
        event: { count: 0, to_root: true, partial: false },
      },
      {
        name: 'no body',
        reply: () => null,
        toast: { kind: 'done', count: 0 },
        event: { count: 0, to_root: true, partial: false },
      },
    ];
    for (const c of cases) {
      const run = await sendInChunks(guids(120), async (chunk) => c.reply(chunk));
      expect(moveToast(run, 120), c.name).toEqual(c.toast);
      expect(movedEvent(run, null), c.name).toEqual(c.event);
    }
  });
});

const item = (guid: string, folder: string | null, move?: boolean | null): ListItem => ({
  conference: { guid },
  folder: folder === null ? null : { guid: folder, name: folder },
  policy: move === undefined ? undefined : { move_to_folder: move },
});

describe('dragging rows', () => {
  const items = [item('a', 'f1'), item('b', null, true), item('c', 'f2', false), item('d', null, null)];

  it('carries the row alone, or the whole selection when the row is in it, movable ones only', () => {
    const cases: Array<[string, string[], Array<{ guid: string; folderGuid: string | null }>]> = [
      ['a', [], [{ guid: 'a', folderGuid: 'f1' }]],
      ['a', ['b', 'd'], [{ guid: 'a', folderGuid: 'f1' }]],
      ['b', ['d', 'b', 'c'], [{ guid: 'd', folderGuid: null }, { guid: 'b', folderGuid: null }]],
      ['c', [], []],
      ['zz', [], []],
    ];
    for (const [row, selected, carried] of cases) expect(dragItems(row, selected, items), `${row} ${selected}`).toEqual(carried);
  });

  it('becomes a drag only from 8 px away', () => {
    expect(passedThreshold({ x: 10, y: 10 }, { x: 17, y: 10 })).toBe(false);
    expect(passedThreshold({ x: 10, y: 10 }, { x: 18, y: 10 })).toBe(true);
    expect(passedThreshold({ x: 10, y: 10 }, { x: 15, y: 16 })).toBe(false);
    expect(passedThreshold({ x: 10, y: 10 }, { x: 16, y: 16 })).toBe(true);
  });

  it('finds the first box, widened by 6 px above and below, whose element is on top', () => {
    const boxes: DropBox[] = [
      { folder: '', left: 0, top: 0, right: 200, bottom: 30 },
      { folder: 'f1', left: 0, top: 40, right: 200, bottom: 70 },
      { folder: 'hidden', left: 0, top: 0, right: 0, bottom: 0 },
      { folder: 'f2', left: 300, top: 40, right: 400, bottom: 70 },
    ];
    const all = () => true;
    const cases: Array<[number, number, string | null]> = [
      [100, 15, ''],
      [100, 35, ''], // 5 px below "Все записи": still its own slack, and it comes first
      [100, 36, ''],
      [100, 37, 'f1'],
      [100, 76, 'f1'],
      [100, 77, null],
      [201, 50, null],
      [350, 50, 'f2'],
      [0, 0, ''],
    ];
    for (const [x, y, want] of cases) expect(dropTargetAt(x, y, boxes, all), `${x},${y}`).toBe(want);
  });

  it('asks for the topmost element with the point clamped inside the box, and skips covered ones', () => {
    const boxes: DropBox[] = [
      { folder: 'under', left: 0, top: 40, right: 200, bottom: 70 },
      { folder: 'over', left: 0, top: 40, right: 200, bottom: 70 },
    ];
    const asked: Array<[number, number, number]> = [];
    const got = dropTargetAt(200, 36, boxes, (n, x, y) => {
      asked.push([n, x, y]);
      return n === 1;
    });
    expect(got).toBe('over');
    expect(asked).toEqual([
      [0, 199, 41],
      [1, 199, 41],
    ]);
    expect(dropTargetAt(100, 50, boxes, () => false)).toBe(null);
  });
});

const folder = (guid: string, name: string, over: Partial<Folder> = {}): Folder => ({ guid, name, ...over });

describe('the header and the picker', () => {
  const folders = [
    folder('sales', 'Продажи', { description: 'Звонки клиентам' }),
    folder('s2', 'Юг', { parent_guid: 'sales' }),
    folder('s1', 'Север', { parent_guid: 'sales' }),
    folder('hr', 'Кадры'),
  ];

  it('places a folder in the tree: parent, subfolders by name, path', () => {
    const top = folderPlace(folders, 'sales');
    expect(top?.parent).toBe(null);
    expect(top?.children.map((c) => c.name)).toEqual(['Север', 'Юг']);
    expect(headerPath('Команда', top)).toBe('Команда');
    const sub = folderPlace(folders, 's1');
    expect(sub?.parent?.guid).toBe('sales');
    expect(sub?.children).toEqual([]);
    expect(headerPath('Команда', sub)).toBe('Команда / Продажи');
    expect(headerPath(null, sub)).toBe('Продажи');
    expect(folderPlace(folders, 'gone')).toBe(null);
    expect(headerPath('Команда', null)).toBe('Команда');
  });

  it('shows 6/5/4/3/2 chips by width, all of them when only one more would hide', () => {
    const cases: Array<[number, number, number]> = [
      [1100, 10, 6],
      [1099, 10, 5],
      [900, 10, 5],
      [700, 10, 4],
      [699, 10, 3],
      [520, 10, 3],
      [519, 10, 2],
      [320, 10, 2],
      [1100, 7, 7],
      [1100, 8, 6],
      [519, 3, 3],
      [519, 4, 2],
      [1100, 0, 0],
    ];
    for (const [width, total, shown] of cases) expect(chipsShown(width, total), `${width} ${total}`).toBe(shown);
  });

  it('lists the picker folders in tree order, filtered by name', () => {
    const names = (filter: string) => pickerFolders(folders, filter).map((f) => `${f.nested ? '  ' : ''}${f.folder.name}`);
    expect(names('')).toEqual(['Кадры', 'Продажи', '  Север', '  Юг']);
    expect(names('се')).toEqual(['  Север']);
    expect(names('  ПРОД ')).toEqual(['Продажи']);
    expect(names('нет такой')).toEqual([]);
  });
});

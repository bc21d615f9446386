import { describe, expect, it } from 'vitest';
import { isSameUser } from '../stores/workspace';
import {
  type Folder,
  buildFolderTree,
  isOwnPersonal,
  sortWorkspaces,
  workspaceDisplayName,
  workspaceInitial,
  workspaceTileColor,
} from './workspaces';

describe('workspace tile', () => {
  // FNV-1a over UTF-16 code units, read as signed 32 bits, |h| mod 6.
  const rows: Array<[string, number]> = [
    ['', 3], // 0x811c9dc5, the offset basis itself
    ['a', 0], // 0xe40c292c
    ['p', 5], // 0xf50c43ef
    ['t', 1], // 0xf10c3da3
    ['team-1', 4], // 0x56dbbf66, positive
    ['0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b', 4], // 0x515b339c
    ['Ж', 3], // one code unit above 0xff
    ['😀', 2], // two code units (a surrogate pair), not one code point
  ];
  for (const [guid, colour] of rows) it(`colour of ${JSON.stringify(guid)} is ${colour}`, () => expect(workspaceTileColor(guid)).toBe(colour));

  const initials: Array<[string, string]> = [
    ['команда', 'К'],
    ['  «альфа»', 'А'],
    ['7 дней', '7'],
    ['—', '?'],
  ];
  for (const [name, initial] of initials) it(`initial of ${JSON.stringify(name)} is ${initial}`, () => expect(workspaceInitial(name)).toBe(initial));
});

describe('owner match', () => {
  const rows: Array<{ owner: unknown; user: unknown; same: boolean }> = [
    { owner: 7, user: 7, same: true },
    { owner: '7', user: 7, same: true },
    { owner: 8, user: 7, same: false },
    { owner: -7, user: -7, same: false },
    { owner: 0, user: 0, same: true },
    { owner: 7.5, user: 7.5, same: false },
    { owner: null, user: 7, same: false },
    { owner: undefined, user: null, same: false },
    { owner: '', user: 0, same: false },
  ];
  for (const row of rows) {
    it(`${String(row.owner)} vs ${String(row.user)}: ${row.same}`, () => expect(isSameUser(row.owner, row.user)).toBe(row.same));
  }
  it('a personal workspace with a negative owner is nobody’s own', () => {
    expect(isOwnPersonal({ guid: 'p', name: 'x', type: 'personal', owner: { id: -1 } }, -1)).toBe(false);
  });
});

describe('workspace display name', () => {
  const rows: Array<{ name: string; org: Parameters<typeof workspaceDisplayName>[0]; shown: string }> = [
    { name: 'a plain name', org: { guid: 'g1', name: 'Команда', type: 'team', owner: { id: 9 } }, shown: 'Команда' },
    { name: 'own, named by its guid', org: { guid: 'g1', name: 'g1', type: 'personal', owner: { id: 7 } }, shown: 'Личное' },
    { name: 'own, empty name', org: { guid: 'g1', name: '', type: 'personal', owner: { id: 7 } }, shown: 'Личное' },
    { name: 'own, blank name', org: { guid: 'g1', name: '   ', type: 'personal', owner: { id: 7 } }, shown: 'Личное' },
    {
      name: 'another user’s, by e-mail',
      org: { guid: 'g1', name: 'g1', type: 'personal', owner: { id: 9, email: 'ivan@example.com', full_name: 'Иван' } },
      shown: 'Личное (ivan@example.com)',
    },
    { name: 'another user’s, by name without e-mail', org: { guid: 'g1', name: '', owner: { id: 9, email: null, full_name: 'Иван' } }, shown: 'Личное (Иван)' },
    { name: 'another user’s, nothing known of the owner', org: { guid: 'g1', name: '', owner: { id: 9 } }, shown: 'Личное' },
    { name: 'a negative owner id is another user', org: { guid: 'g1', name: 'g1', owner: { id: -7, email: 'x@y.z' } }, shown: 'Личное (x@y.z)' },
    { name: 'no owner', org: { guid: 'g1', name: 'g1', owner: null }, shown: 'Личное' },
  ];
  for (const row of rows) it(row.name, () => expect(workspaceDisplayName(row.org, 7, 'Личное')).toBe(row.shown));
});

describe('workspace order', () => {
  const own = { guid: 'own', name: 'own', type: 'personal', owner: { id: 7 } };
  const others = { guid: 'o', name: 'o', type: 'personal', owner: { id: 9, email: 'ivan@example.com' } };
  const alpha = { guid: 'a', name: 'Альфа', type: 'team', owner: { id: 9 } };
  const beta = { guid: 'b', name: 'бета', type: 'business', owner: { id: 7 } };
  const zed = { guid: 'z', name: 'Zed', type: 'enterprise', owner: { id: 7 } };

  it('puts the user’s own personal workspace first, then the others by shown name', () => {
    const sorted = sortWorkspaces([zed, beta, others, own, alpha], 7, 'Личное');
    // Russian collation: case does not count, Cyrillic comes before Latin.
    expect(sorted.map((o) => o.guid)).toEqual(['own', 'a', 'b', 'o', 'z']);
  });
  it('another user’s personal workspace is not put first', () => {
    expect(sortWorkspaces([alpha, others], 7, 'Личное').map((o) => o.guid)).toEqual(['a', 'o']);
  });
  it('an empty list stays empty', () => expect(sortWorkspaces([], 7, 'Личное')).toEqual([]));
});

describe('folder tree', () => {
  const f = (guid: string, name: string, parent: string | null = null): Folder => ({ guid, name, parent_guid: parent });
  const shape = (folders: Folder[]) =>
    buildFolderTree(folders).map((n) => [n.folder.guid, n.children.map((c) => c.guid)] as const);

  const rows: Array<{ name: string; folders: Folder[]; tree: Array<readonly [string, string[]]> }> = [
    { name: 'empty', folders: [], tree: [] },
    {
      name: 'two levels, both sorted by name',
      folders: [f('s2', 'Яблоко', 'b'), f('b', 'Бюджет'), f('a', 'Архив'), f('s1', 'аванс', 'b')],
      tree: [
        ['a', []],
        ['b', ['s1', 's2']],
      ],
    },
    { name: 'an unknown parent makes a folder top-level', folders: [f('x', 'Икс', 'gone'), f('a', 'Архив')], tree: [['a', []], ['x', []]] },
    {
      name: 'a third level hangs under its top-level ancestor',
      folders: [f('top', 'Верх'), f('mid', 'Середина', 'top'), f('deep', 'Глубина', 'mid'), f('deeper', 'Дно', 'deep')],
      tree: [['top', ['deep', 'deeper', 'mid']]],
    },
    { name: 'a folder that is its own parent is top-level', folders: [f('s', 'Сам', 's')], tree: [['s', []]] },
    {
      name: 'a parent loop keeps every folder, each on the loop top-level',
      folders: [f('a', 'А', 'b'), f('b', 'Б', 'a'), f('c', 'В', 'a')],
      tree: [
        ['a', ['c']],
        ['b', []],
      ],
    },
    {
      name: 'a folder below a loop hangs under the loop folder it reaches first',
      folders: [f('a', 'А', 'c'), f('b', 'Б', 'a'), f('c', 'В', 'b'), f('d', 'Г', 'b'), f('e', 'Д', 'd')],
      tree: [
        ['a', []],
        ['b', ['d', 'e']],
        ['c', []],
      ],
    },
  ];
  for (const row of rows) it(row.name, () => expect(shape(row.folders)).toEqual(row.tree));

  it('every folder shows exactly once', () => {
    const folders = [f('a', 'А', 'b'), f('b', 'Б', 'a'), f('c', 'В', 'c'), f('d', 'Г', 'c'), f('e', 'Д', 'x')];
    const shown = buildFolderTree(folders).flatMap((n) => [n.folder.guid, ...n.children.map((c) => c.guid)]);
    expect(shown.sort()).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
});

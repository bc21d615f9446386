import { describe, expect, it } from 'vitest';
import { type Folder, buildFolderTree } from '../app/workspaces';
import type { Draft, UploadProgress } from '../drafts/rules';
import type { ListScope } from '../stores/workspace';
import {
  collapseName,
  createFolderArgs,
  deleteSummary,
  folderUploadPercent,
  initialParent,
  ownerLine,
  parentChoices,
  scopeLost,
  scopeWithin,
  unsentCount,
  updateFolderArgs,
} from './rules';

const f = (guid: string, parent: string | null = null, count = 0, over: Partial<Folder> = {}): Folder => ({
  guid,
  name: guid.toUpperCase(),
  parent_guid: parent,
  transcripts_count: count,
  ...over,
});

describe('typed names', () => {
  const rows: Array<[string, string]> = [
    ['  Отдел   продаж  ', 'Отдел продаж'],
    ['a\t\nb', 'a b'],
    ['   ', ''],
    ['Один', 'Один'],
  ];
  for (const [raw, sent] of rows) it(`${JSON.stringify(raw)} is sent as ${JSON.stringify(sent)}`, () => expect(collapseName(raw)).toBe(sent));
});

describe('invitation owner line', () => {
  const both = (name: string, email: string) => `${name} · ${email}`;
  const rows: Array<{ owner: Parameters<typeof ownerLine>[0]; line: string }> = [
    { owner: { full_name: 'Иван', email: 'ivan@example.com' }, line: 'Иван · ivan@example.com' },
    { owner: { full_name: '', email: 'ivan@example.com' }, line: 'ivan@example.com' },
    { owner: { full_name: 'Иван', email: null }, line: 'Иван' },
    { owner: null, line: '' },
  ];
  for (const row of rows) it(JSON.stringify(row.owner), () => expect(ownerLine(row.owner, both)).toBe(row.line));
});

describe('deleting a folder', () => {
  const folders = [f('a', null, 3), f('a1', 'a', 2), f('a2', 'a', 5), f('b', null, 7), f('deep', 'a1', 1), f('loop1', 'loop2', 1), f('loop2', 'loop1', 1)];
  const rows: Array<{ guid: string; recordings: number; subfolders: number }> = [
    { guid: 'a', recordings: 11, subfolders: 3 },
    { guid: 'a1', recordings: 3, subfolders: 1 },
    { guid: 'b', recordings: 7, subfolders: 0 },
    // A parent loop: each is the other's descendant, never its own.
    { guid: 'loop1', recordings: 2, subfolders: 1 },
  ];
  for (const row of rows) {
    it(`${row.guid}: ${row.recordings} recordings, ${row.subfolders} subfolders`, () => {
      const folder = folders.find((x) => x.guid === row.guid)!;
      expect(deleteSummary(folders, folder)).toEqual({ recordings: row.recordings, subfolders: row.subfolders });
    });
  }

  const scopes: Array<{ name: string; scope: ListScope; within: boolean }> = [
    { name: 'the folder itself', scope: { kind: 'folder', folderGuid: 'a' }, within: true },
    { name: 'a subfolder', scope: { kind: 'folder', folderGuid: 'a2' }, within: true },
    { name: 'a deeper folder', scope: { kind: 'folder', folderGuid: 'deep' }, within: true },
    { name: 'a search inside a subfolder', scope: { kind: 'search', folderGuid: 'a1' }, within: true },
    { name: 'another folder', scope: { kind: 'folder', folderGuid: 'b' }, within: false },
    { name: 'all', scope: { kind: 'all' }, within: false },
    { name: 'a search of the workspace', scope: { kind: 'search', folderGuid: null }, within: false },
  ];
  for (const row of scopes) it(`scope on ${row.name} goes back to all: ${row.within}`, () => expect(scopeWithin(row.scope, folders, 'a')).toBe(row.within));
});

describe('scope of a vanished folder', () => {
  const folders = [f('a'), f('b', 'a')];
  const rows: Array<{ scope: ListScope; lost: boolean }> = [
    { scope: { kind: 'folder', folderGuid: 'b' }, lost: false },
    { scope: { kind: 'folder', folderGuid: 'gone' }, lost: true },
    { scope: { kind: 'search', folderGuid: 'gone' }, lost: true },
    { scope: { kind: 'search', folderGuid: null }, lost: false },
    { scope: { kind: 'all' }, lost: false },
    { scope: { kind: 'local' }, lost: false },
  ];
  for (const row of rows) it(JSON.stringify(row.scope), () => expect(scopeLost(row.scope, folders)).toBe(row.lost));
});

describe('folder upload share', () => {
  const draft = (id: string, over: Partial<Draft> = {}): Draft => ({
    id,
    status: 'uploading',
    created_at: 0,
    topic: null,
    filename: `${id}.mp3`,
    size_bytes: 0,
    duration_ms: 0,
    conference_id: null,
    order_code: null,
    error_code: null,
    declining_reason_code: null,
    target_org_guid: 'org',
    target_folder_guid: 'fold',
    integrity: 'ok',
    recording_session_id: null,
    ...over,
  });
  const p = (id: string, done: number, total: number): UploadProgress => ({ draft_id: id, chunks_uploaded: done, total_chunks: total });
  const rows: Array<{ name: string; drafts: Draft[]; progress: UploadProgress[]; percent: number | null }> = [
    { name: 'nothing uploads there', drafts: [draft('x', { target_folder_guid: 'other' }), draft('y', { status: 'processing' })], progress: [], percent: null },
    { name: 'another workspace’s folder of the same guid', drafts: [draft('x', { target_org_guid: 'else' })], progress: [], percent: null },
    { name: 'one draft half done', drafts: [draft('a')], progress: [p('a', 5, 10)], percent: 50 },
    { name: 'chunks of all drafts together', drafts: [draft('a'), draft('b')], progress: [p('a', 1, 2), p('b', 1, 8)], percent: 20 },
    { name: 'a draft without progress is one chunk to do', drafts: [draft('a'), draft('b')], progress: [p('a', 3, 3)], percent: 75 },
    { name: 'all chunks sent but still uploading stays under 100', drafts: [draft('a')], progress: [p('a', 10, 10)], percent: 99 },
    { name: 'rounded down', drafts: [draft('a')], progress: [p('a', 2, 3)], percent: 66 },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const progress = Object.fromEntries(row.progress.map((x) => [x.draft_id, x]));
      expect(folderUploadPercent(row.drafts, progress, 'org', 'fold')).toBe(row.percent);
    });
  }
  it('counts the drafts not sent yet', () => {
    expect(unsentCount([draft('a', { status: 'recorded' }), draft('b'), draft('c', { status: 'recorded' }), draft('d', { status: 'failed' })])).toBe(2);
  });
});

describe('folder dialog', () => {
  const folders = [f('a'), f('a1', 'a'), f('b'), f('c', null, 0, { subfolders_count: 2 })];
  const tree = buildFolderTree(folders);

  const choiceRows: Array<{ name: string; editing: Folder | null; options: string[]; locked: boolean }> = [
    { name: 'a new folder may go into any top-level folder', editing: null, options: ['a', 'b', 'c'], locked: false },
    { name: 'a folder is never its own parent', editing: folders[2], options: ['a', 'c'], locked: false },
    { name: 'a folder with subfolders stays where it is', editing: folders[0], options: ['b', 'c'], locked: true },
    { name: 'so does one the service counts subfolders in', editing: folders[3], options: ['a', 'b'], locked: true },
    { name: 'a subfolder may move', editing: folders[1], options: ['a', 'b', 'c'], locked: false },
  ];
  for (const row of choiceRows) {
    it(row.name, () => {
      const choices = parentChoices(tree, folders, row.editing);
      expect({ options: choices.options.map((x) => x.guid), locked: choices.locked }).toEqual({ options: row.options, locked: row.locked });
    });
  }

  it('starts with the folder’s parent, the preset parent, or the top level', () => {
    const choices = parentChoices(tree, folders, null);
    expect(initialParent(parentChoices(tree, folders, folders[1]), folders[1])).toBe('a');
    expect(initialParent(choices, null, 'b')).toBe('b');
    expect(initialParent(choices, null, 'a1')).toBe('');
    expect(initialParent(choices, f('x', 'gone'))).toBe('');
  });

  it('creates with trimmed texts, null for an empty description, the parent when chosen', () => {
    expect(createFolderArgs('org', { name: '  Продажи ', description: '   ', icon: null, parent: '' })).toEqual({
      orgGuid: 'org',
      name: 'Продажи',
      description: null,
      icon: null,
      parentGuid: null,
    });
    expect(createFolderArgs('org', { name: 'Q1', description: ' отчёты ', icon: 'sales', parent: 'a' })).toEqual({
      orgGuid: 'org',
      name: 'Q1',
      description: 'отчёты',
      icon: 'sales',
      parentGuid: 'a',
    });
  });

  const updateRows: Array<{ name: string; parent: string; start: string; parentGuid: string | null; moveParent: boolean }> = [
    { name: 'the parent left alone is not sent', parent: 'a', start: 'a', parentGuid: null, moveParent: false },
    { name: 'a changed parent is sent', parent: 'b', start: 'a', parentGuid: 'b', moveParent: true },
    { name: 'back to the top level is a move to null', parent: '', start: 'a', parentGuid: null, moveParent: true },
    { name: 'a parent that was not offered is not moved away from unasked', parent: '', start: '', parentGuid: null, moveParent: false },
  ];
  for (const row of updateRows) {
    it(row.name, () => {
      const args = updateFolderArgs('org', f('a1', 'gone'), { name: ' Имя ', description: '', icon: null, parent: row.parent }, row.start);
      expect(args).toEqual({
        orgGuid: 'org',
        folderGuid: 'a1',
        name: 'Имя',
        description: null,
        setDescription: true,
        icon: null,
        setIcon: true,
        parentGuid: row.parentGuid,
        moveParent: row.moveParent,
      });
    });
  }
});

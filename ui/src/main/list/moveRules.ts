// The rules of moving recordings between folders and of the list's header: what is sent and in
// which chunks, what the toast says, which rows a drag carries and which folder is under the
// pointer, where the current folder sits in the tree and how many of its subfolders fit as chips.
import { type Folder, buildFolderTree } from '../app/workspaces';
import type { DraggedItem } from '../stores/drag';
import { type ListItem, itemGuid } from './rules';

/** How many recordings one `transcripts_move` carries. */
export const MOVE_CHUNK = 100;
/** How far the pointer travels from the press before the press becomes a drag. */
export const DRAG_THRESHOLD_PX = 8;
/** A drop target's box is widened by this much above and below, so thin rows are easy to hit. */
export const DROP_SLACK_PX = 6;

export function chunked<T>(list: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < list.length; at += size) out.push(list.slice(at, at + size));
  return out;
}

/** The folder an item is filed in; null for none ("Все записи"). */
export function itemFolder(i: ListItem): string | null {
  const guid = i.folder?.guid;
  return typeof guid === 'string' && guid !== '' ? guid : null;
}

/**
 * The guids to send when moving into `folderGuid` (null: out of every folder): those already
 * there are left out. A guid whose folder is not known (`folderOf` gives undefined) is sent.
 */
export function guidsToSend(
  guids: readonly string[],
  folderOf: (guid: string) => string | null | undefined,
  folderGuid: string | null,
): string[] {
  return guids.filter((g) => folderOf(g) !== folderGuid);
}

export interface MoveReply {
  moved?: unknown;
  skipped?: unknown;
}

export interface MoveRun {
  moved: string[];
  skipped: string[];
  /** Guids not sent because a later chunk failed (that chunk's own guids included). */
  unsent: string[];
  /** The failure that stopped the chunks; null when all were sent. */
  error: unknown;
}

function readMoved(reply: MoveReply | null | undefined): { moved: string[]; skipped: string[] } {
  const moved = Array.isArray(reply?.moved) ? reply.moved.filter((g): g is string => typeof g === 'string') : [];
  const skipped = Array.isArray(reply?.skipped)
    ? reply.skipped.flatMap((s: unknown) => {
        if (typeof s === 'string') return [s];
        const guid = typeof s === 'object' && s !== null ? (s as { guid?: unknown }).guid : undefined;
        return typeof guid === 'string' ? [guid] : [];
      })
    : [];
  return { moved, skipped };
}

/**
 * Sends `guids` in chunks of `MOVE_CHUNK`, one after another. A failing first chunk rejects with
 * its failure (nothing moved); a later failure stops there and leaves the rest unsent.
 */
export async function sendInChunks(
  guids: readonly string[],
  send: (chunk: string[]) => Promise<MoveReply | null | undefined>,
): Promise<MoveRun> {
  const run: MoveRun = { moved: [], skipped: [], unsent: [], error: null };
  const parts = chunked(guids, MOVE_CHUNK);
  for (let n = 0; n < parts.length; n++) {
    let reply: MoveReply | null | undefined;
    try {
      reply = await send(parts[n]!);
    } catch (failure) {
      if (n === 0) throw failure;
      run.unsent = parts.slice(n).flat();
      run.error = failure;
      return run;
    }
    const { moved, skipped } = readMoved(reply);
    run.moved.push(...moved);
    run.skipped.push(...skipped);
  }
  return run;
}

export type MoveToast =
  | { kind: 'unsent'; moved: number; total: number }
  | { kind: 'done'; count: number }
  | { kind: 'skipped'; moved: number; total: number };

/** The toast after a move of `total` recordings. */
export function moveToast(run: MoveRun, total: number): MoveToast {
  if (run.unsent.length > 0) return { kind: 'unsent', moved: run.moved.length, total };
  if (run.skipped.length === 0) return { kind: 'done', count: run.moved.length };
  return { kind: 'skipped', moved: run.moved.length, total };
}

/** The properties of "conferences_moved". */
export function movedEvent(run: MoveRun, folderGuid: string | null): { count: number; to_root: boolean; partial: boolean } {
  return { count: run.moved.length + run.skipped.length, to_root: folderGuid === null, partial: run.unsent.length > 0 };
}

// ---- Dragging ----

export function canMove(i: ListItem): boolean {
  return itemGuid(i) !== null && i.policy?.move_to_folder !== false;
}

/**
 * What a drag from the row of `guid` carries: the whole selection when that row is selected,
 * else the row alone; only recordings that may be moved.
 */
export function dragItems(guid: string, selected: readonly string[], items: readonly ListItem[]): DraggedItem[] {
  const byGuid = new Map<string, ListItem>();
  for (const i of items) {
    const g = itemGuid(i);
    if (g !== null && !byGuid.has(g)) byGuid.set(g, i);
  }
  const guids = selected.includes(guid) ? selected : [guid];
  return guids.flatMap((g) => {
    const item = byGuid.get(g);
    return item && canMove(item) ? [{ guid: g, folderGuid: itemFolder(item) }] : [];
  });
}

export function passedThreshold(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.hypot(to.x - from.x, to.y - from.y) >= DRAG_THRESHOLD_PX;
}

export interface DropBox {
  /** The folder's guid, "" for "Все записи". */
  folder: string;
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));

/**
 * The drop target under (x, y): the first box that, widened by `DROP_SLACK_PX` above and below,
 * holds the point and whose element is the topmost one there (`isTopmost` asked with the point
 * clamped 1 px inside the box). Empty boxes (hidden elements) never count.
 */
export function dropTargetAt(
  x: number,
  y: number,
  boxes: readonly DropBox[],
  isTopmost: (index: number, x: number, y: number) => boolean,
): string | null {
  for (let n = 0; n < boxes.length; n++) {
    const b = boxes[n]!;
    if (!(b.right > b.left && b.bottom > b.top)) continue;
    if (x < b.left || x > b.right || y < b.top - DROP_SLACK_PX || y > b.bottom + DROP_SLACK_PX) continue;
    if (isTopmost(n, clamp(x, b.left + 1, b.right - 1), clamp(y, b.top + 1, b.bottom - 1))) return b.folder;
  }
  return null;
}

// ---- The header ----

export interface FolderPlace {
  folder: Folder;
  /** The top-level folder a subfolder hangs under; null for a top-level folder. */
  parent: Folder | null;
  /** Its subfolders, by name. */
  children: Folder[];
}

/** Where folder `guid` sits in the two-level tree; null when it is not in the list. */
export function folderPlace(folders: readonly Folder[], guid: string): FolderPlace | null {
  for (const node of buildFolderTree(folders)) {
    if (node.folder.guid === guid) return { folder: node.folder, parent: null, children: node.children };
    const child = node.children.find((c) => c.guid === guid);
    if (child) return { folder: child, parent: node.folder, children: [] };
  }
  return null;
}

/** The header's path: the workspace's name and, for a subfolder, its parent's name. */
export function headerPath(workspace: string | null, place: FolderPlace | null): string {
  return [workspace ?? '', place?.parent?.name ?? ''].filter((s) => s !== '').join(' / ');
}

/** How many chips fit in `width` px: 6 from 1100, 5 from 900, 4 from 700, 3 from 520, else 2. */
export function chipsThatFit(width: number): number {
  if (width >= 1100) return 6;
  if (width >= 900) return 5;
  if (width >= 700) return 4;
  if (width >= 520) return 3;
  return 2;
}

/** How many of `total` chips show while folded: all of them when only one more would hide. */
export function chipsShown(width: number, total: number): number {
  const fit = chipsThatFit(width);
  return total <= fit + 1 ? total : fit;
}

/** The picker's folders in tree order (subfolders after their parent), filtered by name. */
export function pickerFolders(folders: readonly Folder[], filter: string): Array<{ folder: Folder; nested: boolean }> {
  const needle = filter.trim().toLocaleLowerCase();
  const hit = (f: Folder) => needle === '' || f.name.toLocaleLowerCase().includes(needle);
  return buildFolderTree(folders).flatMap((node) => [
    ...(hit(node.folder) ? [{ folder: node.folder, nested: false }] : []),
    ...node.children.filter(hit).map((folder) => ({ folder, nested: true })),
  ]);
}

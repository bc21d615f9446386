// The sidebar's pure rules: names typed into its dialogs, a folder's subtree and upload share,
// the scope that a changed folder list leaves, and the arguments of the folder commands.
import type { Folder, FolderNode } from '../app/workspaces';
import type { Draft, UploadProgress } from '../drafts/rules';
import type { ListScope } from '../stores/workspace';

export const WORKSPACE_NAME_MAX = 64;
export const FOLDER_NAME_MAX = 128;
export const FOLDER_DESCRIPTION_MAX = 512;
/** How long a closed folder must be hovered during a drag before it opens. */
export const DRAG_OPEN_MS = 600;

/** A typed name as it is sent: trimmed, each run of white space one space. */
export function collapseName(raw: string): string {
  return raw.trim().replace(/\s+/g, ' ');
}

/** The workspace type's label key, or null for a type the page does not name. */
export function workspaceTypeKey(type: string | undefined): string | null {
  return type === 'personal' || type === 'team' || type === 'business' || type === 'enterprise' ? type : null;
}

/** The owner line of an invitation: "name · e-mail", or whichever of the two is known. */
export function ownerLine(owner: { full_name?: string | null; email?: string | null } | null | undefined, both: (name: string, email: string) => string): string {
  const name = (owner?.full_name ?? '').trim();
  const email = (owner?.email ?? '').trim();
  if (name && email) return both(name, email);
  return name || email;
}

/**
 * The folders below `guid` at any depth, walking each folder's parents (a parent loop ends the
 * walk, it never makes a folder its own descendant).
 */
export function descendants(folders: readonly Folder[], guid: string): Folder[] {
  const byGuid = new Map(folders.map((f) => [f.guid, f]));
  return folders.filter((f) => {
    if (f.guid === guid) return false;
    const seen = new Set<string>([f.guid]);
    for (let parent = f.parent_guid; parent; parent = byGuid.get(parent)?.parent_guid) {
      if (parent === guid) return true;
      if (seen.has(parent)) return false;
      seen.add(parent);
    }
    return false;
  });
}

/** What deleting a folder takes with it: its own and its subfolders' recordings, its subfolders. */
export function deleteSummary(folders: readonly Folder[], folder: Folder): { recordings: number; subfolders: number } {
  const below = descendants(folders, folder.guid);
  const count = (f: Folder) => (typeof f.transcripts_count === 'number' && f.transcripts_count > 0 ? f.transcripts_count : 0);
  return { recordings: below.reduce((sum, f) => sum + count(f), count(folder)), subfolders: below.length };
}

/** The folder a scope shows (a folder or a search inside one), or null. */
export function scopeFolder(scope: ListScope): string | null {
  if (scope.kind === 'folder') return scope.folderGuid;
  if (scope.kind === 'search') return scope.folderGuid;
  return null;
}

/** True when the scope shows a folder that the fetched list no longer holds. */
export function scopeLost(scope: ListScope, folders: readonly Folder[]): boolean {
  const guid = scopeFolder(scope);
  return guid !== null && !folders.some((f) => f.guid === guid);
}

/** True when the scope shows `folder` or one of its subfolders. */
export function scopeWithin(scope: ListScope, folders: readonly Folder[], folder: string): boolean {
  const guid = scopeFolder(scope);
  return guid !== null && (guid === folder || descendants(folders, folder).some((f) => f.guid === guid));
}

/**
 * The upload share of the drafts uploading into a workspace's folder, 0 to 100 (never 100 while
 * one still uploads): the chunks done over the chunks of them all; a draft without progress
 * counts as one chunk to do. Null when none uploads there.
 */
export function folderUploadPercent(
  drafts: readonly Draft[],
  progress: Readonly<Record<string, UploadProgress>>,
  orgGuid: string | null,
  folderGuid: string,
): number | null {
  let done = 0;
  let total = 0;
  for (const d of drafts) {
    if (d.status !== 'uploading' || d.target_org_guid !== orgGuid || d.target_folder_guid !== folderGuid) continue;
    const p = progress[d.id];
    if (p && p.total_chunks > 0) {
      total += p.total_chunks;
      done += Math.min(p.total_chunks, Math.max(0, p.chunks_uploaded));
    } else {
      total += 1;
    }
  }
  if (total === 0) return null;
  return Math.min(99, Math.floor((done / total) * 100));
}

/** Drafts not yet sent for processing ("Локальное"'s mark). */
export function unsentCount(drafts: readonly Draft[]): number {
  return drafts.filter((d) => d.status === 'recorded').length;
}

export interface ParentChoices {
  /** The top-level folders a folder may go into: never the folder itself. */
  options: Folder[];
  /** A folder with subfolders stays where it is (two levels at most). */
  locked: boolean;
}

/** The choices of "Внутри папки" for a new folder (`editing` null) or an existing one. */
export function parentChoices(tree: readonly FolderNode[], folders: readonly Folder[], editing: Folder | null): ParentChoices {
  const options = tree.map((n) => n.folder).filter((f) => f.guid !== editing?.guid);
  const locked = editing !== null && (descendants(folders, editing.guid).length > 0 || (editing.subfolders_count ?? 0) > 0);
  return { options, locked };
}

export interface FolderForm {
  name: string;
  description: string;
  icon: string | null;
  /** The chosen parent's guid, "" for the top level. */
  parent: string;
}

export function createFolderArgs(orgGuid: string, form: FolderForm) {
  const description = form.description.trim();
  return {
    orgGuid,
    name: form.name.trim(),
    description: description === '' ? null : description,
    icon: form.icon,
    parentGuid: form.parent === '' ? null : form.parent,
  };
}

/**
 * The parent the dialog starts with: the folder's parent when it is one of the choices, else the
 * top level (a parent that is gone or deeper is not offered).
 */
export function initialParent(choices: ParentChoices, folder: Folder | null, preset: string | null = null): string {
  const wanted = folder ? (folder.parent_guid ?? '') : (preset ?? '');
  return choices.options.some((f) => f.guid === wanted) ? wanted : '';
}

/**
 * The change of a folder: name, description and icon always; the parent only when the user
 * changed it from the one the dialog started with.
 */
export function updateFolderArgs(orgGuid: string, folder: Folder, form: FolderForm, startParent: string) {
  const description = form.description.trim();
  const moveParent = form.parent !== startParent;
  return {
    orgGuid,
    folderGuid: folder.guid,
    name: form.name.trim(),
    description: description === '' ? null : description,
    setDescription: true,
    icon: form.icon,
    setIcon: true,
    parentGuid: moveParent && form.parent !== '' ? form.parent : null,
    moveParent,
  };
}

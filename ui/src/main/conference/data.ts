// The recording view's cached reads (each keyed by the recording id), the recording's item in the
// loaded lists, and the count of transcript changes still being saved (exports wait for them).
import type { QueryClient } from '@tanstack/react-query';
import { type CommandError, command } from '../../shared/command';
import { findListedItem } from '../app/recordings';
import type { ListItemLike } from './rules';
import { ACCESS_EXPIRED, isNotFound } from './rules';

export interface PublicLink {
  token?: string;
  url: string;
  created_at: string;
}

export interface ReportItem {
  guid: string;
  status: string;
  report_template_name: string;
  is_draft_test?: boolean;
}

export interface ReportsInfo {
  report_status?: string;
  reports?: ReportItem[];
}

export interface Conference {
  id?: string;
  guid: string;
  user_id?: number;
  topic?: string | null;
  duration?: number;
  create_datetime?: string;
  is_processed?: boolean;
  share_mode?: string;
  language?: string | null;
  speakers_count?: number | null;
  reports?: ReportsInfo | null;
  policy?: { share?: boolean | null } | null;
  public_link?: PublicLink | null;
  access_until?: string | null;
  is_access_locked?: boolean;
  access_channel?: string | null;
}

export interface ListItem extends ListItemLike {
  id?: number;
  topic?: string | null;
  draft_id?: string | null;
  folder?: { guid: string; name?: string } | null;
  policy?: { delete_conference?: boolean | null } | null;
  access_until?: string | null;
  access_channel?: string | null;
  conference?: { guid?: string; topic?: string | null; duration?: number; has_public_link?: boolean | null } | null;
}

export interface LocalRecording {
  draft_id: string;
  file_path?: string;
}

export interface Snapshot {
  guid: string;
  created_at: string;
  trigger_type: string;
  user_id?: number | null;
  user?: { email?: string | null } | null;
}

/** Errors after which asking again gives the same answer. */
function settled(error: unknown): boolean {
  const e = error as CommandError | null;
  return !!e && (e.code === ACCESS_EXPIRED || isNotFound(e));
}

const retryOnce = (count: number, error: unknown) => count < 1 && !settled(error);

export const conferenceQuery = (id: string) => ({
  queryKey: ['conference', id] as const,
  queryFn: () => command('conference_get', { id }),
  retry: retryOnce,
});

export const speechesQuery = (id: string) => ({
  queryKey: ['speeches', id] as const,
  queryFn: async () => {
    const list = await command('conference_speeches', { id });
    return Array.isArray(list) ? list : [];
  },
  retry: retryOnce,
});

export const speakersQuery = (id: string) => ({
  queryKey: ['speakers', id] as const,
  queryFn: async () => {
    const list = await command('conference_speakers', { id });
    return Array.isArray(list) ? list : [];
  },
  retry: retryOnce,
});

export const reportsQuery = (id: string) => ({
  queryKey: ['reports', id] as const,
  queryFn: () => command('reports_list', { confId: id }),
});

export const audioUrlQuery = (id: string) => ({
  queryKey: ['audio-url', id] as const,
  queryFn: () => (command('conference_audio_url', { id }) as Promise<string>),
});

export const localRecordingQuery = (id: string) => ({
  queryKey: ['local-recording', id] as const,
  queryFn: () => (command('conference_local_recording', { conferenceId: id }) as Promise<LocalRecording | null>),
});

export const snapshotsQuery = (id: string) => ({
  queryKey: ['snapshots', id] as const,
  queryFn: () => command('snapshot_list', { confId: id }),
});

/** The recording's item in any loaded list page, by the recording's guid. */
export function findListItem(client: QueryClient, guid: string): ListItem | null {
  return findListedItem(client, guid) as ListItem | null;
}

// ---- Pending transcript changes ----

let pending = 0;
const idleWaiters = new Set<() => void>();

function settle(): void {
  if (pending > 0) return;
  for (const done of [...idleWaiters]) done();
  idleWaiters.clear();
}

/** Marks a change as pending until `release` is called (once). */
export function holdEdit(): () => void {
  pending += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    pending -= 1;
    settle();
  };
}

/** Runs a transcript change, counted as pending while it runs. */
export async function trackEdit<T>(work: () => Promise<T>): Promise<T> {
  const release = holdEdit();
  try {
    return await work();
  } finally {
    release();
  }
}

export function pendingEdits(): number {
  return pending;
}

export const EDIT_WAIT_MS = 10_000;

/** Resolves once no change is pending, or after `limitMs`, whichever comes first. */
export function waitForEdits(limitMs = EDIT_WAIT_MS): Promise<void> {
  if (pending === 0) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      idleWaiters.delete(done);
      resolve();
    };
    const timer = setTimeout(done, limitMs);
    idleWaiters.add(done);
  });
}

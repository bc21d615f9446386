// Keeping the drafts copy current and the operations on drafts: the reads, the core's events, the
// 30 s tick (stalled uploads, network retries), the settle sequence and the linking of drafts to
// the recordings the service made of them.
import { command, normalizeError } from '../../shared/command';
import { track } from '../app/analytics';
import { withBusy } from '../app/busy';
import { queryClient } from '../app/queryClient';
import { toastError } from '../app/toasts';
import {
  type Draft,
  type LinkArgs,
  type RecordingItem,
  type RetryMark,
  type StallState,
  type UploadProgress,
  networkTick,
  orderProcessedProps,
  planLinks,
  readDrafts,
  retryMode,
  settleDelayMs,
  settleGoesOn,
  settleKey,
  stallTick,
  uploadFailedProps,
} from './rules';
import { useDrafts } from './store';

const warn = (what: string) => (failure: unknown) =>
  console.warn(`[drafts] ${what} failed: ${normalizeError(failure).message}`);

// Not stored: the stall clocks, the drafts reported as stalled and the network retry marks.
let stall: StallState = { lastProgressAt: {}, reported: [] };
let marks: Record<string, RetryMark> = {};
let generation = 0;

/** Forgets the page-side bookkeeping (a user change). */
export function resetDraftsCopy(): void {
  stall = { lastProgressAt: {}, reported: [] };
  marks = {};
  generation += 1;
  useDrafts.getState().reset();
}

const invalidate = (...keys: string[]) => {
  for (const key of keys) void queryClient.invalidateQueries({ queryKey: [key] });
};

function apply(raw: unknown, asked: number): Draft[] {
  const drafts = readDrafts(raw);
  // A slower, older read must not overwrite a newer one.
  if (asked === generation) useDrafts.getState().setDrafts(drafts);
  invalidate('drafts');
  return drafts;
}

/** Reads `drafts_list` into the copy. Failures are only logged: the copy stays as it was. */
export async function reread(): Promise<void> {
  const asked = ++generation;
  try {
    apply(await command('drafts_list'), asked);
  } catch (failure) {
    warn('drafts_list')(failure);
    if (asked === generation) useDrafts.getState().markLoaded();
  }
}

/** The first read: the stale check gives the list; when it fails, the plain list is read. */
export async function loadAtStart(): Promise<void> {
  const asked = ++generation;
  try {
    const raw = await command('drafts_check_stale');
    if (!Array.isArray(raw)) throw new Error('drafts_check_stale: the reply is not a list');
    apply(raw, asked);
  } catch (failure) {
    warn('drafts_check_stale')(failure);
    await reread();
  }
}

const draftOf = (id: string) => useDrafts.getState().drafts.find((d) => d.id === id);

export interface Target {
  orgGuid: string | null;
  folderGuid: string | null;
}

/** Sends a draft again (to `target`, or where it was going). Failures reject. */
export async function retryDraft(id: string, target: Target | null): Promise<void> {
  const draft = draftOf(id);
  const mode = retryMode(draft);
  track('upload_resumed', { mode });
  track('draft_retried', { mode, error_code: draft?.error_code ?? null });
  useDrafts.getState().clearProgress(id);
  try {
    await command('drafts_retry_upload', {
      id,
      targetOrgGuid: target?.orgGuid ?? null,
      targetFolderGuid: target?.folderGuid ?? null,
    });
  } finally {
    void reread();
  }
}

/** Deletes a draft from this computer; `forced` also takes a draft that has a recording. */
export async function deleteDraft(id: string, forced: boolean): Promise<void> {
  const draft = draftOf(id);
  track('draft_deleted', { status: draft?.status ?? null, forced });
  await command(forced ? 'drafts_force_delete' : 'drafts_delete', { id });
  useDrafts.getState().forget(id);
}

/** The operations with the error toast on failure, as the screens use them. */
export const withToast =
  <A extends unknown[]>(work: (...args: A) => Promise<void>) =>
  async (...args: A): Promise<boolean> => {
    try {
      await work(...args);
      return true;
    } catch (failure) {
      toastError(failure);
      return false;
    }
  };

// ---- Events ----

export function onUploadProgress(p: UploadProgress | null | undefined, now = Date.now()): void {
  if (!p || typeof p.draft_id !== 'string') return;
  const known = draftOf(p.draft_id);
  useDrafts.getState().setProgress({
    draft_id: p.draft_id,
    chunks_uploaded: Number(p.chunks_uploaded) || 0,
    total_chunks: Number(p.total_chunks) || 0,
  });
  stall.lastProgressAt[p.draft_id] = now;
  if (!known) void reread();
}

export interface ProcessingStatus {
  draft_id?: string;
  status?: string;
  order_code?: string | null;
  error_code?: string | null;
}

export function onProcessingStatus(p: ProcessingStatus | null | undefined): void {
  const id = p?.draft_id;
  if (typeof id === 'string') {
    const draft = draftOf(id);
    const progress = useDrafts.getState().progress[id];
    if (p?.status === 'processing') {
      useDrafts.getState().clearProgress(id);
      invalidate('conferences', 'organizations');
      track('order_processed', orderProcessedProps(draft, p.order_code));
    } else if (p?.status === 'failed') {
      delete stall.lastProgressAt[id];
      invalidate('conferences');
      useDrafts.getState().clearProgress(id);
      track('upload_failed', uploadFailedProps(p.error_code, progress));
    }
  }
  void reread();
}

// ---- The 30 s tick ----

let ticking = false;

/** Stalled uploads are failed once; drafts failed for the network are retried on their back-off. */
export async function tick(now = Date.now()): Promise<void> {
  // A slow core must not let two ticks report or retry the same drafts.
  if (ticking) return;
  ticking = true;
  try {
    await tickOnce(now);
  } finally {
    ticking = false;
  }
}

async function tickOnce(now: number): Promise<void> {
  const drafts = useDrafts.getState().drafts;
  const stalled = stallTick(stall, drafts, now);
  stall = stalled.state;
  const network = networkTick(marks, drafts, now);
  marks = network.marks;
  for (const id of stalled.stalled) {
    await command('drafts_fail_stalled_upload', { id }).catch(warn('drafts_fail_stalled_upload'));
  }
  if (stalled.stalled.length > 0) await reread();
  for (const id of network.retry) await retryDraft(id, null).catch(warn('drafts_retry_upload'));
}

/** The network is back: every draft failed for the network is retried at once. */
export async function networkBack(now = Date.now()): Promise<void> {
  const network = networkTick(marks, useDrafts.getState().drafts, now, true);
  marks = network.marks;
  for (const id of network.retry) await retryDraft(id, null).catch(warn('drafts_retry_upload'));
}

// ---- Settling processing ----

export interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Calls `drafts_resolve_processing` one call at a time with the growing wait, while the set of
 * drafts to settle is not empty and the call limit allows. `restart` begins a new sequence (the
 * set changed); `stop` ends it.
 */
export class SettleSequence {
  private handle: unknown = null;
  private run = 0;
  private calls = 0;

  constructor(
    private readonly drafts: () => readonly Draft[],
    private readonly resolve: () => Promise<number>,
    private readonly settled: () => void,
    private readonly timers: Timers = realTimers,
  ) {}

  restart(): void {
    this.stop();
    if (settleKey(this.drafts()) === '') return;
    this.calls = 0;
    this.schedule(this.run);
  }

  stop(): void {
    this.run += 1;
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
  }

  private schedule(run: number): void {
    if (!settleGoesOn(this.calls, this.drafts())) return;
    this.handle = this.timers.set(() => void this.call(run), settleDelayMs(this.calls + 1));
  }

  private async call(run: number): Promise<void> {
    this.handle = null;
    if (run !== this.run) return;
    this.calls += 1;
    let count = 0;
    try {
      count = await this.resolve();
    } catch (failure) {
      warn('drafts_resolve_processing')(failure);
    }
    if (run !== this.run) return;
    if (count > 0) this.settled();
    this.schedule(run);
  }
}

export function newSettleSequence(): SettleSequence {
  return new SettleSequence(
    () => useDrafts.getState().drafts,
    async () => Number(await (command('drafts_resolve_processing') as Promise<number>)) || 0,
    () => {
      void reread();
      invalidate('conferences', 'folders', 'organization');
    },
  );
}

// ---- Linking drafts to the recordings list ----

let linking = false;

/** Links processing drafts to a loaded recordings list of a workspace. */
export async function linkDrafts(items: readonly RecordingItem[]): Promise<void> {
  const drafts = useDrafts.getState().drafts;
  if (linking || !drafts.some((d) => d.status === 'processing')) return;
  const { links, failed } = planLinks(drafts, items);
  if (links.length === 0) return;
  linking = true;
  try {
    await withBusy('draft_sync', async () => {
      let linked = 0;
      for (const link of links) {
        try {
          await command('drafts_link_conference', { ...link } satisfies LinkArgs);
          linked += 1;
        } catch (failure) {
          warn('drafts_link_conference')(failure);
          continue;
        }
        if (failed.includes(link)) {
          track('order_processing_failed', {
            reason: link.decliningReasonCode ?? 'unknown',
            order_code: draftOf(link.draftId)?.order_code ?? null,
          });
        }
      }
      useDrafts.getState().markShown(links.map((l) => l.draftId));
      if (linked > 0) {
        await reread();
        invalidate('conferences', 'folders', 'organization');
      }
    });
  } finally {
    linking = false;
  }
}

// The update offer's check and install: the core's version policy makes the offer; the shell's
// updater downloads, verifies and installs it, while the core is told when the download starts and
// when the update work ends so that it can keep recordings and quitting away meanwhile.
import { toast } from 'sonner';
import { invoke, listen } from '../../shared/bridge';
import { command, normalizeError } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { track } from '../app/analytics';
import { frontendLog } from '../app/log';
import { importBusy } from '../import/store';
import { useRecording } from '../stores/recording';
import {
  type UpdateErrorKind,
  type VersionPolicy,
  classifyUpdateError,
  offerFromPolicy,
  recordingActive,
  useUpdate,
} from '../stores/update';

export const CHECK_INTERVAL_MS = 15 * 60 * 1000;
export const REQUIRED_FREE_BYTES = 629_145_600;
export const UPDATER_CHECK_TIMEOUT_MS = 30_000;
export const DOWNLOAD_TIMEOUT_MS = 300_000;
export const UPDATER_PROGRESS_EVENT = 'updater://download-progress';

const ut = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'update', ...options });

/** The text of an error kind: the card's short one or the modal's detailed one. */
export function updateErrorText(kind: UpdateErrorKind | null, detailed: boolean): string {
  switch (kind) {
    case 'disk':
      return ut(detailed ? 'error.disk_detailed' : 'error.disk');
    case 'timeout':
    case 'network':
    case 'signature':
    case 'install':
    case 'not_ready':
      return ut(`error.${kind}`);
    default:
      return ut('error.unknown');
  }
}

/** Asks the core for the version policy and turns the answer into an offer in the update store. */
export async function checkForUpdate(): Promise<void> {
  let policy: VersionPolicy | null;
  try {
    policy = await (command('update_check_policy') as Promise<VersionPolicy | null>);
  } catch (failure) {
    console.warn(`[update] check failed: ${normalizeError(failure).message}`);
    return;
  }
  useUpdate.getState().takeOffer(offerFromPolicy(policy));
}

/** "Later" on the card: the version is put off until a newer one comes. */
export function deferUpdate(): void {
  const { latestVersion, mandatory } = useUpdate.getState();
  useUpdate.getState().dismiss();
  track('update_deferred', { to_version: latestVersion ?? 'unknown', mandatory });
}

interface UpdaterOffer {
  rid: number;
  version: string;
}

interface ProgressMessage {
  rid?: number;
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number | null; chunkLength?: number };
}

let installing = false;

function failureMessage(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  return normalizeError(failure).message ?? '';
}

function failureCode(failure: unknown): string | undefined {
  return typeof failure === 'object' && failure !== null ? ((failure as { code?: unknown }).code as string | undefined) : undefined;
}

/** The text of a postponed install by what holds it (the core's "busy" parameter). */
export function postponedKey(failure: unknown): 'postponed_recording' | 'postponed_upload' | 'postponed_import' {
  const params = typeof failure === 'object' && failure !== null ? (failure as { params?: unknown }).params : undefined;
  const busy = typeof params === 'object' && params !== null ? (params as { busy?: unknown }).busy : undefined;
  if (busy === 'draft_upload' || busy === 'order_submit') return 'postponed_upload';
  if (busy === 'file_import') return 'postponed_import';
  return 'postponed_recording';
}

/** The shell's download, with its progress events turned into a whole percent. */
async function download(rid: number): Promise<void> {
  let total: number | null = null;
  let received = 0;
  const stop = await listen<ProgressMessage>(UPDATER_PROGRESS_EVENT, ({ payload }) => {
    if (!payload || (payload.rid !== undefined && payload.rid !== rid)) return;
    if (payload.event === 'Started') {
      total = payload.data?.contentLength ?? null;
      received = 0;
    } else if (payload.event === 'Progress') {
      received += payload.data?.chunkLength ?? 0;
    }
    const progress =
      payload.event === 'Finished' ? 100 : total ? Math.min(100, Math.round((received / total) * 100)) : 0;
    useUpdate.getState().patch({ progress });
  }).catch(() => null);
  try {
    await invoke('plugin:updater|download', { rid, timeout: DOWNLOAD_TIMEOUT_MS });
  } finally {
    if (stop) await stop().catch(() => {});
  }
  useUpdate.getState().patch({ progress: 100 });
}

/** Downloads, verifies and installs the offered update, refusing while work would be lost. */
export async function installUpdate(): Promise<void> {
  if (recordingActive(useRecording.getState().status)) {
    toast.warning(ut('refused.recording'));
    return;
  }
  if (importBusy()) {
    toast.warning(ut('refused.upload'));
    return;
  }
  if (useUpdate.getState().deferredDraftId) {
    toast.warning(ut('refused.draft'));
    return;
  }
  if (installing) return;

  const store = useUpdate.getState();
  const mandatory = store.mandatory;
  const version = store.latestVersion;
  // Taken before the first await, so that a second click cannot slip in.
  installing = true;
  try {
    const free = await (command('update_available_disk_bytes') as Promise<number>);
    if (typeof free === 'number' && free < REQUIRED_FREE_BYTES) {
      store.patch({ phase: 'error', errorKind: 'disk', error: updateErrorText('disk', true) });
      track('update_failed', { stage: 'disk', code: 'disk' });
      installing = false;
      return;
    }
  } catch (failure) {
    console.warn(`[update] free space unknown: ${normalizeError(failure).message}`);
  }

  try {
    await command('update_set_downloading', { downloading: true }).catch(() => {});
    store.patch({ phase: 'downloading', progress: 0, error: null, errorKind: null });
    track('update_started', { to_version: version ?? 'unknown', mandatory });
    try {
      const offer = await invoke<UpdaterOffer | null>('plugin:updater|check', { timeout: UPDATER_CHECK_TIMEOUT_MS });
      if (!offer) {
        if (mandatory) {
          track('update_failed', { stage: 'download', code: 'none' });
          store.patch({ phase: 'error', errorKind: 'not_ready', error: updateErrorText('not_ready', true) });
        } else {
          store.patch({ phase: 'idle', progress: 0 });
        }
        return;
      }
      await download(offer.rid);
      await command('update_begin_install');
      store.patch({ phase: 'installing' });
      await invoke('plugin:updater|install', { rid: offer.rid });
      store.patch({ phase: 'installed', progress: 100 });
      toast.success(ut('installed_toast'));
      await command('app_relaunch').catch((failure) =>
        console.warn(`[update] relaunch failed: ${normalizeError(failure).message}`),
      );
    } catch (failure) {
      if (failureCode(failure) === 'update.recording_active') {
        track('update_failed', { stage: 'install', code: 'recording' });
        toast.warning(ut(postponedKey(failure)));
        store.patch({ phase: 'available', progress: 0 });
        return;
      }
      const message = failureMessage(failure);
      const kind = classifyUpdateError(message);
      const stage = useUpdate.getState().phase === 'installing' ? 'install' : 'download';
      frontendLog('warn', `[update] failed (${kind}): ${message}`);
      track('update_failed', { stage, code: kind });
      store.patch({ phase: 'error', error: message, errorKind: kind });
    }
  } finally {
    await command('update_set_in_progress', { updating: false }).catch(() => {});
    installing = false;
  }
}

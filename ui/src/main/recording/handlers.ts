// The core's recording events while the main layout shows: they keep the recording store up to
// date, finish captures that ended, and tell the user what happened.
import { useEffect } from 'react';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { showAndFocusWindow } from '../../shared/plugins';
import { usePageVisible } from '../../shared/visibility';
import { track, trackWithFirst } from '../app/analytics';
import { listenersReady, useCoreEvent } from '../app/events';
import { useRecording } from '../stores/recording';
import { useView } from '../stores/view';
import {
  type OverlayState,
  asStatus,
  finishRecording,
  instantStart,
  openBillingSubscription,
  openCooldown,
  setCooldownRemaining,
  stopRecording,
} from './controller';
import { showLevels } from './levels';

const rt = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'recording', ...options });

export const FAILURE_TOAST_MS = 20_000;
export const COOLDOWN_TOAST_MS = 10_000;

const LIMIT_OF_REASON: Record<string, string> = {
  file_size_limit: 'size',
  duration_limit: 'duration',
  disk_space: 'disk',
  system_sleep: 'sleep',
  plan_limit: 'plan',
};

interface StoppedPayload {
  id?: string | null;
  reason?: string;
  error?: string | null;
  draft_id?: string | null;
}

function onStopped(p: StoppedPayload | null): void {
  setByEvent('status');
  const reason = p?.reason ?? '';
  const rec = useRecording.getState();
  if (reason === 'processing_failed') {
    track('recording_failed', { code: p?.error || 'processing_failed', stage: 'encode' });
    if (rec.recordingId === null || rec.recordingId === p?.id) rec.reset();
    const text = p?.draft_id
      ? rt('stopped.processing_failed_draft')
      : p?.error === 'recording.finalize_failed'
        ? rt('stopped.processing_failed_finalize')
        : rt('stopped.processing_failed');
    toast.error(text, { duration: FAILURE_TOAST_MS });
    if (p?.draft_id) useView.getState().selectDraft(p.draft_id);
    void showAndFocusWindow();
    return;
  }
  if (reason === 'write_failed') {
    track('recording_failed', { code: 'write_failed', stage: 'encode' });
    void finishRecording({ submit: false, text: rt('stopped.write_failed'), level: 'warning' });
    return;
  }
  const limit = LIMIT_OF_REASON[reason];
  if (limit) {
    track('recording_limit_hit', { limit });
    const warn = reason === 'file_size_limit' || reason === 'duration_limit';
    void finishRecording({ submit: true, text: rt(`stopped.${reason}`), level: warn ? 'warning' : 'success' });
    return;
  }
  // A stop the user asked for: the page's own stop decides; otherwise the recording is over.
  if (reason === 'user' && rec.status !== 'stopping') rec.reset();
}

/** What the takeover fills from the fetched state, unless an event set it since the ask. */
type TakeoverField = 'mic' | 'micBlocked' | 'progress' | 'target' | 'status' | 'lostMic' | 'lostSystem';

// One set per takeover in flight: the fields that events have set since it asked.
const takeovers = new Set<Set<TakeoverField>>();

function setByEvent(...fields: TakeoverField[]): void {
  for (const set of takeovers) for (const field of fields) set.add(field);
}

/**
 * Takes over a recording that runs (or ended) while the page was not looking. An event that comes
 * before the answer is newer on the fields it carries and only on those: the answer still brings
 * the blocking, the time, the lost devices and the target the page returns to.
 */
async function adoptOverlayState(): Promise<void> {
  await listenersReady();
  const before = useRecording.getState();
  const idle = before.recordingId === null && before.status === 'idle';
  const setSinceAsk = new Set<TakeoverField>();
  takeovers.add(setSinceAsk);
  let state: OverlayState | null;
  try {
    state = await (command('recording_get_overlay_state') as Promise<OverlayState | null>);
  } catch {
    return;
  } finally {
    takeovers.delete(setSinceAsk);
  }
  const rec = useRecording.getState();
  if (!state?.recording_id || !idle) return;
  const fill = (field: TakeoverField) => !setSinceAsk.has(field);
  // After a status event the store must still hold this recording running: one that events
  // already ended (and the store let go) is not taken back.
  const live = rec.recordingId === state.recording_id && (rec.status === 'recording' || rec.status === 'paused');
  if (fill('status') ? rec.recordingId !== null || rec.status !== 'idle' : !live) return;
  const patch: Parameters<typeof rec.patch>[0] = { recordingId: state.recording_id };
  if (fill('mic')) {
    patch.micMuted = state.mic_muted === true;
    patch.micAvailable = state.mic_available !== false;
  }
  if (fill('micBlocked')) patch.micBlocked = typeof state.mic_blocked === 'string' ? state.mic_blocked : null;
  if (fill('progress')) {
    patch.durationMs = Number(state.elapsed_ms) || 0;
    patch.sizeBytes = Number(state.file_size_bytes) || 0;
    patch.lastProgressAt = Date.now();
  }
  if (fill('target')) patch.target = { orgGuid: state.target_org_guid ?? null, folderGuid: state.target_folder_guid ?? null };
  patch.lostDevices = {
    mic: fill('lostMic') ? state.mic_lost === true : rec.lostDevices.mic,
    system: fill('lostSystem') ? state.system_lost === true : rec.lostDevices.system,
  };
  rec.patch(patch);
  // A status an event brought has already been acted on (a stop finished by its handler).
  if (!fill('status')) return;
  const status = asStatus(state.status);
  if (status === 'stopped') await finishRecording({ submit: true });
  else if (status) useRecording.getState().patch({ status });
}

function refreshCooldown(): Promise<void> {
  return (command('recording_cooldown_get') as Promise<{ remaining_ms?: number } | null>)
    .then((c) => setCooldownRemaining(c?.remaining_ms))
    .catch((failure) => console.warn('[recording] recording_cooldown_get failed:', failure));
}

export function useRecordingHandlers(): void {
  const visible = usePageVisible();
  useCoreEvent('tray://instant-record', () => void instantStart('tray'));
  useCoreEvent('tray://stop-recording', () => void stopRecording());

  // Nobody sees the levels of a hidden window: the shell then stops sending them here.
  useCoreEvent<{ mic?: number; system?: number }>(
    'audio-level',
    (p) => showLevels(Number(p?.mic) || 0, Number(p?.system) || 0),
    visible,
  );
  useCoreEvent<{ elapsed_ms?: number; file_size_bytes?: number }>('recording-progress', (p) => {
    setByEvent('progress');
    useRecording.getState().patch({
      durationMs: Number(p?.elapsed_ms) || 0,
      sizeBytes: Number(p?.file_size_bytes) || 0,
      lastProgressAt: Date.now(),
    });
  });
  useCoreEvent<{ source?: string | null; include_mic?: boolean; target_org_guid?: string | null; target_folder_guid?: string | null }>(
    'recording-started',
    (p) => {
      const source = p?.source || 'panel';
      const includeMic = p?.include_mic !== false;
      setByEvent('target');
      useRecording.getState().patch({
        source,
        includeMic,
        target: { orgGuid: p?.target_org_guid ?? null, folderGuid: p?.target_folder_guid ?? null },
      });
      trackWithFirst('recording_started', { system_audio: true, mic: includeMic, source });
    },
  );
  useCoreEvent<{ recording_id?: string | null; status?: string; mic_muted?: boolean; mic_available?: boolean }>(
    'recording-state-changed',
    (p) => {
      const patch: Parameters<ReturnType<typeof useRecording.getState>['patch']>[0] = {};
      if (p?.recording_id) patch.recordingId = p.recording_id;
      if (typeof p?.mic_muted === 'boolean') patch.micMuted = p.mic_muted;
      if (typeof p?.mic_available === 'boolean') patch.micAvailable = p.mic_available;
      useRecording.getState().patch(patch);
      const status = asStatus(p?.status);
      setByEvent('mic', ...(status ? (['status'] as const) : []));
      if (status === 'stopped') void finishRecording({ submit: true });
      else if (status) {
        // A recording that resumes counts its time from now.
        const resumed = status === 'recording' && useRecording.getState().status !== 'recording';
        const extra = resumed ? { lastProgressAt: Date.now() } : {};
        useRecording.getState().patch({ status, ...extra });
      }
    },
  );
  useCoreEvent<{ elapsed_ms?: number }>('recording-cancelled', (p) => {
    track('recording_cancelled', {
      duration_seconds: Math.round((Number(p?.elapsed_ms) || 0) / 1000),
      source: useRecording.getState().source,
    });
  });
  useCoreEvent<StoppedPayload>('recording-stopped', onStopped);
  useCoreEvent<{ kind?: string; remaining_minutes?: number; message?: string }>('recording-warning', (p) => {
    const kind = p?.kind ?? '';
    if (kind === 'disk_space') toast.warning(rt('warning.disk_space', { minutes: p?.remaining_minutes ?? 0 }));
    else if (kind === 'file_size' || kind === 'duration') toast.warning(rt(`warning.${kind}`));
    else if (p?.message) toast.warning(p.message);
  });
  useCoreEvent<{ kind?: string; lost?: boolean }>('recording-device-lost', (p) => {
    const kind = p?.kind === 'mic' ? 'mic' : p?.kind === 'system' ? 'system' : null;
    const lost = p?.lost === true;
    if (kind) {
      setByEvent(kind === 'mic' ? 'lostMic' : 'lostSystem');
      const devices = useRecording.getState().lostDevices;
      useRecording.getState().patch({ lostDevices: { ...devices, [kind]: lost } });
    }
    if (lost) track('recording_failed', { code: `device_lost_${p?.kind ?? ''}`, stage: 'capture' });
  });
  useCoreEvent<{ blocked?: boolean; details?: string | null }>('recording-mic-blocked', (p) => {
    const blocked = p?.blocked === true;
    setByEvent('micBlocked');
    useRecording.getState().patch({ micBlocked: blocked ? (p?.details ?? '') : null });
    if (blocked) track('recording_failed', { code: 'mic_blocked', stage: 'capture' });
  });
  useCoreEvent<{ id?: string; state?: string }>('recording-session-state', (p) => {
    const rec = useRecording.getState();
    if (!p?.state || p.id !== rec.recordingId) return;
    rec.patch({ sessionState: p.state });
    if (p.state === 'dead') toast.warning(rt('session_dead'));
  });
  useCoreEvent('billing-source-fallback', () => toast.warning(rt('billing_fallback')));
  useCoreEvent('open-billing-subscription', () => openBillingSubscription());
  useCoreEvent<{ remaining_ms?: number; started?: boolean }>('recording-cooldown-changed', (p) => {
    setCooldownRemaining(p?.remaining_ms);
    if (p?.started) {
      toast.info(rt('cooldown_started'), {
        duration: COOLDOWN_TOAST_MS,
        action: { label: rt('cooldown_subscribe'), onClick: openBillingSubscription },
      });
    }
  });
  useCoreEvent('open-recording-cooldown', () => {
    void refreshCooldown().then(() => openCooldown('call_prompt'));
  });
  // Last, so that the listeners above are on their way when it asks.
  useEffect(() => {
    void adoptOverlayState();
    void refreshCooldown();
  }, []);
}

// The recording controller: starting, pausing, resuming, stopping and cancelling the recording,
// used by the panel, the tray's requests, the welcome screen and the draft screens.
import { toast } from 'sonner';
import { type CommandError, command, normalizeError } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { hideWindow, showAndFocusWindow } from '../../shared/plugins';
import { useSettings } from '../../shared/settings';
import { track } from '../app/analytics';
import { frontendLog } from '../app/log';
import { queryClient } from '../app/queryClient';
import { toastError } from '../app/toasts';
import { useBillingGate } from '../stores/billingGate';
import { type RecordingStatus, type RecordingTarget, useRecording } from '../stores/recording';
import { useSession } from '../stores/session';
import { updateBlocksRecording, useUpdate } from '../stores/update';
import { useView } from '../stores/view';
import type { Organization } from '../stores/workspace';
import { useWorkspace } from '../stores/workspace';
import {
  type SubscriptionStateLike,
  chooseMicDevice,
  chooseSystemDevice,
  completedProps,
  defaultTopic,
  readDeviceList,
  subscriptionGate,
} from './rules';

export interface RecordingOptions {
  source: string;
  include_mic: boolean;
  system_device_id: string | null;
  mic_device_id: string | null;
}

export interface SaveOptions {
  topic: string;
  language: 'auto';
  speakers_count: number;
  denoiser: number;
}

export function saveOptions(topic: string): SaveOptions {
  return { topic, language: 'auto', speakers_count: -1, denoiser: 0 };
}

export function defaultSaveOptions(now: Date = new Date()): SaveOptions {
  return saveOptions(defaultTopic(now));
}

export interface OverlayState {
  status?: string;
  recording_id?: string | null;
  elapsed_ms?: number;
  file_size_bytes?: number;
  mic_muted?: boolean;
  mic_available?: boolean;
  mic_blocked?: string | null;
  target_org_guid?: string | null;
  target_folder_guid?: string | null;
  mic_lost?: boolean;
  system_lost?: boolean;
}

export interface PermissionAnswer {
  mic?: string;
  screen?: string;
}

/** Both permissions the recording needs; the microphone counts only when it is switched on. */
export function permissionsGranted(answer: PermissionAnswer | null | undefined, micEnabled: boolean): boolean {
  if (!answer) return false;
  return (!micEnabled || answer.mic === 'granted') && answer.screen === 'granted';
}

const rt = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'recording', ...options });

/** Stores the cooldown's end from a remaining time in milliseconds. */
export function setCooldownRemaining(remainingMs: unknown): void {
  const ms = Number(remainingMs);
  useBillingGate.getState().patch({ cooldownUntilMs: Number.isFinite(ms) && ms > 0 ? Date.now() + ms : null });
}

export function openCooldown(trigger: string): void {
  useBillingGate.getState().patch({ cooldownOpen: true, cooldownTrigger: trigger });
}

export function openBillingSubscription(): void {
  useView.getState().patch({ billingSection: 'subscription' });
  useView.getState().setView('billing');
}

// ---- Start ----

export type StartResult = 'started' | 'cooldown' | 'refused';

export async function startRecording(options: RecordingOptions): Promise<StartResult> {
  if (updateBlocksRecording(useUpdate.getState().phase)) {
    toast.warning(rt('update_blocks_start'));
    return 'refused';
  }
  const rec = useRecording.getState();
  const target: RecordingTarget = rec.pendingTarget ?? { orgGuid: useWorkspace.getState().activeOrgGuid, folderGuid: null };
  rec.patch({ target, pendingTarget: null });
  let id: string;
  try {
    id = await (command('recording_start', {
      opts: { ...options, target_org_guid: target.orgGuid, target_folder_guid: target.folderGuid },
    }) as Promise<string>);
  } catch (failure) {
    const error = normalizeError(failure);
    if (error.code === 'recording.cooldown') {
      setCooldownRemaining(error.params?.remaining_ms);
      openCooldown('modal');
      return 'cooldown';
    }
    track('recording_failed', { code: error.code, stage: 'start' });
    throw error;
  }
  const now = useRecording.getState();
  // A progress may have come before the reply: keep it.
  now.patch({
    recordingId: id,
    status: 'recording',
    source: options.source,
    includeMic: options.include_mic,
    lastProgressAt: now.lastProgressAt ?? Date.now(),
  });
  useView.getState().setView('recording');
  return 'started';
}

// ---- Pause, resume, cancel ----

// The core acts on the recording in its slot whatever id it is given; "" when the page lost it.
function recordingIdOrNone(): string {
  return useRecording.getState().recordingId ?? '';
}

export async function pauseRecording(): Promise<void> {
  await command('recording_pause', { id: recordingIdOrNone() });
  useRecording.getState().patch({ status: 'paused' });
}

export async function resumeRecording(): Promise<void> {
  await command('recording_resume', { id: recordingIdOrNone() });
  // Time runs again from here.
  useRecording.getState().patch({ status: 'recording', lastProgressAt: Date.now() });
}

export async function cancelRecording(): Promise<void> {
  try {
    await command('recording_cancel', { id: recordingIdOrNone() });
  } catch (failure) {
    if (normalizeError(failure).code !== 'recording.not_active') throw failure;
  }
  useRecording.getState().reset();
  useView.getState().setView('empty');
}

// ---- Stop ----

let stopInFlight: Promise<string | null> | null = null;

/** True while a stop of the recording runs. */
export function stopRunning(): boolean {
  return stopInFlight !== null;
}

function resetIfHolds(id: string): void {
  if (useRecording.getState().recordingId === id) useRecording.getState().reset();
}

function organizationName(guid: string): string {
  const list = queryClient.getQueryData<Organization[]>(['organizations']);
  const found = Array.isArray(list) ? list.find((o) => o.guid === guid) : undefined;
  if (found) return found.name;
  const ws = useWorkspace.getState();
  return ws.activeOrgGuid === guid && ws.activeOrgName ? ws.activeOrgName : guid;
}

function showTargetList(target: RecordingTarget | null): void {
  const ws = useWorkspace.getState();
  if (target?.orgGuid) ws.setActive(target.orgGuid, organizationName(target.orgGuid));
  useWorkspace.getState().setScope(target?.folderGuid ? { kind: 'folder', folderGuid: target.folderGuid } : { kind: 'all' });
  useView.getState().setView('list');
}

/** Whether the core still holds recording `id` after a failed stop; a failed question says yes. */
async function coreStillHolds(id: string): Promise<boolean> {
  try {
    const state = await (command('recording_get_overlay_state') as Promise<OverlayState | null>);
    return state?.recording_id === id;
  } catch (failure) {
    return normalizeError(failure).code !== 'recording.not_active';
  }
}

async function runStop(saveOpts: SaveOptions, submitWanted: boolean): Promise<string | null> {
  let id = useRecording.getState().recordingId;
  if (!id) {
    const state = await (command('recording_get_overlay_state') as Promise<OverlayState | null>).catch(() => null);
    id = state?.recording_id ?? null;
    if (!id) return null;
  }
  const submit = submitWanted && !useSession.getState().sessionExpired;
  const before = useRecording.getState();
  const { durationMs, sizeBytes, target } = before;
  before.patch({ status: 'stopping', recordingId: id });
  let draftId: string;
  try {
    draftId = await (command('recording_stop', { id, saveOpts, submit }) as Promise<string>);
  } catch (failure) {
    const error: CommandError = normalizeError(failure);
    if (error.code === 'recording.not_active') {
      resetIfHolds(id);
      return null;
    }
    track('recording_failed', { code: error.code, stage: 'stop' });
    if (await coreStillHolds(id)) useRecording.getState().patch({ status: 'stopped', recordingId: id });
    else resetIfHolds(id);
    throw error;
  }
  useUpdate.getState().patch({ deferredDraftId: draftId });
  track('recording_completed', completedProps(durationMs, sizeBytes));
  resetIfHolds(id);
  if (submit) showTargetList(target);
  else useView.getState().selectDraft(draftId);
  return draftId;
}

/**
 * The stop step: stops the recording into a draft (submitting when asked and the session holds)
 * and returns the draft's id, or null when there was nothing to stop. One stop at a time: a call
 * while one runs gets that one's result.
 */
export function confirmStop(saveOpts: SaveOptions, submit: boolean): Promise<string | null> {
  if (!stopInFlight) {
    stopInFlight = runStop(saveOpts, submit).finally(() => {
      stopInFlight = null;
    });
  }
  return stopInFlight;
}

export interface FinishOptions {
  submit: boolean;
  text?: string;
  level?: 'success' | 'warning';
}

/**
 * The finishing step, for stops the page did not ask for from the panel: the stop step with the
 * default save options; a text shows once a draft came back; a failure opens the panel when the
 * recording waits on the save screen and shows the error. A stop that already runs decides alone.
 */
export async function finishRecording({ submit, text, level = 'success' }: FinishOptions): Promise<void> {
  if (stopInFlight) return;
  try {
    const draftId = await confirmStop(defaultSaveOptions(), submit);
    if (draftId && text) {
      if (level === 'warning') toast.warning(text);
      else toast.success(text);
    }
  } catch (failure) {
    if (useRecording.getState().status === 'stopped') useView.getState().setView('recording');
    toastError(failure);
  }
}

/** The tray's stop request. */
export function stopRecording(): Promise<void> {
  return finishRecording({ submit: true });
}

// ---- Start from the tray and the welcome screen ----

function openPanel(): void {
  void showAndFocusWindow();
  useView.getState().setView('recording');
}

const KNOWN_STATUSES: ReadonlySet<string> = new Set(['idle', 'recording', 'paused', 'stopping', 'stopped']);

export function asStatus(value: unknown): RecordingStatus | null {
  return typeof value === 'string' && KNOWN_STATUSES.has(value) ? (value as RecordingStatus) : null;
}

/** Starts a recording without the panel, with the stored or chosen devices. */
export async function instantStart(source: string, target: RecordingTarget | null = null): Promise<void> {
  try {
    const ws = useWorkspace.getState();
    const state = ws.activeOrgGuid
      ? queryClient.getQueryData<SubscriptionStateLike>(['subscription', ws.activeOrgGuid])
      : undefined;
    const gate = subscriptionGate(useBillingGate.getState().system, state);
    if (gate) {
      void showAndFocusWindow();
      toast.warning(i18n.t(`gate.${gate}`, { ns: 'subscription', org: ws.activeOrgName ?? '' }));
      return;
    }
    if (target) useRecording.getState().patch({ pendingTarget: target });
    if (useRecording.getState().status !== 'idle') {
      openPanel();
      return;
    }
    const settings = useSettings.getState();
    const answer = await (command('permissions_check') as Promise<PermissionAnswer | null>).catch(() => null);
    if (!permissionsGranted(answer, settings.micEnabled)) {
      openPanel();
      return;
    }
    const devices = readDeviceList(await command('audio_list_devices'));
    const sys = chooseSystemDevice(devices.outputs, settings.sysDeviceId);
    const mic = chooseMicDevice(devices.inputs, settings.micDeviceId);
    settings.set({ sysDeviceId: sys, micDeviceId: mic });
    settings.incrementRecordingStartCount();
    const result = await startRecording({
      source,
      include_mic: settings.micEnabled,
      system_device_id: sys,
      mic_device_id: settings.micEnabled ? mic : null,
    });
    if (result === 'started') await hideWindow().catch(() => {});
    else void showAndFocusWindow();
  } catch (failure) {
    frontendLog('error', `instant-record failed: ${JSON.stringify(failure)}`);
    openPanel();
    toastError(failure);
  }
}

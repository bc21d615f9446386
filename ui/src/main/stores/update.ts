// The update offer and its install. Not persisted.
import { create } from 'zustand';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'downloading' | 'installing' | 'installed' | 'error';

export type UpdateErrorKind = 'timeout' | 'network' | 'disk' | 'signature' | 'install' | 'not_ready' | 'unknown';

/** While an update is being fetched or installed, no recording may start. */
export function updateBlocksRecording(phase: UpdatePhase): boolean {
  return phase === 'downloading' || phase === 'installing' || phase === 'installed';
}

/** What `update_check_policy` answers (the fields the page reads). */
export interface VersionPolicy {
  updateAvailable: boolean;
  mandatory: boolean;
  latestVersion: string;
  notes: string;
}

export interface UpdateOffer {
  version: string;
  notes: string | null;
  mandatory: boolean;
}

/** The policy as an offer: mandatory first, then an ordinary one, else none. */
export function offerFromPolicy(policy: VersionPolicy | null | undefined): UpdateOffer | null {
  if (!policy || (!policy.mandatory && !policy.updateAvailable)) return null;
  return { version: policy.latestVersion, notes: policy.notes ? policy.notes : null, mandatory: policy.mandatory };
}

/** An install failure's kind, from its message (lower-cased); checked in this order. */
export function classifyUpdateError(message: string): UpdateErrorKind {
  const m = message.toLowerCase();
  const has = (...parts: string[]) => parts.some((p) => m.includes(p));
  if (has('timeout', 'timed out')) return 'timeout';
  if (has('signature', 'verif')) return 'signature';
  if (has('space')) return 'disk';
  if (has('permission', 'denied', 'read-only', 'readonly')) return 'install';
  if (has('network', 'dns', 'connect', 'sending request', 'lookup address')) return 'network';
  return 'unknown';
}

/** The recording store's statuses during which an update may not start. */
export function recordingActive(status: string): boolean {
  return status === 'recording' || status === 'paused' || status === 'stopping' || status === 'stopped';
}

export interface UpdateState {
  phase: UpdatePhase;
  mandatory: boolean;
  latestVersion: string | null;
  notes: string | null;
  progress: number;
  error: string | null;
  errorKind: UpdateErrorKind | null;
  dismissedVersion: string | null;
  deferredDraftId: string | null;
  patch: (patch: Partial<Omit<UpdateState, 'patch' | 'takeOffer' | 'dismiss'>>) => void;
  /** A check's offer: dropped when dismissed (unless mandatory) or while the update runs. */
  takeOffer: (offer: UpdateOffer | null) => void;
  /** "Later": the offered version is put off. */
  dismiss: () => void;
}

type UpdateData = Omit<UpdateState, 'patch' | 'takeOffer' | 'dismiss'>;

/** The store after a check's offer (pure). */
export function withOffer(state: UpdateData, offer: UpdateOffer | null): Partial<UpdateData> {
  if (!offer) return {};
  if (!offer.mandatory && offer.version === state.dismissedVersion) return {};
  if (updateBlocksRecording(state.phase)) return {};
  return { latestVersion: offer.version, notes: offer.notes, mandatory: offer.mandatory, phase: 'available' };
}

/** The card shows for an ordinary offer: available or failed and not put off; always while it runs. */
export function cardVisible(state: Pick<UpdateData, 'phase' | 'mandatory' | 'latestVersion' | 'dismissedVersion'>): boolean {
  if (state.mandatory) return false;
  if (updateBlocksRecording(state.phase)) return true;
  return (state.phase === 'available' || state.phase === 'error') && state.latestVersion !== state.dismissedVersion;
}

/** The modal shows for a mandatory offer unless a recording or a deferred draft is in the way. */
export function modalVisible(
  state: Pick<UpdateData, 'phase' | 'mandatory' | 'deferredDraftId'>,
  recordingStatus: string,
): boolean {
  return state.mandatory && state.phase !== 'idle' && state.phase !== 'checking' && !recordingActive(recordingStatus) && !state.deferredDraftId;
}

export const useUpdate = create<UpdateState>()((set, get) => ({
  phase: 'idle',
  mandatory: false,
  latestVersion: null,
  notes: null,
  progress: 0,
  error: null,
  errorKind: null,
  dismissedVersion: null,
  deferredDraftId: null,
  patch: (patch) => set(patch),
  takeOffer: (offer) => set(withOffer(get(), offer)),
  dismiss: () => set((s) => ({ dismissedVersion: s.latestVersion })),
}));

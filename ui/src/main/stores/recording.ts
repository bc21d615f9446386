// The running recording as the page sees it. Not persisted; the recording panel fills it.
import { create } from 'zustand';

export type RecordingStatus = 'idle' | 'recording' | 'paused' | 'stopping' | 'stopped';

export interface RecordingTarget {
  orgGuid: string | null;
  folderGuid: string | null;
}

export interface RecordingState {
  status: RecordingStatus;
  recordingId: string | null;
  durationMs: number;
  sizeBytes: number;
  micLevel: number;
  systemLevel: number;
  micMuted: boolean;
  micAvailable: boolean;
  lostDevices: { mic: boolean; system: boolean };
  micBlocked: string | null;
  target: RecordingTarget | null;
  pendingTarget: RecordingTarget | null;
  source: string | null;
  sessionState: string;
  /** When the last progress arrived (page clock), for the running time between progresses. */
  lastProgressAt: number | null;
  /** Whether the running recording captures the microphone. */
  includeMic: boolean;
  patch: (patch: Partial<Omit<RecordingState, 'patch' | 'reset'>>) => void;
  reset: () => void;
}

const initial = {
  status: 'idle' as RecordingStatus,
  recordingId: null,
  durationMs: 0,
  sizeBytes: 0,
  micLevel: 0,
  systemLevel: 0,
  micMuted: false,
  micAvailable: true,
  lostDevices: { mic: false, system: false },
  micBlocked: null,
  target: null,
  pendingTarget: null,
  source: null,
  sessionState: 'unknown',
  lastProgressAt: null,
  includeMic: true,
};

export const useRecording = create<RecordingState>()((set, get) => ({
  ...initial,
  patch: (patch) => set(patch),
  // The target stays: it tells where the last recording went.
  reset: () => set({ ...initial, target: get().target, lostDevices: { mic: false, system: false } }),
}));

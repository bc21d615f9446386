// The update offer and its install (filled by the update flow). Not persisted.
import { create } from 'zustand';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'downloading' | 'installing' | 'installed' | 'error';

/** While an update is being fetched or installed, no recording may start. */
export function updateBlocksRecording(phase: UpdatePhase): boolean {
  return phase === 'downloading' || phase === 'installing' || phase === 'installed';
}

export interface UpdateState {
  phase: UpdatePhase;
  deferredDraftId: string | null;
  patch: (patch: Partial<Omit<UpdateState, 'patch'>>) => void;
}

export const useUpdate = create<UpdateState>()((set) => ({
  phase: 'idle',
  deferredDraftId: null,
  patch: (patch) => set(patch),
}));

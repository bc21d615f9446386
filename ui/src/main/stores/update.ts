// The update offer and its install (filled by the update flow). Not persisted.
import { create } from 'zustand';

export interface UpdateState {
  deferredDraftId: string | null;
  patch: (patch: Partial<Omit<UpdateState, 'patch'>>) => void;
}

export const useUpdate = create<UpdateState>()((set) => ({
  deferredDraftId: null,
  patch: (patch) => set(patch),
}));

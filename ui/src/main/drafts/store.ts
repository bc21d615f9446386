// The page's copy of the drafts list: the drafts, the upload progress per draft and the drafts
// already shown as recordings. Not persisted.
import { create } from 'zustand';
import type { Draft, UploadProgress } from './rules';

export interface DraftsState {
  drafts: Draft[];
  /** The first read ended (with a list or a failure). */
  loaded: boolean;
  progress: Record<string, UploadProgress>;
  shown: string[];
  setDrafts: (drafts: Draft[]) => void;
  setProgress: (progress: UploadProgress) => void;
  clearProgress: (id: string) => void;
  forget: (id: string) => void;
  markShown: (ids: string[]) => void;
  markLoaded: () => void;
  reset: () => void;
}

export const useDrafts = create<DraftsState>()((set) => ({
  drafts: [],
  loaded: false,
  progress: {},
  shown: [],
  setDrafts: (drafts) => set({ drafts, loaded: true }),
  setProgress: (p) => set((s) => ({ progress: { ...s.progress, [p.draft_id]: p } })),
  clearProgress: (id) =>
    set((s) => {
      if (!(id in s.progress)) return s;
      const progress = { ...s.progress };
      delete progress[id];
      return { progress };
    }),
  forget: (id) =>
    set((s) => {
      const progress = { ...s.progress };
      delete progress[id];
      return { drafts: s.drafts.filter((d) => d.id !== id), progress };
    }),
  markShown: (ids) => set((s) => ({ shown: [...new Set([...s.shown, ...ids])] })),
  markLoaded: () => set({ loaded: true }),
  reset: () => set({ drafts: [], loaded: false, progress: {}, shown: [] }),
}));

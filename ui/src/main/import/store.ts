// The import queue: the files the user picked, whether an estimate or the submission runs, and the
// set of files the last estimate covered. Not persisted; cleared when the user changes.
import { create } from 'zustand';
import type { ImportFile } from './rules';

export interface ImportState {
  files: ImportFile[];
  estimating: boolean;
  /** The sorted identifiers of the last estimate that answered. */
  lastEstimateKey: string | null;
  submitting: boolean;
  /** The user the queue belongs to. */
  userKey: string | null;
  add: (files: ImportFile[]) => void;
  patchFile: (id: string, patch: Partial<ImportFile>) => void;
  replaceFile: (file: ImportFile) => void;
  remove: (id: string) => void;
  patch: (patch: Partial<Pick<ImportState, 'estimating' | 'lastEstimateKey' | 'submitting' | 'userKey'>>) => void;
  setFiles: (files: ImportFile[]) => void;
  reset: () => void;
}

export const useImport = create<ImportState>()((set) => ({
  files: [],
  estimating: false,
  lastEstimateKey: null,
  submitting: false,
  userKey: null,
  add: (files) => set((s) => ({ files: [...s.files, ...files] })),
  patchFile: (id, patch) => set((s) => ({ files: s.files.map((f) => (f.id === id ? { ...f, ...patch } : f)) })),
  replaceFile: (file) => set((s) => ({ files: s.files.map((f) => (f.id === file.id ? file : f)) })),
  remove: (id) => set((s) => ({ files: s.files.filter((f) => f.id !== id) })),
  patch: (patch) => set(patch),
  setFiles: (files) => set({ files }),
  reset: () => set({ files: [], estimating: false, lastEstimateKey: null, submitting: false }),
}));

/** Something is being uploaded or its sound extracted (an update waits for it). */
export function importBusy(files: readonly ImportFile[] = useImport.getState().files): boolean {
  return files.some((f) => f.status === 'uploading' || f.status === 'extracting');
}

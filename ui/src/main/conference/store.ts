// What the recording view keeps between renders: the panel's state, the main tab, and a recording
// found locked by a change that failed with "conferences.access_expired". Not persisted.
import { create } from 'zustand';
import type { CommandError } from '../../shared/command';
import { toastError } from '../app/toasts';
import { ACCESS_EXPIRED } from './rules';

export type PanelState = 'closed' | 'open' | 'full';
export type MainTab = 'chat' | 'reports';

export interface ConferenceUiState {
  panel: PanelState;
  tab: MainTab;
  /** Recordings whose panel already opened by itself. */
  autoOpened: string[];
  locked: { id: string; error: CommandError } | null;
  setPanel: (panel: PanelState) => void;
  setTab: (tab: MainTab) => void;
  markAutoOpened: (id: string) => void;
  lock: (id: string, error: CommandError) => void;
}

export const useConferenceUi = create<ConferenceUiState>()((set) => ({
  panel: 'closed',
  tab: 'chat',
  autoOpened: [],
  locked: null,
  setPanel: (panel) => set({ panel }),
  setTab: (tab) => set({ tab }),
  markAutoOpened: (id) => set((s) => ({ autoOpened: s.autoOpened.includes(id) ? s.autoOpened : [...s.autoOpened, id] })),
  lock: (id, error) => set({ locked: { id, error } }),
}));

/** A failed transcript change: the locked state for an expired access, else the error toast. */
export function changeFailed(id: string, error: unknown): void {
  const e = error as CommandError | null;
  if (e && e.code === ACCESS_EXPIRED) useConferenceUi.getState().lock(id, e);
  else toastError(error);
}

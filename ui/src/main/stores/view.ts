// What the main window shows. Not persisted, except the theme and the sidebar's width and state.
import { create } from 'zustand';

export type MainView =
  | 'empty'
  | 'list'
  | 'recording'
  | 'conference'
  | 'draft'
  | 'billing'
  | 'workspace'
  | 'settings'
  | 'integrations'
  | 'release-notes'
  | 'upload';

export type Theme = 'light' | 'dark' | 'system';

export interface ConferenceFailure {
  reasonCode: string | null;
  draftId: string | null;
  canDelete: boolean;
}

export const VIEW_STACK_LIMIT = 20;
export const SIDEBAR_MIN_WIDTH = 240;
export const SIDEBAR_MAX_WIDTH = 480;
export const THEME_KEY = 'theme';
export const SIDEBAR_WIDTH_KEY = 'sidebarWidth';
export const SIDEBAR_COLLAPSED_KEY = 'sidebarCollapsed';

/** A stored sidebar width: not a number reads as the minimum; others are clamped. */
export function parseSidebarWidth(raw: unknown): number {
  const n = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  if (!Number.isFinite(n)) return SIDEBAR_MIN_WIDTH;
  return Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, n));
}

export function parseTheme(raw: unknown): Theme {
  return raw === 'light' || raw === 'dark' || raw === 'system' ? raw : 'system';
}

/** The stack after leaving `current` for `next`: at most VIEW_STACK_LIMIT, oldest dropped. */
export function pushView(stack: readonly MainView[], current: MainView): MainView[] {
  const next = [...stack, current];
  return next.length > VIEW_STACK_LIMIT ? next.slice(next.length - VIEW_STACK_LIMIT) : next;
}

function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A full or blocked storage only loses the preference.
  }
}

type ViewListener = (view: MainView) => void;
let viewOpenedListener: ViewListener | null = null;
/** Told about every view change (the analytics event "view_opened"). */
export function onViewOpened(listener: ViewListener | null): void {
  viewOpenedListener = listener;
}

export interface ViewState {
  mainView: MainView;
  viewStack: MainView[];
  selectedConferenceId: string | null;
  selectedDraftId: string | null;
  selectedConferenceFailure: ConferenceFailure | null;
  theme: Theme;
  sidebarWidth: number;
  sidebarCollapsed: boolean;
  billingSection: string;
  integrationsTab: string;
  billingPrefillSeconds: number | null;
  paymentSourceOverride: string | null;
  transcriptPanelRequestId: number | null;
  setView: (view: MainView) => void;
  back: () => void;
  selectConference: (id: string, failure?: ConferenceFailure | null) => void;
  selectDraft: (id: string) => void;
  clearSelection: () => void;
  setTheme: (theme: Theme) => void;
  setSidebarWidth: (width: number) => void;
  setSidebarCollapsed: (collapsed: boolean) => void;
  patch: (patch: Partial<ViewState>) => void;
  resetForUser: () => void;
}

export const useView = create<ViewState>()((set, get) => {
  const go = (view: MainView) => {
    const { mainView, viewStack } = get();
    if (view === mainView) return;
    set({ mainView: view, viewStack: pushView(viewStack, mainView) });
    viewOpenedListener?.(view);
  };
  return {
    mainView: 'empty',
    viewStack: [],
    selectedConferenceId: null,
    selectedDraftId: null,
    selectedConferenceFailure: null,
    theme: parseTheme(readStorage(THEME_KEY)),
    sidebarWidth: parseSidebarWidth(readStorage(SIDEBAR_WIDTH_KEY)),
    sidebarCollapsed: readStorage(SIDEBAR_COLLAPSED_KEY) === 'true',
    billingSection: 'subscription',
    integrationsTab: 'cloud',
    billingPrefillSeconds: null,
    paymentSourceOverride: null,
    transcriptPanelRequestId: null,
    setView: go,
    back: () => {
      const stack = [...get().viewStack];
      const previous = stack.pop();
      set({ mainView: previous ?? 'list', viewStack: stack });
    },
    selectConference: (id, failure = null) => {
      set({ selectedConferenceId: id, selectedDraftId: null, selectedConferenceFailure: failure });
      go('conference');
    },
    selectDraft: (id) => {
      set({ selectedDraftId: id, selectedConferenceId: null, selectedConferenceFailure: null });
      go('draft');
    },
    clearSelection: () => {
      set({ selectedConferenceId: null, selectedDraftId: null, selectedConferenceFailure: null });
      go('list');
    },
    setTheme: (theme) => {
      writeStorage(THEME_KEY, theme);
      set({ theme });
    },
    setSidebarWidth: (width) => {
      const clamped = parseSidebarWidth(width);
      writeStorage(SIDEBAR_WIDTH_KEY, String(clamped));
      set({ sidebarWidth: clamped });
    },
    setSidebarCollapsed: (collapsed) => {
      writeStorage(SIDEBAR_COLLAPSED_KEY, collapsed ? 'true' : 'false');
      set({ sidebarCollapsed: collapsed });
    },
    patch: (patch) => set(patch),
    resetForUser: () =>
      set({
        mainView: 'empty',
        viewStack: [],
        selectedConferenceId: null,
        selectedDraftId: null,
        selectedConferenceFailure: null,
        billingPrefillSeconds: null,
      }),
  };
});

// The user's preferences, kept in the web view's local storage as "mirekoda-settings"
// ({state, version}, version 2). All three pages read it; the main page pushes the settings that
// the core needs (language, notifications, echo cancellation, call detection) when they change.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { type Language, SETTINGS_STORAGE_KEY, isLanguage } from './i18n';

export interface Settings {
  country: string;
  language: Language;
  recordingsPath: string | null;
  micEnabled: boolean;
  sysDeviceId: string | null;
  micDeviceId: string | null;
  autoCheckUpdates: boolean;
  analyticsEnabled: boolean;
  recordingStartCount: number;
  overlayHintDismissed: boolean;
  playerVolume: number;
  playerMuted: boolean;
  playerSpeed: number;
  lastSeenVersion: string | null;
  readyNotifications: boolean;
  echoCancellation: boolean;
  callDetectionEnabled: boolean;
  callAutoRecord: boolean;
  callIgnoredApps: string[];
  homeCallDetectTipDismissed: boolean;
  _detected: boolean;
}

export interface SettingsActions {
  set: (patch: Partial<Settings>) => void;
  setPlayerVolume: (volume: number) => void;
  addIgnoredApp: (name: string) => void;
  incrementRecordingStartCount: () => void;
}

export const SETTINGS_VERSION = 2;

export const DEFAULT_SETTINGS: Settings = {
  country: 'RU',
  language: 'ru',
  recordingsPath: null,
  micEnabled: true,
  sysDeviceId: null,
  micDeviceId: null,
  autoCheckUpdates: true,
  analyticsEnabled: true,
  recordingStartCount: 0,
  overlayHintDismissed: false,
  playerVolume: 1,
  playerMuted: false,
  playerSpeed: 1,
  lastSeenVersion: null,
  readyNotifications: true,
  echoCancellation: true,
  callDetectionEnabled: true,
  callAutoRecord: false,
  callIgnoredApps: [],
  homeCallDetectTipDismissed: false,
  _detected: false,
};

export function clampVolume(volume: number): number {
  if (!Number.isFinite(volume)) return 1;
  return Math.min(1, Math.max(0, volume));
}

/** Adds `name` unless it is already there (the list stays free of duplicates). */
export function withIgnoredApp(list: readonly string[], name: string): string[] {
  return list.includes(name) ? [...list] : [...list, name];
}

/**
 * Reads a stored state of any earlier version: known fields of the right type are kept, the rest
 * take their defaults.
 */
export function migrateSettings(stored: unknown): Settings {
  const out: Settings = { ...DEFAULT_SETTINGS, callIgnoredApps: [] };
  if (typeof stored !== 'object' || stored === null) return out;
  const s = stored as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS) as Array<keyof Settings>) {
    const value = s[key];
    const fallback = DEFAULT_SETTINGS[key];
    if (value === undefined) continue;
    if (key === 'language') {
      if (isLanguage(value)) out.language = value;
    } else if (key === 'callIgnoredApps') {
      if (Array.isArray(value)) out.callIgnoredApps = value.filter((v): v is string => typeof v === 'string');
    } else if (fallback === null) {
      if (value === null || typeof value === 'string') (out as unknown as Record<string, unknown>)[key] = value;
    } else if (typeof value === typeof fallback) {
      (out as unknown as Record<string, unknown>)[key] = value;
    }
  }
  out.playerVolume = clampVolume(out.playerVolume);
  return out;
}

export const useSettings = create<Settings & SettingsActions>()(
  persist(
    (set) => ({
      ...DEFAULT_SETTINGS,
      set: (patch) => set(patch),
      setPlayerVolume: (volume) => set({ playerVolume: clampVolume(volume) }),
      addIgnoredApp: (name) => set((s) => ({ callIgnoredApps: withIgnoredApp(s.callIgnoredApps, name) })),
      incrementRecordingStartCount: () => set((s) => ({ recordingStartCount: s.recordingStartCount + 1 })),
    }),
    {
      name: SETTINGS_STORAGE_KEY,
      version: SETTINGS_VERSION,
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => {
        const out: Partial<Settings> = {};
        for (const key of Object.keys(DEFAULT_SETTINGS) as Array<keyof Settings>) {
          (out as Record<string, unknown>)[key] = s[key];
        }
        return out as Settings;
      },
      migrate: (stored) => migrateSettings(stored),
      merge: (stored, current) => ({ ...current, ...migrateSettings(stored) }),
    },
  ),
);

/** Resolves once the settings store has been read from local storage. */
export function settingsHydrated(): Promise<void> {
  if (useSettings.persist.hasHydrated()) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = useSettings.persist.onFinishHydration(() => {
      stop();
      resolve();
    });
  });
}

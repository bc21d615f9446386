// The page's one audio player: which recording it holds, where it stands and whether it plays.
// The audio element and the bar below the main area live in player/AudioPlayer.tsx; the element
// reports back through the `on*` actions.
import { create } from 'zustand';
import { command, normalizeError } from '../../shared/command';

/** Without metadata this long after an address starts loading, the load counts as timed out. */
export const LOAD_TIMEOUT_MS = 30_000;

export type PlayerStatus = 'idle' | 'loading' | 'ready' | 'timed_out' | 'failed';

export interface PlayerState {
  recordingId: string | null;
  title: string;
  url: string | null;
  playing: boolean;
  /** Playback position in seconds, updated while the audio element plays. */
  currentTime: number;
  duration: number;
  status: PlayerStatus;
  /** A position the audio element is to jump to, taken by it once. */
  seekTo: number | null;
  /** A fresh address was already asked for after a failed load. */
  refreshed: boolean;
  /** Loads `recordingId` (its address from `conference_audio_url`) and plays it. */
  play: (recordingId: string, title: string) => void;
  pause: () => void;
  /** Seeks to `seconds`, loading and playing `recordingId` first when it is not held. */
  seek: (recordingId: string, title: string, seconds: number) => void;
  /** Forgets the recording (the bar's "close"). */
  stop: () => void;
  /** Loads the held recording's address again (after a timeout or a failure). */
  retry: () => void;
  onMetadata: (duration: number) => void;
  /** The element learnt the length later (a stream whose length shows only once read). */
  onDuration: (duration: number) => void;
  onTime: (seconds: number) => void;
  onEnded: () => void;
  /** The element could not load the address. */
  onLoadError: () => void;
  /** The element refused to play; `name` is the refusal's DOMException name. */
  onPlayRefused: (name: string) => void;
  /** The element took `seekTo`. */
  onSeeked: () => void;
}

// Each address request and load timer belongs to one load; a newer load makes older answers moot.
let generation = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

function clearTimer(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

const EMPTY = {
  recordingId: null,
  title: '',
  url: null,
  playing: false,
  currentTime: 0,
  duration: 0,
  status: 'idle' as PlayerStatus,
  seekTo: null,
  refreshed: false,
};

export const usePlayer = create<PlayerState>((set, get) => {
  /** Asks for the held recording's address and starts the load clock. */
  const load = (refreshed: boolean) => {
    const id = get().recordingId;
    if (id === null) return;
    const mine = ++generation;
    clearTimer();
    set({ url: null, status: 'loading', refreshed });
    timer = setTimeout(() => {
      if (mine !== generation || get().status !== 'loading') return;
      set({ status: 'timed_out', playing: false });
    }, LOAD_TIMEOUT_MS);
    command('conference_audio_url', { id }).then(
      (url) => {
        if (mine !== generation) return;
        if (typeof url === 'string' && url !== '') set({ url });
        else {
          clearTimer();
          set({ status: 'failed', playing: false });
        }
      },
      (failure) => {
        if (mine !== generation) return;
        console.warn(`[player] conference_audio_url failed: ${normalizeError(failure).message}`);
        clearTimer();
        set({ status: 'failed', playing: false });
      },
    );
  };
  const hold = (recordingId: string, title: string, at: number) => {
    set({ ...EMPTY, recordingId, title, currentTime: at, seekTo: at > 0 ? at : null, playing: true });
    load(false);
  };
  return {
    ...EMPTY,
    play: (recordingId, title) => {
      const s = get();
      if (s.recordingId !== recordingId) return hold(recordingId, title, 0);
      set({ playing: true });
      if (s.status === 'failed' || s.status === 'timed_out') load(false);
    },
    pause: () => set({ playing: false }),
    seek: (recordingId, title, seconds) => {
      const at = Math.max(0, seconds);
      const s = get();
      if (s.recordingId !== recordingId) return hold(recordingId, title, at);
      set({ currentTime: at, seekTo: at, playing: true });
      if (s.status === 'failed' || s.status === 'timed_out') load(false);
    },
    stop: () => {
      generation += 1;
      clearTimer();
      set({ ...EMPTY });
    },
    retry: () => {
      if (get().recordingId === null) return;
      set({ playing: true });
      load(false);
    },
    onMetadata: (duration) => {
      clearTimer();
      set({ status: 'ready', duration: Number.isFinite(duration) && duration > 0 ? duration : 0 });
    },
    onDuration: (duration) => {
      if (Number.isFinite(duration) && duration > 0) set({ duration });
    },
    onTime: (seconds) => set({ currentTime: seconds }),
    onEnded: () => set({ playing: false }),
    onLoadError: () => {
      const s = get();
      if (s.recordingId === null || s.url === null) return;
      // An address may have expired: ask for a fresh one once before giving up.
      if (!s.refreshed) return load(true);
      clearTimer();
      set({ status: 'failed', playing: false });
    },
    onPlayRefused: (name) => {
      // An abort is a newer load replacing this one, an unsupported source is the load error's
      // business; anything else (autoplay refused, ...) stops playing.
      if (name !== 'AbortError' && name !== 'NotSupportedError') set({ playing: false });
    },
    onSeeked: () => set({ seekTo: null }),
  };
});

/** "m:ss", or "h:mm:ss" from an hour on. */
export function formatTime(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const SPEEDS: readonly number[] = [0.5, 0.75, 1, 1.25, 1.5, 2];

/** The bar below the main area shows while a recording is held that the view does not show. */
export function barVisible(recordingId: string | null, mainView: string, shownId: string | null): boolean {
  return recordingId !== null && !(mainView === 'conference' && shownId === recordingId);
}

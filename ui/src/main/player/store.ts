// The page's one audio player: which recording it holds, where it stands and whether it plays.
// The audio element and the bar below the main area live in player/AudioPlayer.tsx.
import { create } from 'zustand';

export interface PlayerState {
  recordingId: string | null;
  title: string;
  url: string | null;
  playing: boolean;
  /** Playback position in seconds, updated while the audio element plays. */
  currentTime: number;
  duration: number;
  /** Loads `recordingId` (its address from `conference_audio_url`) and plays it. */
  play: (recordingId: string, title: string) => void;
  pause: () => void;
  /** Seeks to `seconds`, loading and playing `recordingId` first when it is not held. */
  seek: (recordingId: string, title: string, seconds: number) => void;
  /** Forgets the recording (the bar's "close"). */
  stop: () => void;
}

export const usePlayer = create<PlayerState>((set, get) => ({
  recordingId: null,
  title: '',
  url: null,
  playing: false,
  currentTime: 0,
  duration: 0,
  play: (recordingId, title) =>
    set(get().recordingId === recordingId ? { playing: true } : { recordingId, title, url: null, playing: true, currentTime: 0 }),
  pause: () => set({ playing: false }),
  seek: (recordingId, title, seconds) => {
    if (get().recordingId !== recordingId) set({ recordingId, title, url: null, currentTime: seconds });
    set({ currentTime: seconds, playing: true });
  },
  stop: () => set({ recordingId: null, title: '', url: null, playing: false, currentTime: 0, duration: 0 }),
}));

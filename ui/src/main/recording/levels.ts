// The level bars need no more than about ten frames a second, while the core sends "audio-level"
// up to twenty times a second: each frame repaints the panel, so the store takes the latest level
// at most once per frame.
import { useRecording } from '../stores/recording';

export const LEVEL_FRAME_MS = 100;

let pending: { mic: number; system: number } | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let lastShownAt = Number.NEGATIVE_INFINITY;

function flush(): void {
  timer = null;
  if (!pending) return;
  const { mic, system } = pending;
  pending = null;
  lastShownAt = Date.now();
  const rec = useRecording.getState();
  if (rec.micLevel !== mic || rec.systemLevel !== system) rec.patch({ micLevel: mic, systemLevel: system });
}

function dropPending(): void {
  pending = null;
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

/** Takes a level from the core: shown at once when a frame has passed, else at the frame's end. */
export function showLevels(mic: number, system: number): void {
  pending = { mic, system };
  if (timer !== null) return;
  const wait = lastShownAt + LEVEL_FRAME_MS - Date.now();
  if (wait <= 0) flush();
  else timer = setTimeout(flush, wait);
}

/** Sets both levels to zero, dropping a level still waiting for its frame. */
export function clearLevels(): void {
  dropPending();
  useRecording.getState().patch({ micLevel: 0, systemLevel: 0 });
}

// A level of the recording that just ended must not land on the next screen.
useRecording.subscribe((state, previous) => {
  if (state.status !== previous.status) dropPending();
});

// The level frames: at most one store update per frame, the latest level wins, and nothing
// left over lands after a clear or a change of the recording's status.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useRecording } from '../stores/recording';
import { LEVEL_FRAME_MS, clearLevels, showLevels } from './levels';

describe('level frames', () => {
  let updates: number;
  let stop: () => void;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    useRecording.getState().reset();
    vi.advanceTimersByTime(LEVEL_FRAME_MS);
    updates = 0;
    stop = useRecording.subscribe((s, p) => {
      if (s.micLevel !== p.micLevel || s.systemLevel !== p.systemLevel) updates++;
    });
  });
  afterEach(() => {
    stop();
    clearLevels();
    vi.useRealTimers();
  });

  const levels = () => [useRecording.getState().micLevel, useRecording.getState().systemLevel];

  it('shows the first level at once and the latest of a burst at the frame end', () => {
    showLevels(0.1, 0.2);
    expect(levels()).toEqual([0.1, 0.2]);
    showLevels(0.3, 0.4);
    showLevels(0.5, 0.6);
    expect(levels()).toEqual([0.1, 0.2]);
    vi.advanceTimersByTime(LEVEL_FRAME_MS);
    expect(levels()).toEqual([0.5, 0.6]);
    expect(updates).toBe(2);
  });

  it.each([
    ['a clear', () => clearLevels()],
    ['a change of status', () => useRecording.getState().patch({ status: 'stopping' })],
  ])('drops a waiting level after %s', (_name, drop) => {
    showLevels(0.1, 0.2);
    showLevels(0.7, 0.8);
    drop();
    const after = levels();
    vi.advanceTimersByTime(LEVEL_FRAME_MS * 2);
    expect(levels()).toEqual(after);
    expect(levels()).not.toEqual([0.7, 0.8]);
  });
});

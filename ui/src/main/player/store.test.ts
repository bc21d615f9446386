// The player's state: loading an address, the load timeout, one fresh address after a failed
// load, refused plays, seeking and the bar's visibility.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOAD_TIMEOUT_MS, barVisible, formatTime, usePlayer } from './store';

type Answer = () => Promise<unknown>;
let answers: Answer[] = [];
let asked: unknown[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  answers = [];
  asked = [];
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: (cmd: string, args: unknown) => {
        expect(cmd).toBe('conference_audio_url');
        asked.push(args);
        return (answers.shift() ?? (() => Promise.resolve('https://audio/default.mp3')))();
      },
    },
  };
});

afterEach(() => {
  usePlayer.getState().stop();
  vi.useRealTimers();
  delete (globalThis as Record<string, unknown>).window;
});

const settle = () => vi.advanceTimersByTimeAsync(0);
const state = () => usePlayer.getState();
const pick = () => {
  const s = state();
  return { recordingId: s.recordingId, url: s.url, playing: s.playing, status: s.status };
};

describe('loading', () => {
  it('play asks for the address and plays once the metadata arrives', async () => {
    answers.push(() => Promise.resolve('https://audio/1.mp3'));
    state().play('c1', 'Планёрка');
    expect(pick()).toEqual({ recordingId: 'c1', url: null, playing: true, status: 'loading' });
    await settle();
    expect(asked).toEqual([{ id: 'c1' }]);
    expect(state().url).toBe('https://audio/1.mp3');
    // A stream may not tell its length with the metadata, only later.
    state().onMetadata(Number.POSITIVE_INFINITY);
    expect(state().status).toBe('ready');
    expect(state().duration).toBe(0);
    state().onDuration(Number.NaN);
    state().onDuration(125.5);
    expect(state().duration).toBe(125.5);
    // The timer of a finished load does nothing.
    await vi.advanceTimersByTimeAsync(LOAD_TIMEOUT_MS);
    expect(state().status).toBe('ready');
  });

  it('30 s without metadata times out; retrying asks again', async () => {
    state().play('c1', 'T');
    await settle();
    await vi.advanceTimersByTimeAsync(LOAD_TIMEOUT_MS - 1);
    expect(state().status).toBe('loading');
    await vi.advanceTimersByTimeAsync(1);
    expect(pick()).toMatchObject({ status: 'timed_out', playing: false });
    state().retry();
    expect(pick()).toMatchObject({ status: 'loading', playing: true });
    await settle();
    expect(asked).toHaveLength(2);
  });

  it('a failed load asks for a fresh address once, then fails', async () => {
    answers.push(
      () => Promise.resolve('https://audio/old.mp3'),
      () => Promise.resolve('https://audio/new.mp3'),
    );
    state().play('c1', 'T');
    await settle();
    state().onLoadError();
    expect(state().status).toBe('loading');
    await settle();
    expect(state().url).toBe('https://audio/new.mp3');
    state().onLoadError();
    expect(pick()).toMatchObject({ status: 'failed', playing: false });
    expect(asked).toHaveLength(2);
    // A play of the failed recording starts over, with one fresh address allowed again.
    state().play('c1', 'T');
    await settle();
    state().onLoadError();
    expect(state().status).toBe('loading');
  });

  it('a refused address request fails the player', async () => {
    answers.push(() => Promise.reject({ kind: 'Api', code: 'conference.not_found', params: {}, message: 'x' }));
    state().play('c1', 'T');
    await settle();
    expect(pick()).toMatchObject({ status: 'failed', playing: false, url: null });
  });

  it('an answer for a recording no longer held is dropped', async () => {
    let release: (v: unknown) => void = () => {};
    answers.push(() => new Promise((ok) => (release = ok)));
    answers.push(() => Promise.resolve('https://audio/2.mp3'));
    state().play('c1', 'Один');
    state().play('c2', 'Два');
    await settle();
    release('https://audio/1.mp3');
    await settle();
    expect(pick()).toMatchObject({ recordingId: 'c2', url: 'https://audio/2.mp3' });
    state().stop();
    expect(pick()).toEqual({ recordingId: null, url: null, playing: false, status: 'idle' });
  });
});

describe('playing', () => {
  const refusals: Array<{ name: string; playing: boolean }> = [
    { name: 'AbortError', playing: true },
    { name: 'NotSupportedError', playing: true },
    { name: 'NotAllowedError', playing: false },
    { name: '', playing: false },
  ];
  for (const row of refusals) {
    it(`a play refused with "${row.name}" ${row.playing ? 'keeps' : 'stops'} playing`, async () => {
      state().play('c1', 'T');
      await settle();
      state().onPlayRefused(row.name);
      expect(state().playing).toBe(row.playing);
    });
  }

  it('seeking another recording loads it at that position; seeking the held one moves it', async () => {
    state().seek('c1', 'T', 42);
    expect(state()).toMatchObject({ recordingId: 'c1', currentTime: 42, seekTo: 42, playing: true, status: 'loading' });
    await settle();
    state().onMetadata(100);
    state().onSeeked();
    state().pause();
    state().seek('c1', 'T', 10);
    expect(state()).toMatchObject({ currentTime: 10, seekTo: 10, playing: true, status: 'ready' });
    expect(asked).toHaveLength(1);
  });
});

describe('display', () => {
  it('the bar shows while the held recording is not the one shown', () => {
    expect(barVisible(null, 'list', null)).toBe(false);
    expect(barVisible('c1', 'list', null)).toBe(true);
    expect(barVisible('c1', 'conference', 'c1')).toBe(false);
    expect(barVisible('c1', 'conference', 'c2')).toBe(true);
    expect(barVisible('c1', 'settings', 'c1')).toBe(true);
  });

  it('formats time', () => {
    expect([0, 5.9, 65, 3600, 3725, -1, Number.NaN].map(formatTime)).toEqual(['0:00', '0:05', '1:05', '1:00:00', '1:02:05', '0:00', '0:00']);
  });
});

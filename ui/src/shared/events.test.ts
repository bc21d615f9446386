// Listening to several events at once: a refused listener is told to the program's log and does
// not hold back the others, and stopping removes what was registered, also what came in late.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { listenAll } from './events';

type Handler = (m: { event: string; id: number; payload: unknown }) => void;

function installHost(refused: Set<string>) {
  const handlers = new Map<string, Handler>();
  const removed: string[] = [];
  const invoke = vi.fn(async () => null);
  const listen = vi.fn(async (event: string, handler: Handler) => {
    if (refused.has(event)) throw 'event.listen not allowed. Command not found';
    handlers.set(event, handler);
    return async () => {
      removed.push(event);
    };
  });
  (globalThis as Record<string, unknown>).window = { __MK__: { invoke, listen } };
  return { handlers, removed, invoke };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
  vi.restoreAllMocks();
});

describe('listenAll', () => {
  it('logs a refused listener as a warning and still gets ready with the rest', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const host = installHost(new Set(['audio-level']));
    const seen: unknown[] = [];
    const events = listenAll({ 'audio-level': () => {}, 'recording-progress': (p) => seen.push(p) });
    await events.ready;
    host.handlers.get('recording-progress')?.({ event: 'recording-progress', id: 1, payload: { elapsed_ms: 500 } });
    expect(seen).toEqual([{ elapsed_ms: 500 }]);
    await vi.waitFor(() =>
      expect(host.invoke).toHaveBeenCalledWith('frontend_log', {
        level: 'warn',
        message: 'listen audio-level refused: event.listen not allowed. Command not found',
      }),
    );
    events.stop();
    expect(host.removed).toEqual(['recording-progress']);
  });

  it('a listener that comes in after the stop is removed at once', async () => {
    const host = installHost(new Set());
    const events = listenAll({ 'recording-state-changed': () => {} });
    events.stop();
    await events.ready;
    await vi.waitFor(() => expect(host.removed).toEqual(['recording-state-changed']));
  });
});

// Listening to the core's events from components: installed while shown, removed when gone.
import { useEffect, useRef } from 'react';
import { type EventMessage, hasChannel, listen } from '../../shared/bridge';
import { listenRefused } from '../../shared/log';

// Listeners still on their way to the shell. A page that asks for a state which events then keep
// up to date waits for them, so that no event falls between its answer and its listener.
const registering = new Set<Promise<void>>();

/** Resolves once every listener asked for so far is in place or was refused. */
export function listenersReady(): Promise<void> {
  return Promise.all(registering).then(() => {});
}

export function useCoreEvent<T = unknown>(
  event: string,
  handler: (payload: T, message: EventMessage<T>) => void,
  enabled = true,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled || !hasChannel()) return;
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    const registered = listen<T>(event, (message) => {
      try {
        latest.current(message.payload, message);
      } catch (failure) {
        console.error(`[events] handler of ${event} failed:`, failure);
      }
    })
      .then((unlisten) => {
        if (gone) void unlisten().catch(() => {});
        else stop = unlisten;
      })
      .catch((failure) => listenRefused(event, failure));
    registering.add(registered);
    void registered.finally(() => registering.delete(registered));
    return () => {
      gone = true;
      if (stop) void stop().catch(() => {});
    };
  }, [event, enabled]);
}

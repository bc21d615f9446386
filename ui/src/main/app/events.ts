// Listening to the core's events from components: installed while shown, removed when gone.
import { useEffect, useRef } from 'react';
import { type EventMessage, hasChannel, listen } from '../../shared/bridge';
import { listenRefused } from '../../shared/log';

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
    listen<T>(event, (message) => {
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
    return () => {
      gone = true;
      if (stop) void stop().catch(() => {});
    };
  }, [event, enabled]);
}

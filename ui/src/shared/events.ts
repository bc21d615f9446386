// Several listeners of one page at once, for pages that must have them all in place before they
// ask for the state the events then keep up to date.
import { type UnlistenFn, listen } from './bridge';
import { waitForChannel } from './command';
import { listenRefused } from './log';

const ignore = () => {};

export type EventHandlers = Record<string, (payload: unknown) => void>;

/**
 * Listens to `events` once the channel is there. `ready` resolves when every listener is in place
 * or was refused (a refusal is logged in the program's log); `stop` removes them.
 */
export function listenAll(events: EventHandlers): { ready: Promise<void>; stop: () => void } {
  let stopped = false;
  const stops: UnlistenFn[] = [];
  const ready = waitForChannel()
    .then(() =>
      Promise.all(
        Object.entries(events).map(([event, handler]) =>
          listen(event, (message) => handler(message.payload)).then(
            (unlisten) => {
              if (stopped) void unlisten().catch(ignore);
              else stops.push(unlisten);
            },
            (failure) => listenRefused(event, failure),
          ),
        ),
      ),
    )
    .then(ignore);
  return {
    ready,
    stop: () => {
      stopped = true;
      for (const unlisten of stops.splice(0)) void unlisten().catch(ignore);
    },
  };
}

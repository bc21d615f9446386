// The clock the cooldown's countdown reads; tests hand their own.
export interface Clock {
  now: () => number;
  /** Calls `tick` every `ms` until the returned function is called. */
  every: (tick: () => void, ms: number) => () => void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  every: (tick, ms) => {
    const id = setInterval(tick, ms);
    return () => clearInterval(id);
  },
};

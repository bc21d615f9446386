// The page's own long operations in the core's busy registry (sign-out asks about them).
import { useEffect } from 'react';
import { command, normalizeError } from '../../shared/command';

export type PageBusyKind = 'bulk_conferences' | 'draft_sync' | 'llm_stream' | 'template_wizard' | 'payment_wait';

async function begin(kind: PageBusyKind): Promise<number | null> {
  try {
    return await (command('busy_begin', { kind, ttlSecs: null }) as Promise<number>);
  } catch (failure) {
    console.error(`[busy] busy_begin ${kind} failed: ${normalizeError(failure).message}`);
    return null;
  }
}

function end(id: number): void {
  command('busy_end', { id }).catch((failure) => console.error(`[busy] busy_end failed: ${normalizeError(failure).message}`));
}

/** Runs `work` inside a busy entry of `kind`; the entry ends also when the work fails. */
export async function withBusy<T>(kind: PageBusyKind, work: () => Promise<T>): Promise<T> {
  const id = await begin(kind);
  try {
    return await work();
  } finally {
    if (id !== null) end(id);
  }
}

/** Holds a busy entry of `kind` while `active` is true and the component is shown. */
export function useBusyWhile(kind: PageBusyKind, active: boolean): void {
  useEffect(() => {
    if (!active) return;
    let ended = false;
    let id: number | null = null;
    void begin(kind).then((got) => {
      if (got === null) return;
      // The condition ended while the id was on its way: end it at once.
      if (ended) end(got);
      else id = got;
    });
    return () => {
      ended = true;
      if (id !== null) end(id);
    };
  }, [kind, active]);
}

// The page side of the command channel and of events: every page talks to the program only
// through this module. The shell injects `window.__MK__` at document start into the pages that
// it serves itself; nothing here touches WebKit's message handlers directly.

/** An event as the shell delivers it to a listener. */
export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type UnlistenFn = () => Promise<void>;

/** What the shell's bootstrap script puts on `window.__MK__`. */
export interface ShellHost {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  emitTo(target: string, event: string, payload: unknown): Promise<void>;
  /** The calling window's label ("main", "overlay", "overlay-menu", "call-prompt"). */
  label: string;
}

declare global {
  interface Window {
    __MK__?: ShellHost;
  }
}

/** The shell's host object, or undefined outside the application's window. */
export function shellHost(): ShellHost | undefined {
  const w = (globalThis as { window?: Window }).window;
  return w?.__MK__;
}

/** True once the command channel is there. */
export function hasChannel(): boolean {
  return typeof shellHost()?.invoke === 'function';
}

function requireHost(): ShellHost {
  const host = shellHost();
  if (!host) throw new Error('command channel unavailable: not in the application window');
  return host;
}

/**
 * Calls a command as it stands: resolves with its value, rejects with exactly what the shell
 * rejected with (a text for a refused call or bad arguments, the error object of a failed
 * command). Pages call the system's commands through `command` (command.ts) instead.
 */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return (await requireHost().invoke(cmd, args)) as T;
}

/**
 * Listens to an event of the program or of another page. Resolves, once the shell has the
 * listener, with the function that stops it.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<UnlistenFn> {
  return requireHost().listen(event, handler as EventHandler);
}

/** Stops the listener `id` of `event` (the `id` a handler receives). */
export async function unlisten(event: string, id: number): Promise<void> {
  return requireHost().unlisten(event, id);
}

/** Sends an event to every window's listeners. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  return requireHost().emit(event, payload ?? null);
}

/** Sends an event to the listeners of one window, by label ("main", "overlay", ...). */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return requireHost().emitTo(target, event, payload ?? null);
}

/** The calling window's label, or undefined outside the application's window. */
export function windowLabel(): string | undefined {
  return shellHost()?.label;
}

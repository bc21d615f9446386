// The one way pages call the system's commands: waits for the command channel, calls, and hands
// every failure back as the core's error object. Calls are typed from the core's own command table
// (./generated/commands.ts, written by the build): the name must be one of the core's commands,
// the arguments what the core takes (null only where it takes null), and the answer is the
// core's record where it has one (else `unknown`, for the caller to narrow).
import { hasChannel, invoke } from './bridge';
import type { CommandAnswers, CommandArgs, CommandName } from './generated/commands';

export type { CommandAnswers, CommandArgs, CommandName };

/** The arguments of `command(name, ...)`: optional when the command can go without any. */
export type CommandArgsOf<N extends CommandName> = {} extends CommandArgs[N]
  ? [args?: CommandArgs[N]]
  : [args: CommandArgs[N]];

/** The core's error object, as a failed command rejects with it. */
export interface CommandError {
  kind: string;
  code: string;
  params: Record<string, string>;
  message: string;
}

/** How long a call waits for the command channel to appear, and how often it looks. */
export const CHANNEL_WAIT_MS = 10_000;
export const CHANNEL_POLL_MS = 50;

export const CHANNEL_MISSING_TEXT =
  'The command channel is not available: open this page in the Mirekoda Recorder window';

type UnauthorizedHandler = (command: string, error: CommandError) => void;
let unauthorizedHandler: UnauthorizedHandler | null = null;
let channelWait: Promise<void> | null = null;

/**
 * Registers the function told about every "Unauthorized" failure of a command whose name does
 * not begin with "auth_" (the sign-in commands report a wrong password that way). Null removes it.
 */
export function setUnauthorizedHandler(handler: UnauthorizedHandler | null): void {
  unauthorizedHandler = handler;
}

/**
 * An argument that a query only runs with (its `enabled` checks it): the call fails here rather
 * than send the core a null it refuses.
 */
export function present<T>(value: T | null | undefined, what: string): T {
  if (value === null || value === undefined) throw new Error(`${what} is missing`);
  return value;
}

/** True for the core's error object (anything with a `kind`). */
export function isCommandError(value: unknown): value is CommandError {
  return typeof value === 'object' && value !== null && 'kind' in value;
}

function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null) {
    try {
      return JSON.stringify(failure);
    } catch {
      // A cyclic value: fall through to its plain text.
    }
  }
  return String(failure);
}

/**
 * The core's error object passes unchanged; anything else (a refusal text, an exception of the
 * page) becomes {kind: "Internal", code: "generic"} with its text.
 */
export function normalizeError(failure: unknown): CommandError {
  if (isCommandError(failure)) return failure;
  const message = failureText(failure);
  return { kind: 'Internal', code: 'generic', params: { message }, message };
}

/** Resolves once the command channel is there; fails after CHANNEL_WAIT_MS. */
export function waitForChannel(): Promise<void> {
  if (hasChannel()) return Promise.resolve();
  if (channelWait) return channelWait;
  channelWait = new Promise<void>((resolve, reject) => {
    let waitedMs = 0;
    const timer = setInterval(() => {
      waitedMs += CHANNEL_POLL_MS;
      if (hasChannel()) {
        clearInterval(timer);
        channelWait = null;
        resolve();
      } else if (waitedMs >= CHANNEL_WAIT_MS) {
        clearInterval(timer);
        channelWait = null;
        reject(new Error(CHANNEL_MISSING_TEXT));
      }
    }, CHANNEL_POLL_MS);
  });
  return channelWait;
}

/**
 * Calls the system's command `name` with camelCase arguments. Resolves with its value; rejects
 * with a CommandError, always.
 */
export async function command<N extends CommandName>(
  name: N,
  ...rest: CommandArgsOf<N>
): Promise<CommandAnswers[N]> {
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  try {
    await waitForChannel();
    return await invoke<CommandAnswers[N]>(name, args);
  } catch (failure) {
    const error = normalizeError(failure);
    if (error.kind === 'Unauthorized' && !name.startsWith('auth_') && unauthorizedHandler) {
      try {
        unauthorizedHandler(name, error);
      } catch (handlerFailure) {
        console.error('[command] unauthorized handler failed:', handlerFailure);
      }
    }
    throw error;
  }
}

// The page's table of streamed answers, one entry per recording. It lives as long as the page
// (so an answer keeps arriving while another recording is shown) and is emptied when the user
// changes, so that nothing of one user's chat reaches the next one.
import { create } from 'zustand';
import { listen, hasChannel } from '../../shared/bridge';
import { type CommandError, command, normalizeError } from '../../shared/command';
import { trackWithFirst, track } from '../app/analytics';
import { withBusy } from '../app/busy';
import { frontendLog } from '../app/log';
import { queryClient } from '../app/queryClient';
import { useBillingGate } from '../stores/billingGate';
import { useSession, userKey } from '../stores/session';
import { type ChatBlock, type ChatHistory, type LlmChunk, blockOfError, historyComplete, newRequestId, readChatHistory } from './rules';

export type StreamStatus = 'streaming' | 'done' | 'failed';

export interface StreamEntry {
  requestId: string;
  question: string;
  chunks: LlmChunk[];
  status: StreamStatus;
  error: CommandError | null;
  /** The reread history holds this question and its answer: the entry is no longer drawn. */
  absorbed: boolean;
}

/** What the tab shows instead of the conversation's input, per recording. */
export interface ChatOverride {
  block?: ChatBlock | null;
  /** The plan lacks the chat (a refused question said so). */
  featureLocked?: boolean;
}

/** Delay of the second history read when the first one did not hold the answer yet. */
export const HISTORY_RETRY_MS = 1_500;

export const historyKey = (confId: string) => ['llm-history', confId] as const;

/**
 * The entry after a piece arrived, or null when the piece is not for it: another question's
 * id (an older question of the same recording), or an entry no longer streaming.
 */
export function acceptChunk(entry: StreamEntry | undefined, chunk: LlmChunk): StreamEntry | null {
  if (!entry || entry.status !== 'streaming' || chunk.request_id !== entry.requestId) return null;
  return { ...entry, chunks: [...entry.chunks, chunk], status: chunk.done ? 'done' : 'streaming' };
}

interface ChatStreamsState {
  entries: Record<string, StreamEntry>;
  overrides: Record<string, ChatOverride>;
  start: (confId: string, requestId: string, question: string) => void;
  chunk: (chunk: LlmChunk) => void;
  /** Marks the question's entry done or failed; false when the entry is gone or replaced. */
  finish: (confId: string, requestId: string, status: 'done' | 'failed', error?: CommandError | null) => boolean;
  absorb: (confId: string, requestId: string) => void;
  drop: (confId: string, requestId?: string) => void;
  setOverride: (confId: string, override: ChatOverride | null) => void;
  reset: () => void;
}

export const useChatStreams = create<ChatStreamsState>()((set, get) => ({
  entries: {},
  overrides: {},
  start: (confId, requestId, question) =>
    set((s) => ({
      entries: { ...s.entries, [confId]: { requestId, question, chunks: [], status: 'streaming', error: null, absorbed: false } },
    })),
  chunk: (chunk) => {
    if (!chunk || typeof chunk.conf_id !== 'string') return;
    const next = acceptChunk(get().entries[chunk.conf_id], chunk);
    if (next) set((s) => ({ entries: { ...s.entries, [chunk.conf_id]: next } }));
  },
  finish: (confId, requestId, status, error = null) => {
    const entry = get().entries[confId];
    if (!entry || entry.requestId !== requestId) return false;
    // A stream that already ended by its last piece stays done.
    const final = entry.status === 'done' ? 'done' : status;
    set((s) => ({ entries: { ...s.entries, [confId]: { ...entry, status: final, error: final === 'failed' ? error : null } } }));
    return true;
  },
  absorb: (confId, requestId) => {
    const entry = get().entries[confId];
    if (entry && entry.requestId === requestId) set((s) => ({ entries: { ...s.entries, [confId]: { ...entry, absorbed: true } } }));
  },
  drop: (confId, requestId) => {
    const entry = get().entries[confId];
    if (!entry || (requestId !== undefined && entry.requestId !== requestId)) return;
    set((s) => {
      const entries = { ...s.entries };
      delete entries[confId];
      return { entries };
    });
  },
  setOverride: (confId, override) =>
    set((s) => {
      const overrides = { ...s.overrides };
      if (override) overrides[confId] = override;
      else delete overrides[confId];
      return { overrides };
    }),
  reset: () => set({ entries: {}, overrides: {} }),
}));

let listening = false;
let lastUser: string | null = null;

/** Listens to "llm-chunk" once for the page and empties the table when the user changes. */
export function ensureChunkListener(): void {
  if (listening || !hasChannel()) return;
  listening = true;
  lastUser = userKey(useSession.getState().user);
  useSession.subscribe((s) => {
    const now = userKey(s.user);
    if (now !== lastUser) {
      lastUser = now;
      useChatStreams.getState().reset();
    }
  });
  listen<LlmChunk>('llm-chunk', (message) => useChatStreams.getState().chunk(message.payload)).catch((failure) => {
    listening = false;
    console.error('[chat] listen llm-chunk failed:', failure);
  });
}

/** How many messages the tab shows for `confId`: the history's plus an unabsorbed question and answer. */
export function shownCount(confId: string): number {
  const history = queryClient.getQueryData<ChatHistory>(historyKey(confId));
  const entry = useChatStreams.getState().entries[confId];
  return (history?.messages.length ?? 0) + (entry && !entry.absorbed ? 2 : 0);
}

function stillCurrent(confId: string, requestId: string): boolean {
  return useChatStreams.getState().entries[confId]?.requestId === requestId;
}

export async function readHistory(confId: string): Promise<ChatHistory> {
  return readChatHistory(await command('llm_history', { confId }));
}

/** Takes the counters of `fresh` and keeps the shown messages. */
function takeCounters(confId: string, fresh: ChatHistory): void {
  queryClient.setQueryData<ChatHistory>(historyKey(confId), (old) => (old ? { ...fresh, messages: old.messages } : fresh));
}

/**
 * After an answer ended: the history replaces the shown conversation when it is complete; else
 * only its counters are taken and it is read once more a little later.
 */
export async function rereadAfterAnswer(
  confId: string,
  requestId: string,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((ok) => setTimeout(ok, ms)),
): Promise<void> {
  for (let attempt = 1; attempt <= 2; attempt++) {
    if (!stillCurrent(confId, requestId)) return;
    const expected = shownCount(confId);
    let fresh: ChatHistory;
    try {
      fresh = await readHistory(confId);
    } catch (failure) {
      frontendLog('warn', `чат: история после ответа не прочитана (попытка ${attempt}): ${normalizeError(failure).message}`);
      return;
    }
    if (!stillCurrent(confId, requestId)) return;
    if (historyComplete(fresh, expected)) {
      queryClient.setQueryData(historyKey(confId), fresh);
      useChatStreams.getState().absorb(confId, requestId);
      frontendLog('info', `чат: история после ответа полная (попытка ${attempt}, сообщений ${fresh.messages.length}, показано ${expected})`);
      return;
    }
    takeCounters(confId, fresh);
    frontendLog(
      'info',
      `чат: история после ответа неполная (попытка ${attempt}, сообщений ${fresh.messages.length}, показано ${expected})` +
        (attempt === 1 ? `, повтор через ${HISTORY_RETRY_MS} мс` : ''),
    );
    if (attempt === 1) await sleep(HISTORY_RETRY_MS);
  }
}

/** After a failed answer: the history is kept only when it has not fewer messages than shown. */
async function rereadAfterFailure(confId: string, requestId: string): Promise<void> {
  const expected = shownCount(confId);
  try {
    const fresh = await readHistory(confId);
    if (!stillCurrent(confId, requestId)) return;
    if (fresh.messages.length >= expected) {
      queryClient.setQueryData(historyKey(confId), fresh);
      useChatStreams.getState().absorb(confId, requestId);
    } else {
      takeCounters(confId, fresh);
    }
  } catch (failure) {
    console.warn('[chat] history after a failed answer:', normalizeError(failure).message);
  }
}

const BLOCKING = new Set(['chat.questions_limit', 'chat.conference_limit', 'subscription.org_required', 'subscription.seat_required']);

function onFailure(confId: string, requestId: string, error: CommandError): void {
  const streams = useChatStreams.getState();
  if (BLOCKING.has(error.code)) {
    const quota = queryClient.getQueryData<ChatHistory>(historyKey(confId))?.chat_quota;
    streams.drop(confId, requestId);
    streams.setOverride(confId, { block: blockOfError(error.code, error.params, quota) });
    return;
  }
  if (error.code === 'subscription.feature_not_available') {
    streams.drop(confId, requestId);
    streams.setOverride(confId, { featureLocked: true });
    useBillingGate.getState().patch({ paywallFeature: 'chat' });
    return;
  }
  streams.finish(confId, requestId, 'failed', error);
  if (error.code === 'chat.terms_required') return;
  track('ai_chat_failed', { conference_id: confId, code: error.code });
  void rereadAfterFailure(confId, requestId);
}

/** Asks `question` about the recording; the answer arrives in the stream table. */
export async function askQuestion(confId: string, question: string): Promise<void> {
  ensureChunkListener();
  const requestId = newRequestId();
  const streams = useChatStreams.getState();
  streams.setOverride(confId, null);
  streams.start(confId, requestId, question);
  trackWithFirst('ai_chat_asked', { conference_id: confId });
  try {
    await withBusy('llm_stream', () => command('llm_ask', { confId, question, regenerate: false, requestId }));
  } catch (failure) {
    if (stillCurrent(confId, requestId)) onFailure(confId, requestId, normalizeError(failure));
    return;
  }
  if (useChatStreams.getState().finish(confId, requestId, 'done')) await rereadAfterAnswer(confId, requestId);
}

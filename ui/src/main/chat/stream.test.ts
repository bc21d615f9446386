import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryClient } from '../app/queryClient';
import { useSession } from '../stores/session';
import type { ChatHistory, LlmChunk } from './rules';
import { acceptChunk, askQuestion, historyKey, useChatStreams } from './stream';

// The shell's bridge as a table of command answers; "llm-chunk" is pushed by the test.
type Handler = (m: { event: string; id: number; payload: unknown }) => void;
let answers: Record<string, Array<() => Promise<unknown>>> = {};
let calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let chunkHandler: Handler | null = null;

function history(texts: Array<[string, string]>, over: Partial<ChatHistory> = {}): ChatHistory {
  return {
    messages: texts.map(([role, text], i) => ({ id: i + 1, role, text, created_at: '2026-03-02T10:00:00Z' })),
    context_usage: 0,
    is_limit_reached: false,
    suggested_questions: [],
    short_summary: '',
    chat_quota: null,
    unavailable_reason: null,
    ...over,
  };
}

function push(payload: Partial<LlmChunk>) {
  chunkHandler?.({ event: 'llm-chunk', id: 1, payload: { conf_id: 'c1', text: '', done: false, ...payload } });
}

beforeEach(() => {
  answers = {};
  calls = [];
  (globalThis as { window?: unknown }).window = {
    __MK__: {
      label: 'main',
      invoke: (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const next = answers[cmd]?.shift();
        return next ? next() : Promise.resolve(cmd === 'busy_begin' ? 1 : null);
      },
      listen: (_event: string, handler: Handler) => {
        chunkHandler = handler;
        return Promise.resolve(() => Promise.resolve());
      },
    },
  };
  useChatStreams.getState().reset();
  queryClient.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('accepting pieces', () => {
  const entry = { requestId: 'r2', question: 'q', chunks: [], status: 'streaming' as const, error: null, absorbed: false };
  const piece = (over: Partial<LlmChunk>): LlmChunk => ({ request_id: 'r2', conf_id: 'c1', text: 'x', done: false, ...over });
  const rows: Array<{ name: string; e: typeof entry | undefined; p: LlmChunk; accepted: boolean; status?: string }> = [
    { name: 'a piece of the entry', e: entry, p: piece({}), accepted: true, status: 'streaming' },
    { name: 'the last piece ends the stream', e: entry, p: piece({ done: true }), accepted: true, status: 'done' },
    { name: 'a piece of an older question', e: entry, p: piece({ request_id: 'r1' }), accepted: false },
    { name: 'a piece after the stream ended', e: { ...entry, status: 'done' as never }, p: piece({}), accepted: false },
    { name: 'a piece without an entry', e: undefined, p: piece({}), accepted: false },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const next = acceptChunk(row.e, row.p);
      expect(next !== null).toBe(row.accepted);
      if (next) expect(next.status).toBe(row.status);
    });
  }
});

describe('asking', () => {
  it('streams pieces into the entry, then takes the complete history', async () => {
    let finishAsk: (v: unknown) => void = () => {};
    answers.llm_ask = [() => new Promise((ok) => (finishAsk = ok))];
    answers.llm_history = [() => Promise.resolve(history([['user', 'Итоги?'], ['assistant', 'Всё решено.']]))];
    const asking = askQuestion('c1', 'Итоги?');
    await vi.waitFor(() => expect(calls.some((c) => c.cmd === 'llm_ask')).toBe(true));
    const ask = calls.find((c) => c.cmd === 'llm_ask')!.args;
    expect(ask).toMatchObject({ confId: 'c1', question: 'Итоги?', regenerate: false });
    const requestId = ask.requestId as string;
    push({ request_id: requestId, text: 'Всё ' });
    push({ request_id: 'older', text: 'чужое' });
    push({ request_id: requestId, text: 'решено.', context_usage: 7 });
    const entry = useChatStreams.getState().entries.c1;
    expect(entry.chunks.map((c) => c.text).join('')).toBe('Всё решено.');
    expect(entry.status).toBe('streaming');
    finishAsk(null);
    await asking;
    expect(useChatStreams.getState().entries.c1).toMatchObject({ status: 'done', absorbed: true });
    expect(queryClient.getQueryData<ChatHistory>(historyKey('c1'))?.messages).toHaveLength(2);
    expect(calls.filter((c) => c.cmd === 'busy_begin').map((c) => c.args.kind)).toEqual(['llm_stream']);
    expect(calls.some((c) => c.cmd === 'busy_end')).toBe(true);
    const logs = calls.filter((c) => c.cmd === 'frontend_log').map((c) => c.args.message as string);
    expect(logs).toHaveLength(1);
    expect(logs[0].startsWith('чат: история после ответа')).toBe(true);
  });

  it('an incomplete history gives only its counters, and is read again 1500 ms later', async () => {
    vi.useFakeTimers();
    queryClient.setQueryData(historyKey('c1'), history([]));
    answers.llm_history = [
      () => Promise.resolve(history([['user', 'Итоги?']], { context_usage: 40 })),
      () => Promise.resolve(history([['user', 'Итоги?'], ['assistant', 'Готово']], { context_usage: 41 })),
    ];
    const asking = askQuestion('c1', 'Итоги?');
    await vi.advanceTimersByTimeAsync(0);
    expect(queryClient.getQueryData<ChatHistory>(historyKey('c1'))).toMatchObject({ context_usage: 40, messages: [] });
    expect(useChatStreams.getState().entries.c1.absorbed).toBe(false);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(calls.filter((c) => c.cmd === 'llm_history')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await asking;
    expect(calls.filter((c) => c.cmd === 'llm_history')).toHaveLength(2);
    expect(queryClient.getQueryData<ChatHistory>(historyKey('c1'))?.messages).toHaveLength(2);
    expect(useChatStreams.getState().entries.c1.absorbed).toBe(true);
  });

  const blocking: Array<{ code: string; params: Record<string, string>; override: unknown }> = [
    { code: 'chat.questions_limit', params: { period_end: '2026-04-01' }, override: { block: { kind: 'questions_limit', periodEnd: '2026-04-01', bot: false } } },
    { code: 'chat.conference_limit', params: {}, override: { block: { kind: 'conference_limit', max: 30 } } },
    { code: 'subscription.seat_required', params: {}, override: { block: { kind: 'no_seat' } } },
    { code: 'subscription.feature_not_available', params: {}, override: { featureLocked: true } },
  ];
  for (const row of blocking) {
    it(`${row.code} removes the question and sets the block`, async () => {
      answers.llm_ask = [() => Promise.reject({ kind: 'Api', code: row.code, params: row.params, message: row.code })];
      await askQuestion('c1', 'Ещё?');
      expect(useChatStreams.getState().entries.c1).toBeUndefined();
      expect(useChatStreams.getState().overrides.c1).toEqual(row.override);
      expect(calls.some((c) => c.cmd === 'llm_history')).toBe(false);
    });
  }

  it('another failure keeps the question with the error and rereads the history', async () => {
    answers.llm_ask = [() => Promise.reject({ kind: 'Network', code: 'network.timeout', params: {}, message: 't' })];
    answers.llm_history = [() => Promise.resolve(history([]))];
    await askQuestion('c1', 'Ещё?');
    await vi.waitFor(() => expect(calls.some((c) => c.cmd === 'llm_history')).toBe(true));
    expect(useChatStreams.getState().entries.c1).toMatchObject({ status: 'failed', absorbed: false, error: { code: 'network.timeout' } });
  });

  it('a change of user empties the table, and a late end of the old question changes nothing', async () => {
    useSession.getState().setUser({ id: 7 });
    let finishAsk: (v: unknown) => void = () => {};
    answers.llm_ask = [() => new Promise((ok) => (finishAsk = ok))];
    const asking = askQuestion('c1', 'Итоги?');
    await vi.waitFor(() => expect(calls.some((c) => c.cmd === 'llm_ask')).toBe(true));
    expect(useChatStreams.getState().entries.c1).toBeDefined();
    useSession.getState().setUser(null);
    expect(useChatStreams.getState().entries).toEqual({});
    finishAsk(null);
    await asking;
    expect(useChatStreams.getState().entries).toEqual({});
    expect(calls.some((c) => c.cmd === 'llm_history')).toBe(false);
  });
});

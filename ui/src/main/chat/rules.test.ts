import { describe, expect, it } from 'vitest';
import {
  type ChatHistory,
  type ChatQuota,
  type LlmChunk,
  answerText,
  blockOfError,
  blockOfHistory,
  historyComplete,
  lastContextUsage,
  lowQuota,
  newRequestId,
  openSuggestions,
  participants,
  readChatHistory,
  segmentsOf,
} from './rules';

const chunk = (over: Partial<LlmChunk>): LlmChunk => ({ request_id: 'r1', conf_id: 'c1', text: '', done: false, ...over });

function history(over: Partial<ChatHistory> = {}): ChatHistory {
  return {
    messages: [],
    context_usage: 0,
    is_limit_reached: false,
    suggested_questions: [],
    short_summary: '',
    chat_quota: null,
    unavailable_reason: null,
    ...over,
  };
}

const msg = (role: string, text: string, id = 1) => ({ id, role, text, created_at: '2026-03-02T10:00:00Z' });

describe('chunk assembly', () => {
  it('reasoning and text join their previous segment; tool pieces add segments', () => {
    const segments = segmentsOf([
      chunk({ type: 'reasoning', text: 'Думаю' }),
      chunk({ type: 'reasoning', text: '…' }),
      chunk({ type: 'tool_call', name: 'get_transcript', args: { from_sec: 0 } }),
      chunk({ type: 'tool_result', content: 'реплики' }),
      chunk({ text: 'Ответ' }),
      chunk({ type: 'text', text: ': да' }),
      chunk({ type: 'reasoning', text: 'Ещё' }),
      chunk({ type: null, text: '.' }),
      chunk({ text: '', done: true }),
    ]);
    expect(segments).toEqual([
      { kind: 'reasoning', text: 'Думаю…' },
      { kind: 'tool_call', name: 'get_transcript', args: { from_sec: 0 } },
      { kind: 'tool_result', content: 'реплики' },
      { kind: 'text', text: 'Ответ: да' },
      { kind: 'reasoning', text: 'Ещё' },
      { kind: 'text', text: '.' },
    ]);
    expect(answerText(segments)).toBe('Ответ: да.');
  });

  it('an unknown type counts as text; empty pieces start nothing', () => {
    expect(segmentsOf([chunk({ type: 'delta', text: 'a' }), chunk({ text: 'b' })])).toEqual([{ kind: 'text', text: 'ab' }]);
    expect(segmentsOf([chunk({ text: '' }), chunk({ type: 'reasoning', text: '' })])).toEqual([]);
  });

  it('the last reported context usage wins', () => {
    expect(lastContextUsage([chunk({ context_usage: 10 }), chunk({ context_usage: 12.5 }), chunk({})])).toBe(12.5);
    expect(lastContextUsage([chunk({})])).toBeNull();
  });
});

describe('history completeness', () => {
  const rows: Array<{ name: string; server: ChatHistory; shown: number; complete: boolean }> = [
    { name: 'as many messages, last not empty', server: history({ messages: [msg('user', 'q'), msg('assistant', 'a')] }), shown: 2, complete: true },
    { name: 'more messages than shown', server: history({ messages: [msg('user', 'q'), msg('assistant', 'a')] }), shown: 1, complete: true },
    { name: 'fewer messages than shown', server: history({ messages: [msg('user', 'q')] }), shown: 2, complete: false },
    { name: 'the last message is empty', server: history({ messages: [msg('user', 'q'), msg('assistant', ' ')] }), shown: 2, complete: false },
    { name: 'no messages at all', server: history(), shown: 0, complete: false },
  ];
  for (const row of rows) {
    it(row.name, () => expect(historyComplete(row.server, row.shown)).toBe(row.complete));
  }
});

describe('participants', () => {
  it('speakers with speeches and a name, by count then first appearance', () => {
    const speeches = [3, 1, 2, 1, 3, 2, 4, 5].map((speaker_id) => ({ speaker_id }));
    const speakers = [
      { id: 1, name: 'Анна' },
      { id: 2, name: 'Борис' },
      { id: 3, name: 'Вера' },
      { id: 4, name: '  ' },
      { id: 5, name: 'Глеб' },
      { id: 6, name: 'Без реплик' },
    ];
    expect(participants(speeches, speakers).map((p) => p.name)).toEqual(['Вера', 'Анна', 'Борис', 'Глеб']);
  });
});

describe('blocks', () => {
  const quota = (over: Partial<ChatQuota> = {}): ChatQuota => ({ limit: 10, used: 10, remaining: 0, period_end: '2026-04-01T00:00:00Z', ...over });
  const errors: Array<{ code: string; params?: Record<string, string>; q?: ChatQuota; block: unknown }> = [
    { code: 'chat.questions_limit', params: { period_end: '2026-04-05' }, block: { kind: 'questions_limit', periodEnd: '2026-04-05', bot: false } },
    { code: 'chat.questions_limit', q: quota({ channel: 'telegram' }), block: { kind: 'questions_limit', periodEnd: '2026-04-01T00:00:00Z', bot: true } },
    { code: 'chat.questions_limit', block: { kind: 'questions_limit', periodEnd: null, bot: false } },
    { code: 'chat.conference_limit', params: { max_questions: '50' }, block: { kind: 'conference_limit', max: 50 } },
    { code: 'chat.conference_limit', block: { kind: 'conference_limit', max: 30 } },
    { code: 'subscription.org_required', block: { kind: 'no_subscription' } },
    { code: 'subscription.seat_required', block: { kind: 'no_seat' } },
    { code: 'chat.terms_required', block: null },
    { code: 'chat.provider_busy', block: null },
  ];
  for (const row of errors) {
    it(`error ${row.code} ${JSON.stringify(row.params ?? {})}`, () => expect(blockOfError(row.code, row.params, row.q)).toEqual(row.block));
  }

  const histories: Array<{ name: string; h: ChatHistory | undefined; block: unknown }> = [
    { name: 'nothing read', h: undefined, block: null },
    { name: 'an open chat', h: history({ chat_quota: quota({ remaining: 4 }) }), block: null },
    { name: 'the reason names the seat', h: history({ unavailable_reason: 'seat_required' }), block: { kind: 'no_seat' } },
    {
      name: 'the reason names the subscription',
      h: history({ unavailable_reason: 'organization_subscription_required', is_limit_reached: true }),
      block: { kind: 'no_subscription' },
    },
    { name: 'the limit mark', h: history({ is_limit_reached: true }), block: { kind: 'conference_limit', max: 30 } },
    { name: 'a quota with nothing left', h: history({ chat_quota: quota() }), block: { kind: 'questions_limit', periodEnd: '2026-04-01T00:00:00Z', bot: false } },
    { name: 'an unknown reason is no block', h: history({ unavailable_reason: 'something' }), block: null },
  ];
  for (const row of histories) {
    it(`history: ${row.name}`, () => expect(blockOfHistory(row.h)).toEqual(row.block));
  }

  it('the low-quota line shows with 1 to 3 questions left', () => {
    expect(lowQuota(quota({ remaining: 0 }))).toBeNull();
    expect(lowQuota(quota({ remaining: 1 }))).toEqual({ count: 1, periodEnd: '2026-04-01T00:00:00Z', bot: false });
    expect(lowQuota(quota({ remaining: 3, channel: 'telegram_bot' }))?.bot).toBe(true);
    expect(lowQuota(quota({ remaining: 4 }))).toBeNull();
    expect(lowQuota(null)).toBeNull();
  });
});

describe('reading a chat reply', () => {
  it('fills what is missing and refuses what is not a chat', () => {
    expect(readChatHistory({ messages: [{ id: 1, role: 'user', text: null }] })).toEqual(
      history({ messages: [{ id: 1, role: 'user', text: '' } as never] }),
    );
    expect(() => readChatHistory(null)).toThrow();
    expect(() => readChatHistory([])).toThrow();
  });
});

describe('suggestions and ids', () => {
  it('leaves out questions already asked', () => {
    const h = history({ messages: [msg('user', 'Кто что решил?')], suggested_questions: ['Кто что решил?', 'Какие сроки?', ' '] });
    expect(openSuggestions(h)).toEqual(['Какие сроки?']);
    expect(openSuggestions(h, ['Какие сроки? '])).toEqual([]);
  });

  it('request ids are distinct UUIDs', () => {
    const a = newRequestId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newRequestId()).not.toBe(a);
  });
});

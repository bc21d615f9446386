import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SettleSequence } from './controller';
import type { Draft } from './rules';
import { testDraft } from './testDraft';

// A failed one-byte draft with an order, unless told otherwise.
function draft(over: Partial<Draft>): Draft {
  return testDraft({ status: 'failed', created_at: 0, size_bytes: 1, duration_ms: 1, order_code: 'o1', ...over });
}

describe('SettleSequence', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function sequence(drafts: { current: Draft[] }, answers: number[] = []) {
    const calledAt: number[] = [];
    const settled = vi.fn();
    const start = Date.now();
    const s = new SettleSequence(
      () => drafts.current,
      async () => {
        calledAt.push(Date.now() - start);
        return answers.shift() ?? 0;
      },
      settled,
    );
    return { s, calledAt, settled };
  }

  it('calls with the growing wait and stops after 6 calls without a processing draft', async () => {
    const drafts = { current: [draft({})] };
    const { s, calledAt, settled } = sequence(drafts, [0, 1]);
    s.restart();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(calledAt).toEqual([1500, 4500, 10500, 22500, 37500, 52500]);
    expect(settled).toHaveBeenCalledTimes(1);
  });

  it('goes on past 6 calls while a draft is processing with an order, one call at a time', async () => {
    const drafts = { current: [draft({ status: 'processing' })] };
    const { s, calledAt } = sequence(drafts);
    s.restart();
    await vi.advanceTimersByTimeAsync(52_500 + 15_000 * 2);
    expect(calledAt).toHaveLength(8);
    s.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calledAt).toHaveLength(8);
  });

  it('does nothing without drafts to settle; a restart begins the count again', async () => {
    const drafts = { current: [draft({ order_code: null })] };
    const { s, calledAt } = sequence(drafts);
    s.restart();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calledAt).toEqual([]);
    drafts.current = [draft({})];
    s.restart();
    await vi.advanceTimersByTimeAsync(4_500);
    s.restart();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(calledAt).toEqual([60_000 + 1_500, 60_000 + 4_500, 60_000 + 6_000]);
  });
});

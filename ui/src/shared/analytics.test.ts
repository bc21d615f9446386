import { describe, expect, it } from 'vitest';
import { ANALYTICS_EVENTS, CRASH_MESSAGE_MAX_CHARS, checkRelayPayload, scrubCrashMessage } from './analytics';

describe('analytics relay', () => {
  const rows: Array<{ name: string; payload: unknown; ok: boolean }> = [
    { name: 'known event, allowed props', payload: { event: 'call_detected', props: { platform: 'zoom', confidence: 0.9 } }, ok: true },
    { name: 'known event, no props', payload: { event: 'app_opened' }, ok: true },
    { name: 'unknown event', payload: { event: 'steal_everything', props: {} }, ok: false },
    { name: 'prototype name is not an event', payload: { event: 'toString', props: {} }, ok: false },
    { name: 'extra property', payload: { event: 'call_detected', props: { platform: 'zoom', email: 'a@b.c' } }, ok: false },
    { name: 'props not an object', payload: { event: 'call_detected', props: 'platform' }, ok: false },
    { name: 'props an array', payload: { event: 'call_detected', props: ['platform'] }, ok: false },
    { name: 'not an object', payload: 'call_detected', ok: false },
  ];
  for (const row of rows) it(row.name, () => expect(checkRelayPayload(row.payload).ok).toBe(row.ok));

  it('knows the 73 events', () => expect(Object.keys(ANALYTICS_EVENTS)).toHaveLength(73));
});

describe('crash message for analytics', () => {
  const rows: Array<{ name: string; message: string; expected: string }> = [
    { name: 'home folder', message: 'open /home/olga/.local/share/x failed', expected: 'open ~/.local/share/x failed' },
    { name: 'root home', message: 'cannot read /root/.config', expected: 'cannot read ~/.config' },
    { name: 'bearer value', message: 'header Authorization: Bearer abc.def-ghi', expected: 'header Authorization: Bearer [redacted]' },
    { name: 'JWT', message: 'token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.sig rejected', expected: 'token [redacted] rejected' },
    { name: 'named secret', message: 'refresh_token=q1w2e3; retry', expected: 'refresh_token=[redacted]; retry' },
    { name: 'long opaque run', message: 'key 0123456789abcdef0123456789abcdef0123 bad', expected: 'key [redacted] bad' },
    { name: 'ordinary text untouched', message: 'index out of bounds: the len is 3 but the index is 7', expected: 'index out of bounds: the len is 3 but the index is 7' },
  ];
  for (const row of rows) it(row.name, () => expect(scrubCrashMessage(row.message)).toBe(row.expected));

  it('is shortened', () => {
    const out = scrubCrashMessage('x '.repeat(1000));
    expect(out.length).toBe(CRASH_MESSAGE_MAX_CHARS);
    expect(out.endsWith('…')).toBe(true);
  });
});

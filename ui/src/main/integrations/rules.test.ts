import { describe, expect, it } from 'vitest';
import type { McpConnection, PersonalToken } from './data';
import { type LastUsed, TOKEN_NAME_MAX, clampTokenName, connectionRows, lastUsed, mayCreateToken, mcpLocked } from './rules';

const NOW = Date.UTC(2026, 2, 2, 9, 0, 0);
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe('when it was last used', () => {
  const rows: Array<{ name: string; at: string | null; expected: LastUsed }> = [
    { name: 'never', at: null, expected: { unit: 'never' } },
    { name: 'empty text', at: '', expected: { unit: 'never' } },
    { name: 'unreadable', at: 'вчера', expected: { unit: 'never' } },
    { name: 'this second', at: ago(0), expected: { unit: 'now' } },
    { name: '59 s', at: ago(59_999), expected: { unit: 'now' } },
    { name: 'a clock ahead of ours', at: ago(-5 * MIN), expected: { unit: 'now' } },
    { name: 'exactly a minute', at: ago(MIN), expected: { unit: 'minutes', count: 1 } },
    { name: '59 min 59 s', at: ago(HOUR - 1_000), expected: { unit: 'minutes', count: 59 } },
    { name: 'exactly an hour', at: ago(HOUR), expected: { unit: 'hours', count: 1 } },
    { name: '23 h 59 min', at: ago(DAY - MIN), expected: { unit: 'hours', count: 23 } },
    { name: 'exactly a day', at: ago(DAY), expected: { unit: 'days', count: 1 } },
    { name: '45 days', at: ago(45 * DAY + 3 * HOUR), expected: { unit: 'days', count: 45 } },
    // The backend's times without a zone are UTC.
    { name: 'a time without a zone', at: '2026-03-02T08:30:00', expected: { unit: 'minutes', count: 30 } },
  ];
  for (const row of rows) it(row.name, () => expect(lastUsed(row.at, NOW)).toEqual(row.expected));
});

describe('connections and tokens in one list', () => {
  const connection = (id: number, created: string, name: string | null = `app ${id}`): McpConnection => ({
    id,
    client_name: name,
    created_at: created,
    last_used_at: null,
  });
  const token = (id: number, created: string): PersonalToken => ({
    id,
    name: `token ${id}`,
    prefix: `mkc_${id}`,
    created_at: created,
    last_used_at: '2026-03-01T10:00:00Z',
    expires_at: '2027-03-01T10:00:00Z',
  });

  it('newest first across both kinds', () => {
    const rows = connectionRows(
      [connection(1, '2026-01-01T10:00:00Z'), connection(2, '2026-02-20T10:00:00Z')],
      [token(3, '2026-02-01T10:00:00Z'), token(4, '2026-03-01T10:00:00Z')],
    );
    expect(rows.map((r) => `${r.kind}:${r.id}`)).toEqual(['token:4', 'browser:2', 'token:3', 'browser:1']);
  });

  it('keeps what each kind shows', () => {
    const [t, c] = connectionRows([connection(1, '2026-01-01T10:00:00Z', null)], [token(3, '2026-02-01T10:00:00Z')]);
    expect(t).toEqual({
      kind: 'token',
      id: 3,
      name: 'token 3',
      prefix: 'mkc_3',
      createdAt: '2026-02-01T10:00:00Z',
      lastUsedAt: '2026-03-01T10:00:00Z',
      expiresAt: '2027-03-01T10:00:00Z',
    });
    expect(c).toMatchObject({ kind: 'browser', name: null, prefix: null, expiresAt: null, lastUsedAt: null });
  });

  it('an unreadable date sorts last; equal dates keep connections first', () => {
    const rows = connectionRows(
      [connection(1, 'bad'), connection(2, '2026-02-01T10:00:00Z')],
      [token(3, '2026-02-01T10:00:00Z')],
    );
    expect(rows.map((r) => `${r.kind}:${r.id}`)).toEqual(['browser:2', 'token:3', 'browser:1']);
  });

  it('a list still loading or failed adds nothing', () => {
    expect(connectionRows(undefined, null)).toEqual([]);
    expect(connectionRows(undefined, [token(3, '2026-02-01T10:00:00Z')]).map((r) => r.id)).toEqual([3]);
  });
});

describe('MCP closed by every plan', () => {
  const ws = (available: boolean) => ({ id: 'w', name: 'w', is_personal: true, mcp_available: available, reason: null });
  const rows = [
    { name: 'all closed', workspaces: [ws(false), ws(false)], locked: true },
    { name: 'one open', workspaces: [ws(false), ws(true)], locked: false },
    { name: 'all open', workspaces: [ws(true)], locked: false },
    { name: 'no workspaces listed', workspaces: [], locked: false },
  ];
  for (const row of rows) it(row.name, () => expect(mcpLocked({ workspaces: row.workspaces })).toBe(row.locked));
  it('no summary', () => expect(mcpLocked(undefined)).toBe(false));
});

describe('token form', () => {
  it('keeps at most 64 characters, counting letters outside the basic plane as one', () => {
    expect(clampTokenName('a'.repeat(70))).toHaveLength(TOKEN_NAME_MAX);
    expect(Array.from(clampTokenName('😀'.repeat(70)))).toHaveLength(TOKEN_NAME_MAX);
    expect(clampTokenName('Cursor')).toBe('Cursor');
  });

  const rows = [
    { name: 'Cursor', busy: false, may: true },
    { name: '  x  ', busy: false, may: true },
    { name: '   ', busy: false, may: false },
    { name: '', busy: false, may: false },
    { name: 'Cursor', busy: true, may: false },
  ];
  for (const row of rows) {
    it(`create with ${JSON.stringify(row.name)}${row.busy ? ' while busy' : ''}`, () =>
      expect(mayCreateToken(row.name, row.busy)).toBe(row.may));
  }
});

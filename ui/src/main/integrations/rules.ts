// The rules of the cloud MCP tab: which blocks it shows, the one list of connections and tokens,
// how long ago something was last used, and the token form's limits.
import { backendTimeMs } from '../reports/rules';
import type { McpConnection, McpSummary, PersonalToken } from './data';

/** Every workspace the summary lists has MCP closed by its plan (an empty list closes nothing). */
export function mcpLocked(summary: Pick<McpSummary, 'workspaces'> | null | undefined): boolean {
  const workspaces = summary?.workspaces ?? [];
  return workspaces.length > 0 && workspaces.every((w) => w.mcp_available !== true);
}

export interface ConnectionRow {
  kind: 'browser' | 'token';
  id: number;
  /** A browser connection may have no name. */
  name: string | null;
  prefix: string | null;
  createdAt: string;
  lastUsedAt: string | null;
  expiresAt: string | null;
}

/** Browser connections and tokens in one list, newest first; an unreadable date sorts last. */
export function connectionRows(
  connections: readonly McpConnection[] | null | undefined,
  tokens: readonly PersonalToken[] | null | undefined,
): ConnectionRow[] {
  const rows: ConnectionRow[] = [
    ...(connections ?? []).map(
      (c): ConnectionRow => ({
        kind: 'browser',
        id: c.id,
        name: c.client_name ?? null,
        prefix: null,
        createdAt: c.created_at,
        lastUsedAt: c.last_used_at ?? null,
        expiresAt: null,
      }),
    ),
    ...(tokens ?? []).map(
      (t): ConnectionRow => ({
        kind: 'token',
        id: t.id,
        name: t.name,
        prefix: t.prefix,
        createdAt: t.created_at,
        lastUsedAt: t.last_used_at ?? null,
        expiresAt: t.expires_at,
      }),
    ),
  ];
  const at = (row: ConnectionRow) => backendTimeMs(row.createdAt) ?? -Infinity;
  // Array.prototype.sort is stable: equal dates keep connections before tokens.
  return rows.sort((a, b) => at(b) - at(a));
}

export type LastUsed =
  | { unit: 'never' }
  | { unit: 'now' }
  | { unit: 'minutes' | 'hours' | 'days'; count: number };

const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

/**
 * When something was last used, in whole units: under a minute (or in the future, a clock ahead
 * of ours) is "now"; no time, or one that does not read, is "never".
 */
export function lastUsed(lastUsedAt: string | null | undefined, nowMs: number): LastUsed {
  const at = backendTimeMs(lastUsedAt);
  if (at === null) return { unit: 'never' };
  const ago = nowMs - at;
  if (ago < MINUTE_MS) return { unit: 'now' };
  if (ago < HOUR_MS) return { unit: 'minutes', count: Math.floor(ago / MINUTE_MS) };
  if (ago < DAY_MS) return { unit: 'hours', count: Math.floor(ago / HOUR_MS) };
  return { unit: 'days', count: Math.floor(ago / DAY_MS) };
}

/** The page's clock for the relative times; the browser tests fix it. */
export function nowMs(): number {
  return Date.now();
}

export const TOKEN_NAME_MAX = 64;
export const TOKEN_EXPIRY_DAYS = [30, 90, 365, 1825] as const;
export type TokenExpiry = (typeof TOKEN_EXPIRY_DAYS)[number];
export const DEFAULT_TOKEN_EXPIRY: TokenExpiry = 365;

/** What the name field keeps of a typed or pasted name. */
export function clampTokenName(text: string): string {
  return Array.from(text).slice(0, TOKEN_NAME_MAX).join('');
}

/** "Создать токен" works when no request runs and the trimmed name is not empty. */
export function mayCreateToken(name: string, busy: boolean): boolean {
  return !busy && name.trim() !== '';
}

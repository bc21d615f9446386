// The assistants the connect dialog offers, in the order and groups the pick step shows them, and
// how each one connects: the browser sign-in of its own connector, a personal token, or both.

export type ClientKind =
  | 'claude_ai'
  | 'chatgpt'
  | 'grok'
  | 'cursor'
  | 'vscode'
  | 'windsurf'
  | 'zed'
  | 'cline'
  | 'sourcecraft'
  | 'claude_code'
  | 'codex'
  | 'gemini_cli'
  | 'opencode'
  | 'gigacode'
  | 'other';

/** "other" stands alone, without a heading. */
export type ClientGroup = 'chat' | 'editors' | 'terminal' | 'other';

export interface ClientInfo {
  kind: ClientKind;
  /** The display name; null for "other", whose name is a text of the page. */
  name: string | null;
  group: ClientGroup;
  /** Connects through its own browser sign-in (the browser step comes first). */
  browser: boolean;
  /** Offers a personal token. */
  token: boolean;
  /** The connector page of a chat assistant, opened from the browser step. */
  site?: { label: string; url: string };
}

export const CLIENTS: readonly ClientInfo[] = [
  {
    kind: 'claude_ai',
    name: 'Claude',
    group: 'chat',
    browser: true,
    token: false,
    site: { label: 'claude.ai', url: 'https://claude.ai/settings/connectors' },
  },
  {
    kind: 'chatgpt',
    name: 'ChatGPT',
    group: 'chat',
    browser: true,
    token: false,
    site: { label: 'chatgpt.com', url: 'https://chatgpt.com/#settings/Connectors' },
  },
  {
    kind: 'grok',
    name: 'Grok',
    group: 'chat',
    browser: true,
    token: false,
    site: { label: 'grok.com', url: 'https://grok.com/?_s=connectors' },
  },
  { kind: 'cursor', name: 'Cursor', group: 'editors', browser: false, token: true },
  { kind: 'vscode', name: 'VS Code', group: 'editors', browser: false, token: true },
  { kind: 'windsurf', name: 'Windsurf', group: 'editors', browser: false, token: true },
  { kind: 'zed', name: 'Zed', group: 'editors', browser: false, token: true },
  { kind: 'cline', name: 'Cline', group: 'editors', browser: false, token: true },
  { kind: 'sourcecraft', name: 'SourceCraft', group: 'editors', browser: false, token: true },
  { kind: 'claude_code', name: 'Claude Code', group: 'terminal', browser: true, token: true },
  { kind: 'codex', name: 'Codex CLI', group: 'terminal', browser: false, token: true },
  { kind: 'gemini_cli', name: 'Gemini CLI', group: 'terminal', browser: false, token: true },
  { kind: 'opencode', name: 'OpenCode', group: 'terminal', browser: false, token: true },
  { kind: 'gigacode', name: 'GigaCode', group: 'terminal', browser: false, token: true },
  { kind: 'other', name: null, group: 'other', browser: false, token: true },
];

export const CLIENT_GROUPS: readonly ClientGroup[] = ['chat', 'editors', 'terminal', 'other'];

export function clientInfo(kind: ClientKind): ClientInfo {
  return CLIENTS.find((c) => c.kind === kind)!;
}

/** The chat assistants connect only in the browser: no token, no set-up text. */
export function isChatAssistant(kind: ClientKind): boolean {
  return clientInfo(kind).group === 'chat';
}

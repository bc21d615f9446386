// What the user pastes into an assistant to reach the cloud MCP server: the set-up text of each
// kind with a personal token, the browser-sign-in command of Claude Code, and a test call.
import type { ClientKind } from './clients';

export const SERVER_NAME = 'mirekoda';

/** The value of the Authorization header for a personal token. */
export function bearer(token: string): string {
  return `Bearer ${token}`;
}

/** A TOML basic string: JSON's escapes are TOML's. */
function tomlString(text: string): string {
  return JSON.stringify(text);
}

function json(value: unknown): string {
  return JSON.stringify(value, null, 2);
}

/**
 * The set-up text of an assistant that connects with a token, or null for the chat assistants,
 * which connect only through their browser sign-in.
 */
export function setupText(kind: ClientKind, url: string, token: string): string | null {
  const header = bearer(token);
  const headers = { Authorization: header };
  switch (kind) {
    case 'claude_code':
      return `claude mcp add --scope user --transport http ${SERVER_NAME} ${url} --header "Authorization: ${header}"`;
    case 'gigacode':
      return `gigacode mcp add --scope user --transport http ${SERVER_NAME} ${url} --header "Authorization: ${header}"`;
    case 'gemini_cli':
      return `gemini mcp add -s user --transport http --header "Authorization: ${header}" ${SERVER_NAME} ${url}`;
    case 'opencode':
      return `opencode mcp add ${SERVER_NAME} --url ${url} --header "Authorization=${header}"`;
    case 'cursor':
      return json({ mcpServers: { [SERVER_NAME]: { url, headers } } });
    case 'vscode':
      return json({ servers: { [SERVER_NAME]: { type: 'http', url, headers } } });
    case 'windsurf':
      return json({ mcpServers: { [SERVER_NAME]: { serverUrl: url, headers } } });
    case 'cline':
      return json({
        mcpServers: { [SERVER_NAME]: { type: 'streamableHttp', url, headers, disabled: false, autoApprove: [] } },
      });
    case 'zed':
      return json({ context_servers: { [SERVER_NAME]: { url, headers } } });
    case 'sourcecraft':
      return json({ mcpServers: { [SERVER_NAME]: { type: 'streamable-http', url, headers } } });
    case 'codex':
      return [
        `[mcp_servers.${SERVER_NAME}]`,
        `url = ${tomlString(url)}`,
        `http_headers = { "Authorization" = ${tomlString(header)} }`,
      ].join('\n');
    case 'other':
      return `URL: ${url}\nAuthorization: ${header}`;
    case 'claude_ai':
    case 'chatgpt':
    case 'grok':
      return null;
  }
}

/** Claude Code's command for the browser sign-in: no header, the sign-in happens in /mcp. */
export function claudeCodeBrowserCommand(url: string): string {
  return `claude mcp add --scope user --transport http ${SERVER_NAME} ${url}`;
}

/** A terminal call that lists the server's tools with the token: proof that the token works. */
export function testCall(url: string, token: string): string {
  return [
    `curl -X POST ${url} \\`,
    `  -H "Authorization: ${bearer(token)}" \\`,
    '  -H "Content-Type: application/json" \\',
    '  -H "Accept: application/json, text/event-stream" \\',
    `  -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'`,
  ].join('\n');
}

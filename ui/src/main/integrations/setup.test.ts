import { describe, expect, it } from 'vitest';
import { CLIENTS, type ClientKind } from './clients';
import { claudeCodeBrowserCommand, setupText, testCall } from './setup';

const URL = 'https://api.example/mcp';
const TOKEN = 'mkc_0123456789abcdef0123456789abcdef';
const AUTH = `Bearer ${TOKEN}`;

describe('set-up text of each assistant', () => {
  const rows: Array<{ kind: ClientKind; text: string | null }> = [
    {
      kind: 'claude_code',
      text: `claude mcp add --scope user --transport http mirekoda ${URL} --header "Authorization: ${AUTH}"`,
    },
    {
      kind: 'gigacode',
      text: `gigacode mcp add --scope user --transport http mirekoda ${URL} --header "Authorization: ${AUTH}"`,
    },
    {
      kind: 'gemini_cli',
      text: `gemini mcp add -s user --transport http --header "Authorization: ${AUTH}" mirekoda ${URL}`,
    },
    { kind: 'opencode', text: `opencode mcp add mirekoda --url ${URL} --header "Authorization=${AUTH}"` },
    {
      kind: 'cursor',
      text: [
        '{',
        '  "mcpServers": {',
        '    "mirekoda": {',
        `      "url": "${URL}",`,
        '      "headers": {',
        `        "Authorization": "${AUTH}"`,
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    },
    {
      kind: 'vscode',
      text: [
        '{',
        '  "servers": {',
        '    "mirekoda": {',
        '      "type": "http",',
        `      "url": "${URL}",`,
        '      "headers": {',
        `        "Authorization": "${AUTH}"`,
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    },
    {
      kind: 'windsurf',
      text: [
        '{',
        '  "mcpServers": {',
        '    "mirekoda": {',
        `      "serverUrl": "${URL}",`,
        '      "headers": {',
        `        "Authorization": "${AUTH}"`,
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    },
    {
      kind: 'cline',
      text: [
        '{',
        '  "mcpServers": {',
        '    "mirekoda": {',
        '      "type": "streamableHttp",',
        `      "url": "${URL}",`,
        '      "headers": {',
        `        "Authorization": "${AUTH}"`,
        '      },',
        '      "disabled": false,',
        '      "autoApprove": []',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    },
    {
      kind: 'zed',
      text: [
        '{',
        '  "context_servers": {',
        '    "mirekoda": {',
        `      "url": "${URL}",`,
        '      "headers": {',
        `        "Authorization": "${AUTH}"`,
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    },
    {
      kind: 'sourcecraft',
      text: [
        '{',
        '  "mcpServers": {',
        '    "mirekoda": {',
        '      "type": "streamable-http",',
        `      "url": "${URL}",`,
        '      "headers": {',
        `        "Authorization": "${AUTH}"`,
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    },
    {
      kind: 'codex',
      text: ['[mcp_servers.mirekoda]', `url = "${URL}"`, `http_headers = { "Authorization" = "${AUTH}" }`].join('\n'),
    },
    { kind: 'other', text: `URL: ${URL}\nAuthorization: ${AUTH}` },
    { kind: 'claude_ai', text: null },
    { kind: 'chatgpt', text: null },
    { kind: 'grok', text: null },
  ];
  for (const row of rows) it(row.kind, () => expect(setupText(row.kind, URL, TOKEN)).toBe(row.text));

  it('covers every assistant of the dialog', () => {
    expect(rows.map((r) => r.kind).sort()).toEqual(CLIENTS.map((c) => c.kind).sort());
  });

  it('the JSON texts read back to the same servers', () => {
    for (const kind of ['cursor', 'vscode', 'windsurf', 'cline', 'zed', 'sourcecraft'] as const) {
      const parsed = JSON.parse(setupText(kind, URL, TOKEN)!) as Record<string, Record<string, { headers: unknown }>>;
      const servers = Object.values(parsed)[0];
      expect(Object.keys(servers)).toEqual(['mirekoda']);
      expect(servers.mirekoda.headers).toEqual({ Authorization: AUTH });
    }
  });

  it('a quote or backslash in the address stays inside the TOML string', () => {
    const text = setupText('codex', 'https://h/"x\\', TOKEN)!;
    expect(text.split('\n')[1]).toBe('url = "https://h/\\"x\\\\"');
  });
});

describe('commands without a token and the test call', () => {
  it('Claude Code signs in through the browser without a header', () => {
    expect(claudeCodeBrowserCommand(URL)).toBe(`claude mcp add --scope user --transport http mirekoda ${URL}`);
  });

  it('the test call lists the tools with the token', () => {
    expect(testCall(URL, TOKEN)).toBe(
      [
        `curl -X POST ${URL} \\`,
        `  -H "Authorization: ${AUTH}" \\`,
        '  -H "Content-Type: application/json" \\',
        '  -H "Accept: application/json, text/event-stream" \\',
        `  -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'`,
      ].join('\n'),
    );
  });
});

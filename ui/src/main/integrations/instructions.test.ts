import { describe, expect, it } from 'vitest';
import { TOOLS, TOOL_ERRORS, instructionFile } from './instructions';

const URL = 'https://api.example/mcp';
const TOKEN = 'mkc_0123456789abcdef0123456789abcdef';

describe('the instruction file', () => {
  const withToken = instructionFile({ serverUrl: URL, token: TOKEN });
  const without = instructionFile({ serverUrl: URL, token: null });

  it('is titled and names the address and the transport', () => {
    for (const text of [withToken, without]) {
      expect(text.split('\n')[0]).toBe('# Mirekoda MCP');
      expect(text).toContain(`- Адрес сервера: ${URL}`);
      expect(text).toContain('Streamable HTTP');
    }
  });

  it('carries the bearer line only with a token', () => {
    expect(withToken).toContain(`Authorization: Bearer ${TOKEN}`);
    expect(without).not.toContain('Bearer');
    expect(without).not.toContain('mkc_');
    expect(without).toContain('уже авторизован');
  });

  it('lists the nine tools in a table', () => {
    expect(TOOLS.map((t) => t.name)).toEqual([
      'get_account_info',
      'list_workspaces',
      'list_folders',
      'list_recordings',
      'search_recordings',
      'get_recording',
      'get_transcript',
      'list_reports',
      'get_report',
    ]);
    for (const tool of TOOLS) expect(without).toMatch(new RegExp(`^\\| ${tool.name} \\| .+ \\|$`, 'm'));
  });

  it('tells how to work and what every error code means', () => {
    for (const words of ['list_recordings', 'date_from', 'YYYY-MM-DD', '--- continued: from_sec=N ---', 'timestamps=false', 'is_processed', 'is_access_locked', '[code] message', '401']) {
      expect(without).toContain(words);
    }
    expect(TOOL_ERRORS.map((e) => e.code)).toEqual([
      'workspace_not_found',
      'subscription_required',
      'plan_no_mcp',
      'no_seat',
      'tool_calls_exhausted',
      'access_expired',
      'not_found',
      'not_processed',
      'invalid_argument',
      'rate_limited',
      'server_error',
    ]);
    for (const e of TOOL_ERRORS) expect(without).toMatch(new RegExp(`^\\| ${e.code} \\| .+ \\|$`, 'm'));
  });
});

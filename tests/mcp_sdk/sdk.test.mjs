// The official MCP TypeScript SDK client against the local MCP server that mcp_host serves.
//
// MK_MCP_FIXTURE holds the host's line: {"url", "token", "revoked_token", "ids": {...}}. The
// host's data (mcp_host.cpp) is what the expectations below name: the personal workspace on a plan
// with MCP and active in the app, a team workspace without a subscription, the folders
// Projects > Design, the recordings "Weekly sync" (in Projects, a short transcript, two reports),
// "Locked planning" (closed by the plan) and "Long all-hands" (three hours of talk), and two
// drafts on this computer. The interface language is English.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const fixture = JSON.parse(process.env.MK_MCP_FIXTURE ?? 'null');
assert.ok(fixture, 'MK_MCP_FIXTURE is not set: run through run_sdk_test.sh');
const { url, token, revoked_token: revokedToken, ids } = fixture;

const INSTRUCTIONS =
  "Read-only access to the user's Mirekoda recordings, transcripts and AI reports through the " +
  'Mirekoda Recorder desktop app. Start with list_workspaces, then list_recordings or ' +
  'search_recordings, then get_transcript. Errors are returned as tool results with ' +
  'is_error=true and a human-readable message to relay to the user.';

const TOOL_NAMES = [
  'get_recording',
  'get_report',
  'get_transcript',
  'list_folders',
  'list_local_recordings',
  'list_recordings',
  'list_reports',
  'list_workspaces',
  'search_recordings',
];

function connectWith(headers) {
  const client = new Client({ name: 'mirekoda-sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers },
  });
  return { client, transport, connected: client.connect(transport) };
}

// One text item and the error flag written out, as every tool result has.
function textOf(result, { isError = false } = {}) {
  assert.equal(result.isError, isError, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

// The hours form of a recording of an hour or more, as a transcript line shows a start.
function hms(seconds) {
  const t = Math.floor(Math.max(seconds, 0));
  const two = (n) => String(n).padStart(2, '0');
  return `${Math.floor(t / 3600)}:${two(Math.floor((t % 3600) / 60))}:${two(t % 60)}`;
}

describe('the local MCP server through the SDK client', () => {
  let client;
  let transport;

  before(async () => {
    let connected;
    ({ client, transport, connected } = connectWith({ Authorization: `Bearer ${token}` }));
    await connected;
  });
  after(async () => {
    await client?.close();
  });

  const call = (name, args = {}) => client.callTool({ name, arguments: args });

  it('negotiates the newest version and tells who it is', () => {
    assert.equal(transport.protocolVersion, '2025-11-25');
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), INSTRUCTIONS);
    const info = client.getServerVersion();
    assert.equal(typeof info.name, 'string');
    assert.ok(info.name.length > 0);
    assert.equal(typeof info.version, 'string');
  });

  it('answers ping', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  it('lists the nine read-only tools sorted by name', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOL_NAMES,
    );
    for (const tool of tools) {
      assert.deepEqual(Object.keys(tool).sort(), ['annotations', 'description', 'inputSchema', 'name']);
      assert.deepEqual(tool.annotations, { readOnlyHint: true });
      assert.equal(tool.inputSchema.type, 'object');
      assert.equal(tool.inputSchema.title, undefined);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.list_workspaces.inputSchema, { type: 'object', properties: {} });
    assert.equal(byName.list_folders.inputSchema.required, undefined);
    assert.deepEqual(byName.get_report.inputSchema.required, ['recording_id', 'report_id']);
    assert.deepEqual(byName.get_transcript.inputSchema.properties.from_sec.type, ['number', 'null']);
  });

  it('refuses an unknown tool with a protocol error', async () => {
    for (const name of ['get_recordings', 'List_workspaces']) {
      await assert.rejects(call(name), (err) => {
        assert.equal(err.code, -32602);
        assert.match(err.message, /tool not found/);
        return true;
      });
    }
  });

  it('answers unreadable arguments with a failed result', async () => {
    const cases = [
      ['get_transcript', {}, 'missing field `recording_id`'],
      ['get_report', { recording_id: ids.weekly }, 'missing field `report_id`'],
      ['list_recordings', { page: 2.5 }, 'invalid type: floating point `2.5`, expected u32'],
      ['list_recordings', { page: -1 }, 'invalid value: integer `-1`, expected u32'],
      ['list_folders', { workspace_id: 42 }, 'invalid type: integer `42`, expected a string'],
    ];
    for (const [name, args, message] of cases) {
      const text = textOf(await call(name, args), { isError: true });
      assert.equal(text, `failed to deserialize parameters: ${message}`, name);
    }
  });

  it('list_workspaces marks the personal and the active workspace', async () => {
    const text = textOf(await call('list_workspaces', { ignored: [1, 2] }));
    assert.deepEqual(JSON.parse(text), [
      { id: ids.personal, is_active: true, is_personal: true, name: 'Personal' },
      { id: ids.team, is_active: false, is_personal: false, name: 'Research Team' },
    ]);
    assert.equal(text, JSON.stringify(JSON.parse(text)), 'compact JSON');
  });

  it('list_folders gives the tree with counts, by default of the active workspace', async () => {
    const want =
      `[{"children":[{"children":[],"count":0,"id":"${ids.design}","name":"Design"}],` +
      `"count":1,"id":"${ids.projects}","name":"Projects"}]`;
    assert.equal(textOf(await call('list_folders')), want);
    assert.equal(textOf(await call('list_folders', { workspace_id: `  ${ids.personal} ` })), want);
  });

  it('a workspace without a subscription is refused by the plan gate', async () => {
    const text = textOf(await call('list_folders', { workspace_id: ids.team }), { isError: true });
    assert.equal(
      text,
      'The Research Team workspace has no Mirekoda desktop subscription. Activate a plan in the app',
    );
  });

  it('list_recordings pages through the workspace, newest first', async () => {
    const text = textOf(await call('list_recordings', { workspace_id: ids.personal }));
    assert.match(text, /"duration_sec":1800\.0/);
    const page = JSON.parse(text);
    assert.equal(page.total, 3);
    assert.equal(page.page, 1);
    assert.equal(page.page_size, 20);
    assert.deepEqual(
      page.items.map((i) => i.id),
      [ids.weekly, ids.locked, ids.long],
    );
    assert.deepEqual(page.items[0], {
      access_until: null,
      date: '2026-03-14',
      duration_sec: 1800,
      folder: { id: ids.projects, name: 'Projects' },
      id: ids.weekly,
      is_access_locked: false,
      is_processed: true,
      speakers_count: 2,
      status_code: 2,
      title: 'Weekly sync',
    });
    assert.equal(page.items[1].is_access_locked, true);
    assert.equal(page.items[1].access_until, '2026-11-30');
    assert.equal(page.items[1].folder, null);
    assert.ok(!('match' in page.items[0]));

    const second = JSON.parse(textOf(await call('list_recordings', { page: 2, page_size: 1 })));
    assert.deepEqual(
      { total: second.total, page: second.page, page_size: second.page_size },
      { total: 3, page: 2, page_size: 1 },
    );
    assert.deepEqual(
      second.items.map((i) => i.id),
      [ids.locked],
    );

    const inFolder = JSON.parse(textOf(await call('list_recordings', { folder_id: ids.projects })));
    assert.deepEqual(
      inFolder.items.map((i) => i.id),
      [ids.weekly],
    );
  });

  it('search_recordings finds a title with its match', async () => {
    const page = JSON.parse(textOf(await call('search_recordings', { query: 'Weekly' })));
    const hit = page.items.find((i) => i.id === ids.weekly);
    assert.ok(hit, JSON.stringify(page));
    assert.equal(hit.title, 'Weekly sync');
    assert.equal(typeof hit.match, 'object');
    assert.equal(typeof hit.match.type, 'string');
    assert.equal(page.page, 1);
    assert.equal(page.page_size, 20);
  });

  it('get_recording gives the details, the speakers and the local file', async () => {
    const text = textOf(await call('get_recording', { recording_id: ids.weekly }));
    assert.deepEqual(JSON.parse(text), {
      access_until: null,
      date: '2026-03-14',
      duration_sec: 1800,
      id: ids.weekly,
      is_access_locked: false,
      is_processed: true,
      language: 'en',
      local_file: true,
      processed_at: '2026-03-14',
      speakers: ['Anna', 'Boris'],
      speakers_count: 2,
      title: 'Weekly sync',
    });
  });

  it('get_recording relays what the backend refuses', async () => {
    const cases = [
      [
        ids.locked,
        'Access to this recording is closed by the plan since 2026-11-30T00:00:00. ' +
          'Change the plan in the app and it opens again',
      ],
      ['no-such-recording', 'Recording not found or unavailable'],
    ];
    for (const [id, message] of cases) {
      const text = textOf(await call('get_recording', { recording_id: id }), { isError: true });
      assert.equal(text, message, id);
    }
  });

  it('list_local_recordings lists the drafts on this computer', async () => {
    const drafts = JSON.parse(textOf(await call('list_local_recordings')));
    drafts.sort((a, b) => a.id.localeCompare(b.id));
    assert.deepEqual(drafts, [
      {
        created_at: 1773480600,
        duration_sec: 1,
        id: 'd-local',
        recording_id: null,
        size_bytes: 4096,
        status: 'recorded',
        title: 'Unsent call',
      },
      {
        created_at: 1773480600,
        duration_sec: 1800,
        id: 'd-weekly',
        recording_id: ids.weekly,
        size_bytes: 4096,
        status: 'completed',
        title: 'Weekly sync',
      },
    ]);
  });

  it('get_transcript writes speaker turns with their times', async () => {
    const header = '# Weekly sync, 2026-03-14, 30 min\nSpeakers: Anna, Boris\n\n';
    assert.equal(
      textOf(await call('get_transcript', { recording_id: ids.weekly })),
      header +
        '[00:05] Anna: Hello everyone Let\'s start\n' +
        '[01:05] Boris: Thanks, Anna\n' +
        '[02:00] Speaker 7: Guest here\n',
    );
    // A window [65.5, 120) without times.
    assert.equal(
      textOf(
        await call('get_transcript', {
          recording_id: ids.weekly,
          from_sec: 65.5,
          to_sec: 120,
          timestamps: false,
        }),
      ),
      header + 'Boris: Thanks, Anna\n',
    );
  });

  it('get_transcript pages a long transcript and continues where a page stopped', async () => {
    const marker = /^--- continued: from_sec=(\d+(?:\.\d*)?) ---$/;
    let from;
    let pages = 0;
    let lines = 0;
    for (;;) {
      const args = { recording_id: ids.long };
      if (from !== undefined) args.from_sec = from;
      const text = textOf(await call('get_transcript', args));
      pages += 1;
      assert.ok(pages <= 40, 'the pages never end');
      const [head, body] = [text.slice(0, text.indexOf('\n\n') + 2), text.slice(text.indexOf('\n\n') + 2)];
      assert.match(head, /^# Long all-hands, 2026-02-01, 180 min\nSpeakers: /);
      const bodyLines = body.split('\n');
      assert.equal(bodyLines.pop(), '', 'every line ends with a line feed');
      if (from !== undefined) {
        assert.ok(bodyLines[0].startsWith(`[${hms(from)}] `), `${bodyLines[0]} after ${from}`);
      }
      const last = bodyLines.at(-1).match(marker);
      if (!last) {
        lines += bodyLines.length;
        break;
      }
      const written = bodyLines.slice(0, -1);
      lines += written.length;
      const chars = written.reduce((n, l) => n + [...l].length + 1, 0);
      assert.ok(chars <= 60000 || written.length === 1, `page ${pages}: ${chars} characters`);
      const next = Number(last[1]);
      assert.ok(from === undefined || next > from, `from_sec ${next} after ${from}`);
      from = next;
    }
    assert.ok(pages > 1, 'three hours of talk fit one page');
    assert.ok(lines > 100, `${lines} lines`);
  });

  it('list_reports and get_report read the reports of a recording', async () => {
    assert.equal(
      textOf(await call('list_reports', { recording_id: ids.weekly })),
      '[{"created_at":"2026-03-14","id":"rep-1","status":"completed","type":"Summary"},' +
        '{"created_at":null,"id":"rep-2","status":"processing","type":"Action items"}]',
    );
    assert.equal(
      textOf(await call('get_report', { recording_id: ids.weekly, report_id: 'rep-1' })),
      '# Summary\n\n## Key points\n- Ship it',
    );
    const missing = await call('get_report', { recording_id: ids.weekly, report_id: 'rep-9' });
    assert.equal(textOf(missing, { isError: true }), 'Recording not found or unavailable');
  });
});

describe('a client without a valid token', () => {
  const cases = [
    ['no Authorization header', {}],
    ['a revoked client', { Authorization: `Bearer ${revokedToken}` }],
    ['the scheme in lower case', { Authorization: `bearer ${token}` }],
    ['an unknown token', { Authorization: 'Bearer mkr_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' }],
  ];
  for (const [what, headers] of cases) {
    it(`cannot connect: ${what}`, async () => {
      const { client, connected } = connectWith(headers);
      await assert.rejects(connected, (err) => {
        assert.equal(err.code, 401, String(err));
        return true;
      });
      await client.close();
    });
  }
});

// The integrations view against the fake bridge: the cloud MCP tab's summary states, the list of
// connections and tokens, disconnecting, and the connect dialog from the pick to the saved file.
import { describe, expect, it } from 'vitest';
import { wait } from './harness';
import { type OpenPage, type Script, args, fail, ok, start } from './recordingPages';

const NOW = Date.UTC(2026, 2, 2, 9, 0, 0);
const MIN = 60_000;
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const URL = 'https://api.mirekoda.test/mcp';
const TOKEN = 'mkc_5f0c2a9e4b7d1c3e8a6f0b2d4c6e8a1f';

const workspace = (id: string, available: boolean) => ({
  id,
  name: id === 'p' ? 'Личное' : 'Отдел продаж',
  is_personal: id === 'p',
  mcp_available: available,
  reason: available ? null : 'plan_no_mcp',
});
const SUMMARY = {
  server_url: URL,
  docs_url: 'https://api.mirekoda.test/docs/mcp',
  workspaces: [workspace('p', false), workspace('t', true)],
  connections_count: 0,
  tokens_count: 0,
};
const LOCKED = { ...SUMMARY, workspaces: [workspace('p', false), workspace('t', false)] };

const connection = (id: number, name: string | null, created: string, used: string | null) => ({
  id,
  client_name: name,
  client_uri: null,
  logo_uri: null,
  scopes: ['read'],
  created_at: created,
  last_used_at: used,
});
const token = (id: number, name: string, created: string, used: string | null, expires: string) => ({
  id,
  name,
  prefix: `mkc_${id}ab`,
  scopes: [],
  created_at: created,
  last_used_at: used,
  expires_at: expires,
});
const CLAUDE = connection(11, 'Claude', '2026-02-10T10:00:00Z', ago(2 * MIN));
const UNNAMED = connection(12, null, '2026-01-05T10:00:00Z', null);
const CURSOR = token(21, 'Cursor', '2026-02-20T10:00:00Z', ago(5 * 60 * MIN + 30_000), '2027-02-20T10:00:00Z');
const CI = token(22, 'CI', '2025-12-01T10:00:00Z', ago(21 * 24 * 60 * MIN), '2026-12-01T10:00:00Z');
const FRESH = token(23, 'Zed', '2026-02-28T10:00:00Z', ago(30_000), '2026-03-30T10:00:00Z');

const CREATED = { id: 31, name: 'Cursor', prefix: 'mkc_5f0c', token: TOKEN, expires_at: '2027-03-02T09:00:00Z' };

const view = (p: OpenPage) => p.page.getByTestId('integrations-view');
const rows = (p: OpenPage) => p.page.getByTestId('connection-row');
const dialog = (p: OpenPage) => p.page.getByTestId('connect-dialog');
const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: new RegExp(`^${text}$`) });
const count = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).length;

async function openIntegrations(script: Script): Promise<OpenPage> {
  const p = await start({
    cloud_mcp_summary: [ok(SUMMARY)],
    cloud_mcp_connections: [ok([])],
    cloud_mcp_tokens: [ok([])],
    ...script,
  });
  // The relative times read the page's clock: fixed, while timers run as usual.
  await p.page.clock.setFixedTime(NOW);
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await p.page.getByRole('button', { name: 'MCP и API' }).click();
  await view(p).waitFor();
  return p;
}

describe('the cloud MCP tab', () => {
  it('says "soon" when the server offers no MCP, and the API tab is "soon" too', async () => {
    const p = await openIntegrations({ cloud_mcp_summary: [fail('Api', 'cloud_mcp.unavailable')] });
    expect(await view(p).getByRole('heading', { level: 1 }).textContent()).toBe('Интеграции');
    await view(p).getByText('Подключите внешние инструменты к вашим записям').waitFor();
    const note = p.page.getByTestId('mcp-unavailable');
    await note.waitFor();
    expect(await note.locator('span').textContent()).toBe('Скоро');
    expect(await note.locator('p').textContent()).toBe('Подключение AI-ассистентов к вашим записям появится в ближайшее время.');
    expect(await count(p, 'cloud_mcp_connections')).toBe(0);
    expect(await count(p, 'cloud_mcp_tokens')).toBe(0);

    await p.page.getByTestId('integrations-tab-api').click();
    await view(p).getByText('Персональные ключи для прямых запросов к API сервиса появятся в следующих версиях.').waitFor();
    expect(await p.page.getByTestId('mcp-unavailable').count()).toBe(0);
    await p.page.getByTestId('integrations-tab-mcp').click();
    await p.page.getByTestId('mcp-unavailable').waitFor();
  });

  it('a failed summary is not retried by itself; focus and "Повторить" read it again', async () => {
    const offline = fail('Network', 'network.no_connection');
    const p = await openIntegrations({ cloud_mcp_summary: [offline, offline, ok(SUMMARY)] });
    const failed = p.page.getByTestId('mcp-failed');
    await failed.getByText('Не удалось получить настройки. Проверьте соединение.').waitFor();
    expect(await count(p, 'cloud_mcp_summary')).toBe(1);
    // The window gaining focus reads it again.
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => count(p, 'cloud_mcp_summary')).toBe(2);
    await failed.waitFor();
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => p.page.getByTestId('mcp-server-url').textContent()).toBe(URL);
    expect(await count(p, 'cloud_mcp_summary')).toBe(3);
    // Fresh for 30 s: focus alone does not read it again.
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await p.page.getByTestId('connections-empty').waitFor();
    expect(await count(p, 'cloud_mcp_summary')).toBe(3);
    await p.page.getByTestId('connections-empty').getByText('Пока ничего не подключено').waitFor();
    expect(await p.page.getByTestId('mcp-connect').isVisible()).toBe(true);
    await p.screenshot('integrations-empty');
  });

  it('without MCP on any plan: the paywall note, no server block, and what is connected can still go', async () => {
    const p = await openIntegrations({
      cloud_mcp_summary: [ok(LOCKED)],
      cloud_mcp_connections: [ok([CLAUDE]), ok([])],
      cloud_mcp_connection_revoke: [ok(null)],
    });
    const paywall = p.page.getByTestId('mcp-paywall');
    await paywall.getByText('Функция недоступна на вашем тарифе').waitFor();
    await paywall.getByText(/На вашем тарифе подключение по MCP недоступно/).waitFor();
    await expect.poll(() => rows(p).count()).toBe(1);
    expect(await p.page.getByTestId('mcp-server-url').count()).toBe(0);
    expect(await p.page.getByTestId('mcp-connect').count()).toBe(0);
    expect(await p.page.getByTestId('tools-toggle').count()).toBe(0);

    await rows(p).getByTestId('connection-revoke').click();
    await p.page.getByTestId('revoke-confirm').click();
    await toast(p, 'Отключено').waitFor();
    expect(await args(p, 'cloud_mcp_connection_revoke')).toEqual([{ grantId: 11 }]);
    // Nothing left: the list goes with it.
    await expect.poll(() => p.page.getByTestId('mcp-connections').count()).toBe(0);
    await p.page.getByTestId('mcp-paywall').waitFor();
  });

  it('lists browser connections and tokens newest first with when each was last used', async () => {
    const p = await openIntegrations({
      cloud_mcp_connections: [ok([UNNAMED, CLAUDE])],
      cloud_mcp_tokens: [ok([CI, CURSOR, FRESH])],
    });
    await expect.poll(() => rows(p).count()).toBe(5);
    const names = await rows(p).getByTestId('connection-name').allTextContents();
    expect(names).toEqual(['Zed', 'Cursor', 'Claude', 'Приложение без имени', 'CI']);
    expect(await rows(p).evaluateAll((els) => els.map((e) => e.getAttribute('data-kind')))).toEqual([
      'token',
      'token',
      'browser',
      'browser',
      'token',
    ]);
    expect(await rows(p).getByTestId('connection-used').allTextContents()).toEqual([
      'Последний запрос: Только что',
      'Последний запрос: 5 часов назад',
      'Последний запрос: 2 минуты назад',
      'Ещё не подключался',
      'Последний запрос: 21 день назад',
    ]);
    const cursor = await rows(p).nth(1).innerText();
    expect(cursor).toContain('по токену');
    expect(cursor).toContain('mkc_21ab…');
    expect(cursor).toContain('Подключено 20 февраля 2026');
    expect(cursor).toContain('истекает 20 февраля 2027');
    const claude = await rows(p).nth(2).innerText();
    expect(claude).toContain('через браузер');
    expect(claude).not.toContain('истекает');
    expect(await p.page.getByTestId('connections-empty').count()).toBe(0);

    await p.page.getByTestId('mcp-copy-url').click();
    await toast(p, 'Скопировано').waitFor();
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(URL);
    await p.page.getByTestId('mcp-docs').click();
    await expect.poll(() => args(p, 'plugin:opener|open_url')).toEqual([{ url: 'https://api.mirekoda.test/docs/mcp' }]);
    await p.screenshot('integrations-list');
  });

  it('a list that fails to load says so instead of "nothing connected"', async () => {
    const p = await openIntegrations({ cloud_mcp_connections: [fail('Network', 'network.timeout')] });
    const failed = p.page.getByTestId('connections-failed');
    await failed.getByText('Не удалось получить настройки. Проверьте соединение.').waitFor();
    expect(await p.page.getByTestId('connections-empty').count()).toBe(0);
    await p.answer('cloud_mcp_connections', ok([CLAUDE]));
    await failed.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => rows(p).count()).toBe(1);
    expect(await p.page.getByTestId('connections-failed').count()).toBe(0);
  });

  it('disconnects an app and a token after their own confirmations, then reads everything again', async () => {
    const p = await openIntegrations({
      cloud_mcp_connections: [ok([CLAUDE]), ok([])],
      cloud_mcp_tokens: [ok([CURSOR]), ok([])],
      cloud_mcp_connection_revoke: [fail('Api', 'cloud_mcp.not_found'), ok(null)],
      cloud_mcp_token_revoke: [ok(null)],
    });
    await expect.poll(() => rows(p).count()).toBe(2);
    const summaries = await count(p, 'cloud_mcp_summary');

    // The token first: it is the newest.
    await rows(p).nth(0).getByTestId('connection-revoke').click();
    const confirm = p.page.getByTestId('revoke-dialog');
    await confirm.getByText('Отключить токен?').waitFor();
    await confirm.getByText('Токен «Cursor» перестанет работать везде, где он прописан. Отменить это нельзя.').waitFor();
    await confirm.getByRole('button', { name: 'Отмена' }).click();
    await expect.poll(() => confirm.count()).toBe(0);
    expect(await count(p, 'cloud_mcp_token_revoke')).toBe(0);

    await rows(p).nth(0).getByTestId('connection-revoke').click();
    await p.page.getByTestId('revoke-confirm').click();
    await toast(p, 'Отключено').waitFor();
    expect(await args(p, 'cloud_mcp_token_revoke')).toEqual([{ tokenId: 21 }]);
    await expect.poll(() => rows(p).count()).toBe(1);
    await expect.poll(() => count(p, 'cloud_mcp_summary')).toBe(summaries + 1);

    await rows(p).nth(0).getByTestId('connection-revoke').click();
    await confirm.getByText('Отключить приложение?').waitFor();
    await confirm
      .getByText('Приложение «Claude» потеряет доступ сразу. Чтобы вернуть его, придётся подключить заново через браузер.')
      .waitFor();
    // Already gone on the server: its text, the dialog stays, and the list catches up.
    await p.page.getByTestId('revoke-confirm').click();
    await toast(p, 'Подключение уже отключено').waitFor();
    await confirm.waitFor();
    await p.page.getByTestId('revoke-confirm').click();
    // The first "Отключено" may have run out its time by now: count what was shown.
    await expect.poll(async () => (await p.toasts()).filter((t) => t === 'Отключено')).toHaveLength(2);
    expect(await args(p, 'cloud_mcp_connection_revoke')).toEqual([{ grantId: 11 }, { grantId: 11 }]);
    await p.page.getByTestId('connections-empty').waitFor();
  });
});

describe('the connect dialog', () => {
  it('connects Cursor with a token end to end and saves the instructions with it', async () => {
    const p = await openIntegrations({
      cloud_mcp_tokens: [ok([]), ok([{ ...CURSOR, id: 31, created_at: ago(0), last_used_at: null }])],
      cloud_mcp_token_create: [ok(CREATED)],
      'plugin:dialog|save': [ok('/home/olga/project/MIREKODA_MCP.md')],
      cloud_mcp_save_instructions: [ok(null)],
    });
    await p.page.getByTestId('mcp-connect').click();
    const d = dialog(p);
    await d.getByText('Чат-ассистенты').waitFor();
    expect(await d.locator('h3').allTextContents()).toEqual(['Чат-ассистенты', 'Редакторы кода', 'Терминал']);
    expect(await d.locator('[data-testid^="connect-client-"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')))).toEqual(
      ['claude_ai', 'chatgpt', 'grok', 'cursor', 'vscode', 'windsurf', 'zed', 'cline', 'sourcecraft', 'claude_code', 'codex', 'gemini_cli', 'opencode', 'gigacode', 'other'].map(
        (k) => `connect-client-${k}`,
      ),
    );
    expect(await d.getByTestId('connect-client-claude_ai').innerText()).toContain('веб и приложение');
    await p.screenshot('integrations-connect-pick');

    await d.getByTestId('connect-client-cursor').click();
    const name = d.getByTestId('token-name');
    expect(await name.inputValue()).toBe('Cursor');
    expect(await d.getByTestId('token-expiry').inputValue()).toBe('365');
    expect(await d.getByTestId('token-expiry').locator('option').allTextContents()).toEqual(['30 дней', '90 дней', '1 год', 'Максимальный']);
    // A blank name creates nothing; at most 64 characters stay.
    await name.fill('   ');
    expect(await d.getByTestId('token-create').isDisabled()).toBe(true);
    await name.press('Enter');
    await name.fill('x'.repeat(80));
    expect(await name.inputValue()).toHaveLength(64);
    await name.fill('  Cursor  ');
    await name.press('Enter');

    await d.getByTestId('token-value').waitFor();
    expect(await args(p, 'cloud_mcp_token_create')).toEqual([{ name: 'Cursor', expiresInDays: 365 }]);
    expect(await d.getByTestId('token-value').textContent()).toBe(TOKEN);
    await d.getByText('Токен показывается один раз. Если потеряете — отключите его и создайте новый.').waitFor();
    expect(await d.getByTestId('setup-hint').textContent()).toBe('Добавьте в ~/.cursor/mcp.json:');
    const setup = JSON.parse((await d.getByTestId('setup-text').textContent())!);
    expect(setup).toEqual({ mcpServers: { mirekoda: { url: URL, headers: { Authorization: `Bearer ${TOKEN}` } } } });
    // The token list and the summary are read again; the new token shows behind the dialog.
    await expect.poll(() => count(p, 'cloud_mcp_tokens')).toBe(2);
    await expect.poll(() => count(p, 'cloud_mcp_summary')).toBe(2);

    await d.getByTestId('token-copy').click();
    await toast(p, 'Скопировано').waitFor();
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(TOKEN);

    await d.getByTestId('connect-test').click();
    expect(await d.getByTestId('test-call').textContent()).toContain(`-H "Authorization: Bearer ${TOKEN}"`);

    await d.getByText('В файле будет токен — не коммитьте его в репозиторий.').waitFor();
    await d.getByTestId('token-save-instructions').click();
    await toast(p, 'Файл сохранён').waitFor();
    expect(await args(p, 'plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'MIREKODA_MCP.md', filters: [{ name: 'Markdown', extensions: ['md'] }] } },
    ]);
    const [saved] = (await args(p, 'cloud_mcp_save_instructions')) as Array<{ path: string; content: string }>;
    expect(saved.path).toBe('/home/olga/project/MIREKODA_MCP.md');
    expect(saved.content.startsWith('# Mirekoda MCP\n')).toBe(true);
    expect(saved.content).toContain(`Authorization: Bearer ${TOKEN}`);
    await p.screenshot('integrations-token');

    // Closed, the token is nowhere on the page, and the frontend log never saw it.
    await d.getByTestId('connect-done').click();
    await expect.poll(() => dialog(p).count()).toBe(0);
    await expect.poll(() => rows(p).count()).toBe(1);
    expect(await p.page.evaluate((t) => document.documentElement.outerHTML.includes(t), TOKEN)).toBe(false);
    expect(JSON.stringify(await args(p, 'frontend_log'))).not.toContain(TOKEN);
  });

  it('a refused token shows its reason and keeps the form; a failed save says so', async () => {
    const p = await openIntegrations({
      cloud_mcp_token_create: [wait],
      'plugin:dialog|save': [ok(null), ok('/etc/elsewhere.md')],
      cloud_mcp_save_instructions: [fail('Api', 'cloud_mcp.path_not_granted')],
    });
    await p.page.getByTestId('mcp-connect').click();
    const d = dialog(p);
    await d.getByTestId('connect-client-other').click();
    expect(await d.getByTestId('token-name').inputValue()).toBe('Другой');
    await d.getByTestId('token-expiry').selectOption('1825');
    await d.getByTestId('token-create').click();
    await expect.poll(() => p.waiting('cloud_mcp_token_create')).toBe(1);
    expect(await d.getByTestId('token-create').isDisabled()).toBe(true);
    // A click beside the dialog does not close it while the request runs.
    await p.page.mouse.click(5, 5);
    await p.page.keyboard.press('Escape');
    expect(await dialog(p).count()).toBe(1);
    await p.release('cloud_mcp_token_create', { err: { kind: 'Api', code: 'cloud_mcp.token_limit', params: {}, message: 'Api: cloud_mcp.token_limit' } });
    await d.getByTestId('token-error').getByText('Слишком много токенов. Отключите ненужный в списке').waitFor();
    expect(await args(p, 'cloud_mcp_token_create')).toEqual([{ name: 'Другой', expiresInDays: 1825 }]);

    await p.answer('cloud_mcp_token_create', ok({ ...CREATED, name: 'Другой' }));
    await d.getByTestId('token-create').click();
    await d.getByTestId('token-value').waitFor();
    expect(await d.getByTestId('setup-hint').textContent()).toBe('Адрес сервера и заголовок авторизации для вашего клиента:');
    expect(await d.getByTestId('setup-text').textContent()).toBe(`URL: ${URL}\nAuthorization: Bearer ${TOKEN}`);
    // A cancelled save dialog does nothing; a path the core refuses says why.
    await d.getByTestId('token-save-instructions').click();
    await expect.poll(() => count(p, 'plugin:dialog|save')).toBe(1);
    expect(await count(p, 'cloud_mcp_save_instructions')).toBe(0);
    await d.getByTestId('token-save-instructions').click();
    const failed = p.page.locator('[data-sonner-toast]').filter({ hasText: 'Не удалось сохранить файл' });
    await failed.waitFor();
    expect(await failed.textContent()).toContain('Выберите файл в окне сохранения');

    // Now a click beside it closes it, and the token goes with it.
    await p.page.mouse.click(5, 5);
    await expect.poll(() => dialog(p).count()).toBe(0);
    expect(await p.page.evaluate((t) => document.documentElement.outerHTML.includes(t), TOKEN)).toBe(false);
    await p.page.getByTestId('mcp-connect').click();
    expect(await dialog(p).getByTestId('token-value').count()).toBe(0);
    await dialog(p).getByTestId('connect-client-claude_ai').waitFor();
  });

  it('a browser assistant: the prompt, the manual steps and its connector page', async () => {
    const p = await openIntegrations({});
    await p.page.getByTestId('mcp-connect').click();
    const d = dialog(p);
    await d.getByTestId('connect-client-claude_ai').click();
    await d.getByTestId('connect-browser').waitFor();
    await d.getByText('Промпт для агента').waitFor();
    expect(await d.getByTestId('connect-prompt').textContent()).toBe(`Подключи MCP-коннектор Mirekoda по адресу ${URL}`);
    expect(await d.getByTestId('connect-steps').locator('li').allTextContents()).toEqual([
      'Откройте Settings → Connectors',
      'Нажмите Add custom connector',
      'Вставьте адрес и нажмите Add',
      'В окне Mirekoda нажмите «Разрешить»',
    ]);
    await d.getByText('Коннектор подключается один раз и работает и в браузере, и в приложении Claude.').waitFor();
    await d.getByText('В браузере откроется страница Mirekoda — нажмите «Разрешить».').waitFor();
    expect(await d.getByTestId('connect-by-token').count()).toBe(0);
    await d.getByTestId('prompt-copy').click();
    await toast(p, 'Скопировано').waitFor();
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(`Подключи MCP-коннектор Mirekoda по адресу ${URL}`);
    await d.getByRole('button', { name: 'Открыть claude.ai' }).click();
    await expect.poll(() => args(p, 'plugin:opener|open_url')).toEqual([{ url: 'https://claude.ai/settings/connectors' }]);
    await p.screenshot('integrations-browser-step');

    // Claude Code: its own prompt and command, and a token for machines without a browser.
    await d.getByRole('button', { name: 'Назад' }).click();
    await d.getByTestId('connect-client-claude_code').click();
    expect(await d.getByTestId('connect-prompt').textContent()).toBe(`Подключи MCP-сервер mirekoda по адресу ${URL} через транспорт http`);
    expect(await d.getByTestId('connect-command').textContent()).toBe(`claude mcp add --scope user --transport http mirekoda ${URL}`);
    await d.getByText('Выполните команду, затем в сессии наберите /mcp, выберите mirekoda и нажмите Authenticate.').waitFor();
    await d.getByTestId('connect-by-token').click();
    await d.getByText('Для серверов и CI, где нет браузера.').waitFor();
    await d.getByTestId('connect-token-form').click();
    expect(await d.getByTestId('token-name').inputValue()).toBe('Claude Code');
    // Back leads to the step the form came from.
    await d.getByRole('button', { name: 'Назад' }).click();
    await d.getByTestId('connect-browser').waitFor();
    await d.getByTestId('connect-done').click();
    await expect.poll(() => dialog(p).count()).toBe(0);
    expect(await count(p, 'cloud_mcp_token_create')).toBe(0);
  });

  it('the tools block: closed at first, then the cards, the tools and the file without a token', async () => {
    const p = await openIntegrations({
      'plugin:dialog|save': [ok('/home/olga/MIREKODA_MCP.md')],
      cloud_mcp_save_instructions: [ok(null)],
    });
    const toggle = p.page.getByTestId('tools-toggle');
    await toggle.waitFor();
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    expect(await p.page.getByTestId('instructions-save').count()).toBe(0);
    await toggle.click();
    const tools = p.page.getByTestId('mcp-tools');
    await tools.getByText('Только чтение').waitFor();
    for (const text of ['Найти запись', 'Прочитать транскрипт', 'Открыть отчёты', 'Попросите агента, например:', 'Команды под капотом']) {
      await tools.getByText(text, { exact: true }).waitFor();
    }
    expect(await p.page.getByTestId('tool-names').locator('code').allTextContents()).toHaveLength(9);

    await p.page.getByTestId('instructions-copy').click();
    await toast(p, 'Скопировано').waitFor();
    const copied = await p.page.evaluate(() => navigator.clipboard.readText());
    expect(copied.startsWith('# Mirekoda MCP\n')).toBe(true);
    expect(copied).not.toContain('Bearer');

    await p.page.getByTestId('instructions-save').click();
    await toast(p, 'Файл сохранён').waitFor();
    const [saved] = (await args(p, 'cloud_mcp_save_instructions')) as Array<{ path: string; content: string }>;
    expect(saved).toEqual({ path: '/home/olga/MIREKODA_MCP.md', content: copied });
  });
});

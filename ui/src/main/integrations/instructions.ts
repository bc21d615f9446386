// The instruction file for an agent ("MIREKODA_MCP.md"): what the service is, how to connect,
// the tools, the way to work with them and what their errors mean. With a token it carries the
// token itself, so it is only ever built on demand and handed straight to the save or the copy.
import { SERVER_NAME, bearer, claudeCodeBrowserCommand } from './setup';

export const INSTRUCTIONS_FILE_NAME = 'MIREKODA_MCP.md';

export const TOOLS: ReadonlyArray<{ name: string; purpose: string }> = [
  { name: 'get_account_info', purpose: 'Аккаунт, под которым подключён агент' },
  { name: 'list_workspaces', purpose: 'Пространства пользователя (личное и команды) с их id' },
  { name: 'list_folders', purpose: 'Дерево папок пространства с числом записей' },
  { name: 'list_recordings', purpose: 'Записи пространства или папки, новые первыми, постранично' },
  { name: 'search_recordings', purpose: 'Поиск по названиям и тексту транскриптов, с фильтром по датам' },
  { name: 'get_recording', purpose: 'Карточка записи: название, дата, длительность, спикеры, состояние' },
  { name: 'get_transcript', purpose: 'Транскрипт записи целиком или фрагментом, с именами спикеров' },
  { name: 'list_reports', purpose: 'Готовые отчёты по записи (итоги, задачи и другие)' },
  { name: 'get_report', purpose: 'Один отчёт в Markdown' },
];

export const TOOL_ERRORS: ReadonlyArray<{ code: string; action: string }> = [
  { code: 'workspace_not_found', action: 'Пространства с таким id нет: возьми id из list_workspaces.' },
  {
    code: 'subscription_required',
    action: 'В пространстве нет подписки. Скажи пользователю, что нужна подписка с MCP, и не повторяй вызов.',
  },
  {
    code: 'plan_no_mcp',
    action: 'Тариф пространства не включает MCP. Скажи пользователю, что нужен тариф с MCP, и не повторяй вызов.',
  },
  {
    code: 'no_seat',
    action: 'У пользователя нет места в пространстве. Место выдаёт владелец или администратор пространства.',
  },
  {
    code: 'tool_calls_exhausted',
    action: 'Запросы через MCP на этот период закончились. Скажи пользователю и не повторяй вызов.',
  },
  {
    code: 'access_expired',
    action: 'Срок доступа к записи по тарифу истёк: её содержимое закрыто. Скажи пользователю, не пытайся обойти.',
  },
  { code: 'not_found', action: 'Запись или отчёт не найдены: проверь id через list_recordings или list_reports.' },
  {
    code: 'not_processed',
    action: 'Запись ещё не обработана, транскрипта нет. Предложи вернуться к ней позже.',
  },
  { code: 'invalid_argument', action: 'Аргумент неверен: исправь его по тексту ошибки и вызови снова.' },
  { code: 'rate_limited', action: 'Слишком много запросов подряд: подожди немного и повтори.' },
  { code: 'server_error', action: 'Сбой на сервере: повтори позже; если не помогает, скажи пользователю.' },
];

export interface InstructionInput {
  serverUrl: string;
  /** The personal token to write into the file; null for a client already authorised. */
  token: string | null;
}

function connection({ serverUrl, token }: InstructionInput): string[] {
  const auth =
    token === null
      ? '- Авторизация: коннектор клиента уже авторизован через браузер, токен не нужен. Если сервер отвечает 401, подключи коннектор заново.'
      : `- Авторизация: заголовок \`Authorization: ${bearer(token)}\``;
  const headerArg = token === null ? '' : ` --header "Authorization: ${bearer(token)}"`;
  const headersJson = token === null ? '' : `, "headers": { "Authorization": "${bearer(token)}" }`;
  return [
    '## Подключение',
    '',
    `- Адрес сервера: ${serverUrl}`,
    '- Транспорт: Streamable HTTP',
    auth,
    '',
    'Как добавить сервер в основные клиенты:',
    '',
    `- Claude Code: \`${claudeCodeBrowserCommand(serverUrl)}${headerArg}\`${token === null ? ', затем /mcp → mirekoda → Authenticate' : ''}`,
    `- Cursor: в \`~/.cursor/mcp.json\` — \`{ "mcpServers": { "${SERVER_NAME}": { "url": "${serverUrl}"${headersJson} } } }\``,
    `- VS Code: в \`mcp.json\` — \`{ "servers": { "${SERVER_NAME}": { "type": "http", "url": "${serverUrl}"${headersJson} } } }\``,
    `- Codex CLI: в \`~/.codex/config.toml\` — таблица \`[mcp_servers.${SERVER_NAME}]\` с \`url = "${serverUrl}"\`${
      token === null ? '' : ` и \`http_headers = { "Authorization" = "${bearer(token)}" }\``
    }`,
    '- Claude, ChatGPT, Grok: настройки → Connectors → свой коннектор с этим адресом, вход через браузер',
  ];
}

/** The file's Markdown, with the token line when a token is given. */
export function instructionFile(input: InstructionInput): string {
  const lines = [
    '# Mirekoda MCP',
    '',
    'Mirekoda записывает созвоны и встречи и делает из них транскрипты с именами спикеров и AI-отчёты.',
    'Через MCP-сервер Mirekoda ты читаешь записи пользователя во всех его пространствах: списки, транскрипты и готовые отчёты.',
    'Все инструменты только читают: ничего изменить или удалить через них нельзя.',
    '',
    ...connection(input),
    '',
    '## Инструменты',
    '',
    '| Инструмент | Для чего |',
    '|---|---|',
    ...TOOLS.map((tool) => `| ${tool.name} | ${tool.purpose} |`),
    '',
    '## Как работать',
    '',
    '1. Начинай с list_recordings: он показывает последние записи активного пространства. Другие пространства — через list_workspaces и параметр workspace_id.',
    '2. Чтобы найти запись по теме или фразе, вызывай search_recordings; период задавай параметрами date_from и date_to в формате YYYY-MM-DD.',
    '3. get_transcript отдаёт длинный транскрипт страницами. Пока текст заканчивается маркером `--- continued: from_sec=N ---`, вызывай get_transcript снова с from_sec=N; маркера нет — транскрипт прочитан целиком.',
    '4. Нужен только фрагмент — передай from_sec и to_sec (секунды). Метки времени не нужны — передай timestamps=false.',
    '5. Прежде чем пересказывать запись, проверь list_reports: готовые итоги и задачи часто уже есть, их читает get_report.',
    '6. is_processed: false — запись ещё обрабатывается, транскрипта пока нет. is_access_locked: true — запись закрыта тарифом: транскрипт и отчёты недоступны.',
    '',
    '## Ошибки',
    '',
    'Инструменты сообщают об ошибке текстом вида `[code] message`.',
    '',
    '| Код | Что делать |',
    '|---|---|',
    ...TOOL_ERRORS.map((e) => `| ${e.code} | ${e.action} |`),
    '',
    'HTTP 401 от сервера значит, что токен отозван или истёк: попроси пользователя создать новый в Mirekoda (Интеграции → MCP) и заменить его в настройках клиента.',
    '',
  ];
  return lines.join('\n');
}

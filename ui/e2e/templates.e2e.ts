// Flows of the new-report dialog: the template catalogue in sections with its search, a template
// with required input fields, the failures of a creation, the slots banner, and the actions of a
// failed report and of a template test.
import { describe, expect, it } from 'vitest';
import { ONBOARDED, type OpenPage, type Reply, type Script, fail, ok, pagesPerFile, wait } from './harness';
import { AI_USER, CONFERENCE, ORGS } from './aiPages';

const openPage = pagesPerFile();


const CATEGORIES = [
  { slug: 'sales', name: 'Продажи', description: '', icon_url: null, ui_order: 2 },
  { slug: 'meeting', name: 'Встречи', description: '', icon_url: null, ui_order: 1 },
  { slug: 'hr', name: 'Найм', description: '', icon_url: null, ui_order: 3 },
];
const tpl = (guid: string, name: string, day: number, description = '') => ({
  guid,
  name,
  description,
  is_active: true,
  created_at: `2026-01-${String(day).padStart(2, '0')}T10:00:00`,
});
// Listed newest first: the dialog shows them oldest first.
const MEETING = [
  tpl('tpl-risks', 'Риски проекта', 4),
  tpl('tpl-decisions', 'Решения', 3, 'Принятые решения по пунктам'),
  tpl('tpl-tasks', 'Задачи и ответственные', 2),
  tpl('tpl-summary', 'Итоги встречи', 1, 'Короткая выжимка и следующие шаги'),
];
const SALES = [tpl('tpl-call', 'Разбор звонка', 1, 'Возражения клиента и ёмкие ответы')];
const MINE = [tpl('own-1', 'Отчёт для клиента', 5)];
const OWN_DETAIL = {
  ...MINE[0],
  user_prompt_template: 'Напиши отчёт для {client}',
  input_schema: [
    { key: 'client', label: 'Имя клиента', type: 'text', required: true },
    { key: 'stage', label: 'Этап сделки', type: 'select', options: ['Первый контакт', 'Сделка'] },
    { key: 'budget', label: 'Бюджет', type: 'number' },
  ],
  updated_at: null,
  user_report_description: null,
  user_input_fields_description: null,
};
const DRAFT = { ...OWN_DETAIL, guid: 'draft-1', name: 'Разбор ретро', input_schema: [] };

const plan = (max: number, isPublic = true) => ({
  subscription_get: [ok({ subscription: { plan_code: 'pro', status: 'active', has_seat: true }, billing: null, seats_summary: null })],
  subscription_plans: [
    ok([{ code: 'pro', name: 'Про', price_rub: 2490, is_public: isPublic, entitlements: { features: ['reports', 'chat'], max_reports_per_conference: max } }]),
  ],
});

const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();
function report(guid: string, template: string, name: string, status = 'completed', extra: Record<string, unknown> = {}) {
  return {
    guid,
    status,
    report_template_name: name,
    report_template_guid: template,
    is_draft_test: false,
    error_message: null,
    created_at: minutesAgo(30),
    completed_at: null,
    ...extra,
  };
}
const list = (...reports: unknown[]) => ok({ report_status: 'completed', reports, should_poll: false, retry_after_ms: null });

/** The recording "c-1" open on its reports tab; the catalogue answers unless the script says otherwise. */
async function openReports(script: Script): Promise<OpenPage> {
  const p = await openPage({
    storage: ONBOARDED,
    script: {
      auth_current_user: [ok(AI_USER)],
      organizations_list: [ok(ORGS)],
      conferences_list: [ok({ items: [], total_count: 0 })],
      conference_get: [ok(CONFERENCE)],
      conference_speeches: [ok([])],
      conference_speakers: [ok([])],
      conference_audio_url: [ok('https://files.example/c-1.mp3')],
      conference_local_recording: [ok(null)],
      snapshot_list: [ok({ items: [], total: 0 })],
      llm_history: [ok({ messages: [], context_usage: 0, is_limit_reached: false, suggested_questions: [], short_summary: '', chat_quota: null, unavailable_reason: null })],
      reports_list: [list()],
      template_categories: [ok(CATEGORIES)],
      // The categories are read in their display order: meeting, sales, hr.
      category_templates: [ok(MEETING), ok(SALES), ok([])],
      my_templates: [ok(MINE)],
      my_template_detail: [ok(OWN_DETAIL)],
      template_drafts: [ok([DRAFT])],
      ...script,
    },
  });
  await p.page.getByTestId('profile-menu').waitFor();
  await p.emit('record-notification', { kind: 'ready', title: 'Планёрка', conference_id: 'c-1', draft_id: null, reason_code: null, os_shown: false });
  await p.page.getByRole('button', { name: 'Открыть' }).click();
  await p.page.locator('[data-view="conference"]').waitFor();
  await p.page.getByRole('tab', { name: /^Отчёты/ }).click();
  await p.page.locator('[data-tab="reports"]').waitFor();
  return p;
}

const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);
const toast = (p: OpenPage, text: string) => p.page.locator('[data-sonner-toast]').filter({ hasText: text }).first().waitFor();
const rowIds = (p: OpenPage) =>
  p.page.locator('[data-testid="new-report-dialog"] [data-testid^="template-row-"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
const marked = (p: OpenPage) => p.page.locator('[data-testid^="template-section-"][aria-current="true"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));

async function openDialog(p: OpenPage) {
  await p.page.getByTestId('reports-new').click();
  await p.page.getByTestId('new-report-dialog').waitFor();
}

describe('catalogue', () => {
  it('shows the sections in order, recommends the first meeting templates, searches, and lists own templates with drafts', async () => {
    const p = await openReports({});
    await openDialog(p);
    const dialog = p.page.getByTestId('new-report-dialog');
    await dialog.getByTestId('template-section-recommended').waitFor();
    const sections = await dialog.locator('[data-testid^="template-section-"]').evaluateAll((els) => els.map((e) => [e.getAttribute('data-testid'), e.textContent]));
    expect(sections).toEqual([
      ['template-section-recommended', 'Рекомендуем'],
      ['template-section-meeting', 'Встречи'],
      ['template-section-sales', 'Продажи'],
      ['template-section-hr', 'Найм'],
      ['template-section-mine', 'Мои шаблоны'],
    ]);
    expect((await args(p, 'category_templates')).slice(0, 3)).toEqual([{ slug: 'meeting' }, { slug: 'sales' }, { slug: 'hr' }]);
    expect(await marked(p)).toEqual(['template-section-recommended']);
    expect(await rowIds(p)).toEqual(['template-row-tpl-summary', 'template-row-tpl-tasks', 'template-row-tpl-decisions']);
    await p.screenshot('templates-catalogue');

    await dialog.getByTestId('template-section-meeting').click();
    expect(await rowIds(p)).toEqual(['template-row-tpl-summary', 'template-row-tpl-tasks', 'template-row-tpl-decisions', 'template-row-tpl-risks']);
    await dialog.getByTestId('template-section-hr').click();
    await dialog.getByText('В этой категории пока нет шаблонов').waitFor();

    // The search goes through every template, "ё" read as "е", and marks no section.
    await dialog.getByTestId('template-row-tpl-summary').waitFor({ state: 'detached' });
    await dialog.getByTestId('template-search').fill('  ЕМКИЕ ');
    await dialog.getByText('Найдено: 1').waitFor();
    expect(await rowIds(p)).toEqual(['template-row-tpl-call']);
    expect(await marked(p)).toEqual([]);
    await dialog.getByTestId('template-search').fill('выжимка');
    await expect.poll(() => rowIds(p)).toEqual(['template-row-tpl-summary']);
    await dialog.getByTestId('template-row-tpl-summary').click();
    await dialog.getByTestId('report-create').waitFor();
    await dialog.getByTestId('template-search').fill('нет такого');
    await dialog.getByText('Ничего не нашлось').waitFor();
    // Choosing a section clears the search and closes the open template.
    await dialog.getByTestId('template-section-meeting').click();
    expect(await dialog.getByTestId('template-search').inputValue()).toBe('');
    expect(await marked(p)).toEqual(['template-section-meeting']);
    expect(await dialog.getByTestId('template-row-tpl-summary').getAttribute('data-open')).toBe('false');

    await dialog.getByTestId('template-section-mine').click();
    await dialog.getByTestId('template-create').getByText('Опишите отчёт — AI составит структуру').waitFor();
    const draft = dialog.getByTestId('draft-row-draft-1');
    await draft.getByText('Черновик').waitFor();
    expect(await rowIds(p)).toEqual(['template-row-own-1']);
    await dialog.getByTestId('draft-edit-draft-1').click();
    // The wizard takes over: the dialog closes.
    await dialog.waitFor({ state: 'detached' });
    await p.page.getByTestId('template-wizard').waitFor();
    await p.page.keyboard.press('Escape');
    await p.page.getByTestId('template-wizard').waitFor({ state: 'detached' });
    await openDialog(p);
    await p.page.getByTestId('template-section-mine').click();
    await p.page.getByTestId('template-create').click();
    await p.page.getByTestId('new-report-dialog').waitFor({ state: 'detached' });
    await p.page.getByTestId('wizard-description').waitFor();
  });

  it('shows placeholders while loading, the failure with "Повторить", and an empty own section', async () => {
    const p = await openReports({
      template_categories: [wait, fail('Network', 'network.no_connection'), ok(CATEGORIES)],
      my_templates: [ok([])],
      template_drafts: [ok([])],
    });
    await openDialog(p);
    const dialog = p.page.getByTestId('new-report-dialog');
    await expect.poll(() => dialog.locator('[data-testid="templates-loading"] li').count()).toBe(4);
    // The first read fails, and so does its one retry.
    expect(await p.release('template_categories', { err: { kind: 'Network', code: 'network.no_connection', params: {}, message: 'x' } })).toBe(true);
    await dialog.getByTestId('templates-failed').getByText('Не удалось загрузить шаблоны').waitFor();
    await dialog.getByRole('button', { name: 'Повторить' }).click();
    await dialog.getByTestId('template-section-recommended').waitFor();
    await dialog.getByTestId('template-section-mine').click();
    await dialog.getByText('Опубликованных шаблонов пока нет').waitFor();
  });
});

describe('creating a report', () => {
  it('asks for the required field, then sends the values, selects the new report and says so', async () => {
    const created = report('r-new', 'own-1', 'Отчёт для клиента', 'processing', { created_at: minutesAgo(0) });
    const p = await openReports({ ...plan(3), report_generate: [ok({ report_guid: 'r-new', status: 'processing' })] });
    await expect.poll(() => p.page.getByTestId('reports-slots').textContent()).toBe('· осталось 3 из 3');
    await openDialog(p);
    const dialog = p.page.getByTestId('new-report-dialog');
    await dialog.getByTestId('template-section-mine').click();
    await dialog.getByTestId('template-row-own-1').click();
    await dialog.locator('[data-field="client"] input').waitFor();
    expect(await args(p, 'my_template_detail')).toEqual([{ guid: 'own-1' }]);
    expect(await dialog.getByTestId('report-create-slots').textContent()).toBe('останется 2 из 3');
    await dialog.getByTestId('report-create').click();
    await dialog.locator('[data-field="client"]').getByText('Заполните поле').waitFor();
    await p.screenshot('templates-form');
    expect(await p.calls('report_generate')).toEqual([]);

    await dialog.locator('[data-field="client"] input').fill('ООО Ромашка');
    await dialog.locator('[data-field="stage"] select').selectOption('Сделка');
    await dialog.locator('[data-field="budget"] input').fill('120');
    await p.answer('reports_list', list(created));
    await dialog.getByTestId('report-create').click();
    await toast(p, 'Отчёт создаётся...');
    expect(await args(p, 'report_generate')).toEqual([{ confId: 'c-1', templateGuid: 'own-1', inputValues: { client: 'ООО Ромашка', stage: 'Сделка', budget: 120 } }]);
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'llm_stream', ttlSecs: null });
    await dialog.waitFor({ state: 'detached' });
    await p.page.getByTestId('report-generating').waitFor();
    expect(await p.page.locator('[data-report="r-new"]').getAttribute('aria-selected')).toBe('true');
    await expect.poll(() => p.page.getByTestId('reports-slots').textContent()).toBe('· осталось 2 из 3');
  });

  it('tells each refusal of the backend and opens the paywall when the plan lacks reports', async () => {
    const http = (status: string, body: string): Reply => fail('Api', 'api.http_error', { status, body });
    const refusals: Array<[Reply, string]> = [
      [http('409', '{"detail":[{"key":"duplicate_report","msg":"Report already exists (duplicate)"}]}'), 'Отчёт по этому шаблону уже существует'],
      [http('404', '{"detail":[{"key":"item_not_found"}]}'), 'Шаблон не найден или недоступен'],
      [http('403', '{"detail":"not processed"}'), 'Запись ещё обрабатывается, попробуйте позже'],
      [http('400', '{"detail":"bad"}'), 'Некорректные входные данные для шаблона'],
      [fail('RateLimited', 'network.rate_limited', { retry_after: '30' }), 'Превышен лимит отчётов для этой записи'],
      [http('500', ''), 'Не удалось создать отчёт'],
    ];
    const p = await openReports({
      report_generate: [...refusals.map(([reply]) => reply), http('403', '{"detail":[{"key":"feature_not_available"}]}')],
    });
    await openDialog(p);
    const dialog = p.page.getByTestId('new-report-dialog');
    await dialog.getByTestId('template-row-tpl-summary').click();
    for (const [, text] of refusals) {
      await dialog.getByTestId('report-create').click();
      await toast(p, text);
      await expect.poll(() => dialog.getByTestId('report-create').isEnabled()).toBe(true);
    }
    expect(await args(p, 'report_generate')).toHaveLength(refusals.length);
    expect((await args(p, 'report_generate'))[0]).toEqual({ confId: 'c-1', templateGuid: 'tpl-summary', inputValues: {} });
    await dialog.getByTestId('report-create').click();
    await p.page.locator('[data-testid="paywall-dialog"][data-feature="reports"]').waitFor();
    expect(await dialog.count()).toBe(0);
  });

  it('with no slot left shows the banner, "Мест нет", and opens the report a template already has', async () => {
    const p = await openReports({ ...plan(1), reports_list: [list(report('r-1', 'tpl-summary', 'Итоги встречи'))], report_get: [wait] });
    await expect.poll(() => p.page.getByTestId('reports-slots').textContent()).toBe('· мест нет');
    await openDialog(p);
    const dialog = p.page.getByTestId('new-report-dialog');
    const banner = dialog.getByTestId('slots-banner');
    await banner.getByText('На этой записи создано 1 из 1 отчётов').waitFor();
    await banner.getByText('Больше отчётов на запись — в старших тарифах.').waitFor();
    await p.screenshot('templates-no-slots');
    await dialog.getByTestId('template-row-tpl-tasks').click();
    await dialog.getByTestId('report-no-slots').getByText('Мест нет').waitFor();
    expect(await dialog.getByTestId('report-create').count()).toBe(0);
    await dialog.getByTestId('template-row-tpl-summary').click();
    await dialog.getByText('Уже создан').waitFor();
    await dialog.getByTestId('report-exists-open').click();
    await dialog.waitFor({ state: 'detached' });
    expect(await p.page.locator('[data-report="r-1"]').getAttribute('aria-selected')).toBe('true');

    await openDialog(p);
    await p.page.getByTestId('slots-banner').getByRole('button', { name: 'Тарифы' }).click();
    await p.page.locator('[data-view="billing"]').waitFor();
  });

  it('on a custom plan the banner asks to write to us', async () => {
    const p = await openReports({ ...plan(1, false), reports_list: [list(report('r-1', 'tpl-summary', 'Итоги встречи'))], report_get: [wait] });
    await expect.poll(() => p.page.getByTestId('reports-slots').textContent()).toBe('· мест нет');
    await openDialog(p);
    const banner = p.page.getByTestId('slots-banner');
    await banner.getByText('Лимит отчётов на запись задан вашим договором — чтобы изменить его, напишите нам.').waitFor();
    await banner.getByRole('button', { name: 'Написать нам' }).waitFor();
  });
});

describe('report actions', () => {
  it('recreates a failed report: its template open in its section, the failed one deleted before the new one', async () => {
    const failed = report('r-f', 'tpl-tasks', 'Задачи и ответственные', 'failed');
    const gone = report('r-g', 'tpl-gone', 'Старый шаблон', 'failed', { created_at: minutesAgo(40) });
    const p = await openReports({
      ...plan(2),
      reports_list: [list(gone, failed)],
      report_delete: [ok(null)],
      report_generate: [ok({ report_guid: 'r-new', status: 'processing' })],
    });
    await expect.poll(() => p.page.getByTestId('reports-slots').textContent()).toBe('· мест нет');
    await p.page.getByTestId('report-failed').waitFor();
    await p.page.getByTestId('report-recreate').click();
    const dialog = p.page.getByTestId('new-report-dialog');
    await dialog.waitFor();
    expect(await marked(p)).toEqual(['template-section-meeting']);
    expect(await dialog.getByTestId('template-row-tpl-tasks').getAttribute('data-open')).toBe('true');
    expect(await dialog.getByTestId('slots-banner').count()).toBe(0);
    expect(await dialog.getByTestId('report-create-slots').textContent()).toBe('останется 0 из 2');
    await p.answer('reports_list', list(gone, report('r-new', 'tpl-tasks', 'Задачи и ответственные', 'processing', { created_at: minutesAgo(0) })));
    await dialog.getByTestId('report-create').click();
    await toast(p, 'Отчёт создаётся...');
    const order = (await p.calls()).filter((c) => c.cmd === 'report_delete' || c.cmd === 'report_generate');
    expect(order).toEqual([
      { cmd: 'report_delete', args: { confId: 'c-1', reportGuid: 'r-f' } },
      { cmd: 'report_generate', args: { confId: 'c-1', templateGuid: 'tpl-tasks', inputValues: {} } },
    ]);
    await p.page.getByTestId('report-generating').waitFor();

    // A report whose template left the catalogue cannot be created again.
    await p.page.locator('[data-report="r-g"]').click();
    await p.page.getByTestId('report-recreate').click();
    await toast(p, 'Шаблон не найден или недоступен');
    expect(await p.page.getByTestId('new-report-dialog').count()).toBe(0);
  });

  it('deletes a failed report after asking and selects its neighbour; a refusal is told', async () => {
    const p = await openReports({
      reports_list: [list(report('r-a', 'tpl-summary', 'Итоги встречи', 'completed', { created_at: minutesAgo(50) }), report('r-f', 'tpl-tasks', 'Задачи и ответственные', 'failed'))],
      report_get: [ok({ guid: 'r-a', status: 'completed', report_template_name: 'Итоги встречи', output_payload: { content: 'Текст' } })],
      report_delete: [fail('Api', 'api.http_error', { status: '500', body: '' }), ok(null)],
    });
    await p.page.getByTestId('report-failed').waitFor();
    await p.page.getByTestId('report-delete').click();
    const confirm = p.page.getByTestId('report-delete-confirm');
    await confirm.getByText('Удалить отчёт «Задачи и ответственные», который не удалось создать? Место под отчёт освободится.').waitFor();
    await confirm.getByRole('button', { name: 'Удалить' }).click();
    await toast(p, 'Не удалось удалить отчёт');
    await p.page.getByTestId('report-failed').waitFor();

    await p.answer('reports_list', list(report('r-a', 'tpl-summary', 'Итоги встречи', 'completed', { created_at: minutesAgo(50) })));
    await p.page.getByTestId('report-delete').click();
    await p.page.getByTestId('report-delete-confirm').getByRole('button', { name: 'Удалить' }).click();
    await toast(p, 'Отчёт удалён');
    expect(await args(p, 'report_delete')).toEqual([
      { confId: 'c-1', reportGuid: 'r-f' },
      { confId: 'c-1', reportGuid: 'r-f' },
    ]);
    await p.page.getByTestId('report-ready').waitFor();
    expect(await p.page.locator('[data-report="r-f"]').count()).toBe(0);
    // A ready report's header names its category.
    await p.page.getByTestId('report-ready').getByText(/^Встречи · /).waitFor();
  });

  it('a test report opens its draft and deletes after asking', async () => {
    const test = report('r-t', 'draft-1', 'Разбор ретро', 'completed', { is_draft_test: true });
    const p = await openReports({
      reports_list: [list(test)],
      report_get: [ok({ guid: 'r-t', status: 'completed', report_template_name: 'Разбор ретро', output_payload: { content: 'Тест' } })],
      report_delete: [ok(null)],
    });
    await p.page.getByTestId('report-open-template').waitFor();
    await p.answer('reports_list', list());
    await p.page.getByTestId('report-delete-draft').click();
    await p.page.getByTestId('report-delete-confirm').getByText('Удалить тестовый отчёт «Разбор ретро»?').waitFor();
    await p.page.getByTestId('report-delete-confirm').getByRole('button', { name: 'Удалить' }).click();
    await toast(p, 'Отчёт удалён');
    expect(await args(p, 'report_delete')).toEqual([{ confId: 'c-1', reportGuid: 'r-t' }]);
    await p.page.getByTestId('reports-empty').waitFor();
  });
});

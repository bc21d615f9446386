// Flows of the template wizard "Свой шаблон", opened on a template draft from its test report:
// reworking the draft and test-running it, publishing, renaming, deleting, and a draft gone.
import { describe, expect, it } from 'vitest';
import { ONBOARDED, type OpenPage, type Script, fail, ok, pagesPerFile, wait } from './harness';
import { AI_USER, CONFERENCE, ORGS } from './aiPages';

const openPage = pagesPerFile();

const PLAN = { code: 'pro', name: 'Про', is_public: true, entitlements: { features: ['reports', 'chat'] } };
const TEST_REPORT = {
  guid: 'r-test',
  status: 'completed',
  report_template_name: 'Итоги с клиентом',
  report_template_guid: 'd-1',
  is_draft_test: true,
  error_message: null,
  created_at: '2026-03-02T08:50:00Z',
  completed_at: '2026-03-02T08:51:00Z',
};
const REPORTS = { report_status: 'completed', reports: [TEST_REPORT], should_poll: false, retry_after_ms: null };
const DRAFT = {
  guid: 'd-1',
  name: 'Итоги с клиентом',
  description: 'Итоги встречи с клиентом',
  is_active: false,
  created_at: '2026-03-02T08:45:00',
  user_prompt_template: 'Составь итоги встречи с клиентом',
  input_schema: [],
  updated_at: null,
  user_report_description: 'Итоги встречи с клиентом',
  user_input_fields_description: null,
};
const FIELDS = [
  { key: 'field_1', label: 'Имя клиента', type: 'text', required: true },
  { key: 'stage', label: 'Этап сделки', type: 'select', required: false, options: ['Лид', 'Сделка'] },
];

/** The recording "c-1" opened, its reports tab shown, and the wizard opened from the test report. */
async function openWizard(script: Script): Promise<OpenPage> {
  const p = await openPage({
    storage: ONBOARDED,
    script: {
      auth_current_user: [ok(AI_USER)],
      organizations_list: [ok(ORGS)],
      subscription_get: [ok({ subscription: { plan_code: 'pro', has_seat: true } })],
      subscription_plans: [ok([PLAN])],
      conferences_list: [ok({ items: [], total_count: 0 })],
      conference_get: [ok(CONFERENCE)],
      conference_speeches: [ok([])],
      conference_speakers: [ok([])],
      conference_audio_url: [ok('https://files.example/c-1.mp3')],
      conference_local_recording: [ok(null)],
      snapshot_list: [ok({ items: [], total: 0 })],
      reports_list: [ok(REPORTS)],
      report_get: [ok({ guid: 'r-test', status: 'completed', report_template_name: DRAFT.name, output_payload: { content: '## Итоги\n\nДоговорились.' } })],
      llm_history: [ok({ messages: [], context_usage: 0, is_limit_reached: false, suggested_questions: [], short_summary: null, chat_quota: null, unavailable_reason: null })],
      draft_detail: [ok(DRAFT)],
      ...script,
    },
  });
  await p.page.getByTestId('profile-menu').waitFor();
  await p.emit('record-notification', { kind: 'ready', title: 'Планёрка', conference_id: 'c-1', draft_id: null, reason_code: null, os_shown: false });
  await p.page.getByRole('button', { name: 'Открыть' }).click();
  await p.page.locator('[data-view="conference"]').waitFor();
  await p.page.getByRole('tab', { name: /^Отчёты(?!\p{L})/u }).click();
  await p.page.getByTestId('report-open-template').click();
  await p.page.getByTestId('template-wizard').waitFor();
  return p;
}

const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);
const wizard = (p: OpenPage) => p.page.getByTestId('template-wizard');
const errorShown = (p: OpenPage) => p.page.getByTestId('wizard-error').textContent();

describe('template wizard on a draft', () => {
  it('reworks the draft, asks for the test values and starts the test on this recording', async () => {
    const reworked = { ...DRAFT, name: 'Итоги и этап сделки', input_schema: FIELDS, user_input_fields_description: 'Имя клиента, Этап сделки' };
    const p = await openWizard({
      draft_generate: [fail('Network', 'api.network'), wait],
      draft_test: [fail('Api', 'api.http_error', { status: '500' }), ok({ report_guid: 'r-2', status: 'processing' })],
    });
    await p.page.getByTestId('wizard-overview').waitFor();
    expect(await args(p, 'draft_detail')).toEqual([{ guid: 'd-1' }]);
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'template_wizard', ttlSecs: null });
    await wizard(p).getByText('Запрос при генерации структуры').waitFor();

    // The request form holds the texts the draft was made from.
    await p.page.getByTestId('wizard-restructure').click();
    const description = p.page.getByTestId('wizard-description');
    expect(await description.inputValue()).toBe('Итоги встречи с клиентом');
    expect(await p.page.getByTestId('wizard-fields-description').inputValue()).toBe('');
    await description.fill('  ');
    expect(await p.page.getByTestId('wizard-generate').isDisabled()).toBe(true);
    await description.fill('Итоги встречи с клиентом и этап сделки');
    await p.page.getByTestId('wizard-fields-description').fill('Имя клиента, Этап сделки');

    await p.page.getByTestId('wizard-generate').click();
    await expect.poll(() => errorShown(p)).toBe('Не удалось сгенерировать черновик');
    await p.page.getByTestId('wizard-generate').click();
    await expect.poll(() => p.waiting('draft_generate')).toBe(1);
    // Opened on a draft, the running button stands beside "Назад" with the short text.
    await expect.poll(() => p.page.getByTestId('wizard-generate').textContent()).toBe('Генерация...');
    expect(await wizard(p).getByRole('button', { name: 'Назад' }).isVisible()).toBe(true);
    expect(await p.page.getByTestId('wizard-error').count()).toBe(0);
    expect(await args(p, 'busy_begin')).toContainEqual({ kind: 'llm_stream', ttlSecs: null });
    const generated = { description: 'Итоги встречи с клиентом и этап сделки', inputFieldsDescription: 'Имя клиента, Этап сделки', draftGuid: 'd-1' };
    expect(await args(p, 'draft_generate')).toEqual([generated, generated]);
    expect(await p.release('draft_generate', { ok: reworked })).toBe(true);

    await p.page.getByTestId('wizard-draft').waitFor();
    expect(await p.page.getByTestId('wizard-draft-name').inputValue()).toBe('Итоги и этап сделки');
    expect(await p.page.getByTestId('wizard-draft-description').inputValue()).toBe('Итоги встречи с клиентом');
    expect(await p.page.getByTestId('wizard-field-lines').locator('li').allTextContents()).toEqual([
      'field_1 — Имя клиента (text) *',
      'stage — Этап сделки (select)',
    ]);
    await wizard(p).getByText('Тест будет запущен на текущей конференции для проверки шаблона.').waitFor();
    await p.screenshot('wizard-draft');

    await p.page.getByTestId('wizard-test').click();
    await p.page.getByTestId('wizard-values').waitFor();
    await wizard(p).getByText('Заполните поля для тестовой генерации. Эти значения будут подставлены в шаблон.').waitFor();
    const runButton = p.page.getByTestId('wizard-values-run');
    expect(await runButton.isDisabled()).toBe(true);
    expect(await wizard(p).locator('[data-field=stage] option').first().textContent()).toBe('Выберите...');
    await wizard(p).locator('[data-field=field_1] input').fill('   ');
    expect(await runButton.isDisabled()).toBe(true);
    await wizard(p).locator('[data-field=field_1] input').fill('ООО Ромашка');
    await wizard(p).locator('[data-field=stage] select').selectOption('Сделка');
    expect(await runButton.isDisabled()).toBe(false);

    await runButton.click();
    await expect.poll(() => errorShown(p)).toBe('Не удалось запустить тест');
    const readsBefore = (await p.calls('reports_list')).length;
    await runButton.click();
    await p.page.getByTestId('wizard-test-started').waitFor();
    const testArgs = { guid: 'd-1', conferenceGuid: 'c-1', inputValues: { field_1: 'ООО Ромашка', stage: 'Сделка' } };
    expect(await args(p, 'draft_test')).toEqual([testArgs, testArgs]);
    await wizard(p).getByText('Тестовая генерация запущена').waitFor();
    await wizard(p).getByText('Дождитесь завершения генерации тестового отчёта — он появится во вкладке «Отчёты» текущей расшифровки.').waitFor();
    await wizard(p).getByText('Когда отчёт будет готов, откройте его и нажмите «Перейти в шаблон», чтобы опубликовать шаблон.').waitFor();
    // The recording's reports are read again, so the test report shows.
    await expect.poll(async () => (await p.calls('reports_list')).length).toBeGreaterThan(readsBefore);
    await p.screenshot('wizard-test-started');

    await p.page.getByTestId('wizard-test-started').getByRole('button', { name: 'Закрыть' }).click();
    await expect.poll(() => wizard(p).count()).toBe(0);
    await expect.poll(async () => (await p.calls('busy_end')).length).toBeGreaterThanOrEqual(3);
  });

  it('a draft without input fields is tested at once with empty values', async () => {
    const p = await openWizard({
      draft_generate: [ok({ ...DRAFT, guid: 'd-1' })],
      draft_test: [ok({ report_guid: 'r-2', status: 'processing' })],
    });
    await p.page.getByTestId('wizard-restructure').click();
    await p.page.getByTestId('wizard-generate').click();
    await p.page.getByTestId('wizard-draft').waitFor();
    expect(await args(p, 'draft_generate')).toEqual([{ description: 'Итоги встречи с клиентом', inputFieldsDescription: null, draftGuid: 'd-1' }]);
    await p.page.getByTestId('wizard-test').click();
    await p.page.getByTestId('wizard-test-started').waitFor();
    expect(await args(p, 'draft_test')).toEqual([{ guid: 'd-1', conferenceGuid: 'c-1', inputValues: {} }]);
  });

  it('publishes the draft: confirmed, said so, and the dialog closes', async () => {
    const p = await openWizard({ draft_confirm: [fail('Network', 'api.network'), ok({ status: 'confirmed' })] });
    await p.page.getByTestId('wizard-overview').waitFor();
    expect(await p.page.getByTestId('wizard-overview-name').textContent()).toBe('Итоги с клиентом');
    await p.screenshot('wizard-overview');
    await p.page.getByTestId('wizard-publish').click();
    await expect.poll(() => errorShown(p)).toBe('Не удалось опубликовать шаблон');
    expect(await wizard(p).isVisible()).toBe(true);
    await p.page.getByTestId('wizard-publish').click();
    await p.page.getByText('Шаблон опубликован!').waitFor();
    await expect.poll(() => wizard(p).count()).toBe(0);
    expect(await args(p, 'draft_confirm')).toEqual([{ guid: 'd-1' }, { guid: 'd-1' }]);
  });

  it('renames the draft with the whole record as body and shows the reply', async () => {
    const renamed = { ...DRAFT, name: 'Встреча с клиентом', description: 'Для продаж', updated_at: '2026-03-02T09:10:00' };
    const p = await openWizard({ draft_update: [fail('Api', 'api.http_error', { status: '422' }), ok(renamed)] });
    await p.page.getByTestId('wizard-rename').click();
    const name = p.page.getByTestId('wizard-rename-name');
    expect(await name.inputValue()).toBe('Итоги с клиентом');
    await name.fill(' ');
    expect(await p.page.getByTestId('wizard-rename-save').isDisabled()).toBe(true);
    await name.fill('Встреча с клиентом');
    await p.page.getByTestId('wizard-rename-description').fill('Для продаж');
    await p.page.getByTestId('wizard-rename-save').click();
    await expect.poll(() => errorShown(p)).toBe('Не удалось обновить черновик');
    await p.page.getByTestId('wizard-rename-save').click();
    await p.page.getByTestId('wizard-overview').waitFor();
    await expect.poll(() => p.page.getByTestId('wizard-overview-name').textContent()).toBe('Встреча с клиентом');
    const body = { ...DRAFT, name: 'Встреча с клиентом', description: 'Для продаж' };
    expect(await args(p, 'draft_update')).toEqual([
      { guid: 'd-1', body },
      { guid: 'd-1', body },
    ]);
    // The user's templates and drafts are read again, this draft among them.
    await expect.poll(async () => (await p.calls('draft_detail')).length).toBe(2);
  });

  it('deletes the draft only after the question', async () => {
    const p = await openWizard({ draft_delete: [fail('Network', 'api.network'), ok(null)] });
    await p.page.getByTestId('wizard-delete').click();
    await wizard(p).getByText('Удалить черновик?').waitFor();
    await wizard(p).getByRole('button', { name: 'Отмена' }).click();
    expect(await p.page.getByTestId('wizard-delete-confirm').count()).toBe(0);
    await p.page.getByTestId('wizard-delete').click();
    await p.page.getByTestId('wizard-delete-confirm').click();
    await expect.poll(() => errorShown(p)).toBe('Не удалось удалить черновик');
    await p.page.getByTestId('wizard-delete-confirm').click();
    await expect.poll(() => wizard(p).count()).toBe(0);
    expect(await args(p, 'draft_delete')).toEqual([{ guid: 'd-1' }, { guid: 'd-1' }]);
  });

  it('a draft that cannot be read is not found; Escape and the close button close the dialog', async () => {
    const p = await openWizard({ draft_detail: [fail('Api', 'api.http_error', { status: '404' })] });
    await p.page.getByTestId('wizard-not-found').waitFor();
    await wizard(p).getByText('Черновик не найден').waitFor();
    await wizard(p).getByText('Этот черновик шаблона уже был удалён или опубликован. При желании вы можете удалить тестовый отчёт.').waitFor();
    await p.page.keyboard.press('Escape');
    await expect.poll(() => wizard(p).count()).toBe(0);
    await p.page.getByTestId('report-open-template').click();
    await p.page.getByTestId('wizard-not-found').waitFor();
    await p.page.getByTestId('wizard-close').click();
    await expect.poll(() => wizard(p).count()).toBe(0);
  });
});

// Flows of the recording's AI tabs: reports (a ready and a generating one) and the chat (a
// streamed answer, the history read after it, a limit that blocks the input).
import { describe, expect, it } from 'vitest';
import { USER, fail, ok, pagesPerFile, wait } from './harness';
import { AI_USER, chatHistory, openTab, recordingOpener, shown, tab, text, until } from './aiPages';

const openPage = pagesPerFile();

// The harness's fake clock stands at 2026-03-02 09:00:01 UTC.
const CLOCK_NOW = Date.UTC(2026, 2, 2, 9, 0, 1);
const minutesAgo = (m: number, now = CLOCK_NOW) => new Date(now - m * 60_000).toISOString();

const openRecording = recordingOpener(openPage);

describe('reports tab', () => {
  it('shows a generating report, polls every 3 s, then reads, copies and exports a ready one', async () => {
    const name = 'Итоги встречи';
    const list = {
      report_status: 'processing',
      reports: [
        { guid: 'r-ready', status: 'completed', report_template_name: name, report_template_guid: 't1', is_draft_test: false, error_message: null, created_at: minutesAgo(30), completed_at: minutesAgo(29) },
        { guid: 'r-gen', status: 'processing', report_template_name: 'Задачи', report_template_guid: 't2', is_draft_test: false, error_message: null, created_at: minutesAgo(1), completed_at: null },
      ],
      should_poll: true,
      retry_after_ms: null,
    };
    const markdown = `# ${name}\n\n## Решения\n\n- — запуск в марте\n\n**Риски:**\nсроки\n\n## Задачи\n\nтекст\n\n## Сроки\n\nапрель`;
    const p = await openRecording(
      {
        reports_list: [ok(list)],
        report_get: [ok({ guid: 'r-ready', status: 'completed', report_template_name: name, output_payload: { content: markdown } })],
        'plugin:dialog|save': [ok('/home/olga/Итоги встречи.pdf')],
        report_export: [ok(null)],
      },
      { clock: true },
    );
    await until(p, () => tab(p, 'Отчёты').isVisible());
    // Two reports and no known plan maximum.
    await until(p, async () => (await p.page.getByTestId('reports-badge').textContent()) === '2');
    await openTab(p, 'Отчёты');
    // The last report is selected: the generating one.
    await until(p, shown(p, 'report-generating'));
    await until(p, text(p, 'готовим · обычно меньше минуты'));
    await until(p, text(p, 'Можно уйти с экрана — отчёт появится здесь, когда будет готов'));
    expect(await p.page.locator('[data-report="r-gen"]').getAttribute('data-state')).toBe('generating');
    const reads = async () => (await p.calls('reports_list')).length;
    const before = await reads();
    await p.page.clock.runFor(2_500);
    expect(await reads()).toBe(before);
    await p.page.clock.runFor(600);
    await until(p, async () => (await reads()) === before + 1);

    await p.page.locator('[data-report="r-ready"]').click();
    await until(p, shown(p, 'report-ready'));
    expect((await p.calls('report_get')).map((c) => c.args)).toEqual([{ confId: 'c-1', reportId: 'r-ready' }]);
    const article = p.page.getByTestId('report-ready');
    // The title heading repeating the name is dropped; the bold lead became a section.
    expect(await article.locator('.mk-report-markdown h1').count()).toBe(0);
    expect(await article.locator('.mk-report-markdown h2').allTextContents()).toEqual(['Решения', 'Риски', 'Задачи', 'Сроки']);
    expect(await article.locator('#sec-3').textContent()).toBe('Сроки');
    expect(await article.locator('.mk-report-markdown li').first().textContent()).toBe('запуск в марте');
    expect(await p.page.getByTestId('report-toc').getByText('Содержание').isVisible()).toBe(true);
    await p.screenshot('reports-ready');

    await p.page.getByRole('button', { name: 'Для Telegram' }).click();
    await until(p, async () => ((await p.page.getByTestId('report-telegram').textContent()) ?? '').includes('**Решения**\n\n• запуск в марте'));
    await until(p, text(p, 'Скопировано для Telegram — вставьте в чат, форматирование появится после отправки'));

    await p.page.getByTestId('report-export').click();
    await until(p, () => p.page.getByRole('menuitem', { name: 'PDF' }).isVisible());
    await p.page.getByRole('menuitem', { name: 'PDF' }).click();
    await until(p, text(p, 'Отчёт экспортирован как PDF'));
    expect((await p.calls('plugin:dialog|save'))[0].args).toMatchObject({ options: { defaultPath: 'Итоги встречи.pdf' } });
    expect((await p.calls('report_export')).map((c) => c.args)).toEqual([
      { confId: 'c-1', reportId: 'r-ready', format: 'pdf', savePath: '/home/olga/Итоги встречи.pdf' },
    ]);
  });

  it('without the AI terms shows the gate, and accepting opens the tab', async () => {
    const p = await openRecording({
      auth_current_user: [ok(USER)],
      auth_accept_terms_of_use: [ok(AI_USER)],
    });
    // Without the AI terms the transcript panel opens by itself, beside the tabs.
    await p.page.locator('[data-panel="open"]').waitFor();
    await p.page.getByTestId('transcript-ready').waitFor();
    await openTab(p, 'Отчёты');
    await p.page.getByText('Функция недоступна', { exact: true }).waitFor();
    await p.screenshot('reports-gate');
    await p.page.getByRole('button', { name: 'Принять условия' }).click();
    await p.page.getByTestId('reports-empty').waitFor();
    expect(await p.calls('auth_accept_terms_of_use')).toHaveLength(1);
  });
});

describe('chat tab', () => {
  it('asks, streams the answer, ignores an older question, and takes the history after it', async () => {
    const question = 'Какие решения приняли?';
    const answer = 'Запуск в марте.';
    const p = await openRecording({
      llm_history: [ok(chatHistory([])), ok(chatHistory([['user', question], ['assistant', answer]], { context_usage: 31, suggested_questions: [] }))],
      llm_ask: [wait],
    });
    await openTab(p, 'AI Чат');
    const summary = p.page.getByTestId('chat-summary');
    await summary.waitFor();
    // Participants by number of speeches: Анна (2) before Олег (1).
    await summary.getByText('Анна, Олег').waitFor();
    await p.page.getByText('Осталось 2 запроса в AI-чат, новые откроются 1 апреля').waitFor();

    await p.page.getByRole('button', { name: question }).click();
    await expect.poll(() => p.waiting('llm_ask')).toBe(1);
    const args = (await p.calls('llm_ask'))[0].args as Record<string, unknown>;
    expect(args).toMatchObject({ confId: 'c-1', question, regenerate: false });
    expect(String(args.requestId)).toMatch(/^[0-9a-f-]{36}$/);
    expect((await p.calls('busy_begin')).map((c) => c.args)).toContainEqual({ kind: 'llm_stream', ttlSecs: null });
    await p.page.getByTestId('chat-question').filter({ hasText: question }).waitFor();
    expect(await p.page.getByTestId('chat-input').isDisabled()).toBe(true);

    const chunk = (over: Record<string, unknown>) => ({
      request_id: args.requestId,
      conf_id: 'c-1',
      text: '',
      done: false,
      type: null,
      name: null,
      args: null,
      content: null,
      context_usage: null,
      ...over,
    });
    await p.emit('llm-chunk', chunk({ type: 'reasoning', text: 'Смотрю реплики' }));
    await p.emit('llm-chunk', chunk({ text: 'Запуск ' }));
    await p.emit('llm-chunk', chunk({ request_id: 'older', text: 'чужой ответ ' }));
    await p.emit('llm-chunk', chunk({ text: 'в марте.', context_usage: 30 }));
    const streamed = p.page.locator('[data-testid="chat-answer"][data-streaming="true"]');
    await expect.poll(() => streamed.textContent()).toContain(answer);
    expect(await streamed.textContent()).not.toContain('чужой');
    await p.page.getByText('Размышление').waitFor();
    await expect.poll(() => p.page.getByTestId('chat-context').getAttribute('data-usage')).toBe('30');
    await p.screenshot('chat-streaming');
    // Leaving the tab and coming back shows the answer from the stream table.
    await openTab(p, 'Отчёты');
    await p.page.locator('[data-tab="reports"]').waitFor();
    await openTab(p, 'AI Чат');
    await expect.poll(() => streamed.textContent()).toContain(answer);
    expect(await p.page.getByRole('button', { name: question }).count()).toBe(0);

    await p.emit('llm-chunk', chunk({ done: true }));
    expect(await p.release('llm_ask', { ok: null })).toBe(true);
    await expect.poll(async () => (await p.calls('llm_history')).length).toBe(2);
    await expect
      .poll(async () => (await p.calls('frontend_log')).map((c) => String((c.args as { message: string }).message)))
      .toContainEqual(expect.stringMatching(/^чат: история после ответа полная/));
    await expect.poll(() => p.page.getByTestId('chat-answer').last().textContent()).toContain(answer);
    expect(await p.page.locator('[data-streaming="true"]').count()).toBe(0);
    await expect.poll(() => p.page.getByTestId('chat-context').getAttribute('data-usage')).toBe('31');
    expect(await p.page.getByTestId('chat-input').isDisabled()).toBe(false);
  });

  it('a used-up quota removes the question and shows its block', async () => {
    const p = await openRecording({
      llm_ask: [fail('Api', 'chat.questions_limit', { limit: '20', period_end: '2026-04-01T00:00:00Z' })],
      // A plan without the chat counts for nothing until the service is known to sell subscriptions:
      // the subscription set-up's own read never answers here.
      subscription_get: [{ hang: true }, ok({ subscription: { plan_code: 'free' } })],
      subscription_plans: [ok([{ code: 'free', name: 'Бесплатный', entitlements: { features: [] } }])],
    });
    await expect.poll(async () => (await p.calls('subscription_plans')).length).toBeGreaterThan(0);
    expect(await p.page.locator('.mk-cv-lock').count()).toBe(0);
    expect(await p.page.locator('[data-panel="closed"]').count()).toBe(1);
    await openTab(p, 'AI Чат');
    await p.page.getByTestId('chat-input').fill('Кто отвечает за бюджет?');
    await p.page.getByTestId('chat-input').press('Enter');
    const block = p.page.getByTestId('chat-block');
    await block.waitFor();
    expect(await block.getAttribute('data-block')).toBe('questions_limit');
    await block.getByText('Запросы в AI-чат за этот период закончились. Новые откроются 1 апреля.').waitFor();
    await block.getByRole('button', { name: 'Улучшить тариф' }).waitFor();
    expect(await p.page.getByTestId('chat-question').count()).toBe(0);
    expect(await p.page.getByTestId('chat-input').count()).toBe(0);
  });
});

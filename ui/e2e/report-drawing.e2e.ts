// Diagrams and formulas inside a report: drawn under the page's policy, loaded only by a report
// that has them, nothing in a diagram's labels runs, and a broken diagram keeps its source.
import { describe, expect, it } from 'vitest';
import { type OpenPage, ok, pagesPerFile } from './harness';
import { openTab, recordingOpener } from './aiPages';

const openPage = pagesPerFile();
const openRecording = recordingOpener(openPage);

const NAME = 'Итоги встречи';

/** The recording's reports tab with one ready report whose Markdown is `markdown`. */
async function openReport(markdown: string): Promise<OpenPage & { fetched: string[] }> {
  const report = {
    guid: 'r-1',
    status: 'completed',
    report_template_name: NAME,
    report_template_guid: 't1',
    is_draft_test: false,
    error_message: null,
    created_at: '2026-03-02T08:30:00Z',
    completed_at: '2026-03-02T08:31:00Z',
  };
  const p = await openRecording({
    reports_list: [ok({ report_status: 'completed', reports: [report], should_poll: false, retry_after_ms: null })],
    report_get: [ok({ guid: 'r-1', status: 'completed', report_template_name: NAME, output_payload: { content: markdown } })],
  });
  // The files the page asks for from the moment the report is opened.
  const fetched: string[] = [];
  p.page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
  await openTab(p, 'Отчёты');
  await p.page.getByTestId('report-ready').waitFor();
  return Object.assign(p, { fetched });
}

const renderers = (paths: string[]) => paths.filter((path) => /mermaid|katex|diagrams|math|KaTeX/i.test(path));

const article = (p: OpenPage) => p.page.getByTestId('report-ready');

describe('report drawing', () => {
  it('draws a flowchart, a sequence diagram and inline and display formulas', async () => {
    const markdown = [
      '## Решения',
      '',
      'Площадь круга $S = \\pi r^2$, а бюджет вырос с $5 до $10.',
      '',
      '$$',
      '\\int_0^1 x^2\\,dx = \\frac{1}{3}',
      '$$',
      '',
      '```mermaid',
      'flowchart LR',
      '  A[Идея] --> B{Одобрена?}',
      '  B -->|да| C[Запуск]',
      '  B -->|нет| D[Архив]',
      '```',
      '',
      '```mermaid',
      'sequenceDiagram',
      '  Анна->>Олег: Готов отчёт?',
      '  Олег-->>Анна: Да, отправил',
      '```',
      '',
      '## Сроки',
      '',
      'апрель',
    ].join('\n');
    const p = await openReport(markdown);
    const diagrams = article(p).locator('[data-testid="report-diagram"] svg');
    await expect.poll(() => diagrams.count()).toBe(2);
    expect(await diagrams.nth(0).textContent()).toContain('Запуск');
    expect(await diagrams.nth(1).textContent()).toContain('Готов отчёт?');
    await expect.poll(() => article(p).locator('.katex').count()).toBe(2);
    expect(await article(p).locator('.katex-display').count()).toBe(1);
    // The formulas' own fonts came from the page's files.
    await expect.poll(() => p.fetched.some((path) => /\.woff2$/.test(path) && /KaTeX/.test(path))).toBe(true);
    expect(renderers(p.fetched).length).toBeGreaterThan(0);
    // A price is no formula.
    expect(await article(p).getByText('а бюджет вырос с $5 до $10.').count()).toBe(1);
    expect(await article(p).locator('.mk-report-markdown h2').allTextContents()).toEqual(['Решения', 'Сроки']);
    await p.screenshot('report-diagrams-formulas');
  });

  it('a report without diagrams or formulas loads neither renderer', async () => {
    const p = await openReport('## Решения\n\nЗапуск в марте, бюджет $5 000.\n\n```js\nconst a = 1;\n```\n\n## Сроки\n\nапрель');
    await article(p).getByText('апрель').waitFor();
    expect(await article(p).locator('pre code').textContent()).toBe('const a = 1;\n');
    expect(renderers(p.fetched)).toEqual([]);
  });

  it('nothing in a diagram’s labels runs', async () => {
    const markdown = [
      '```mermaid',
      'flowchart LR',
      '  A["<img src=x onerror=window.__pwned=1>"] --> B["<script>window.__pwned=2</script>"]',
      '  B --> C["<a href=javascript:window.__pwned=3>ссылка</a>"]',
      '  click C call alert("x")',
      '```',
      '',
      '```mermaid',
      'sequenceDiagram',
      '  Анна->>Олег: <svg onload="window.__pwned=4"></svg>',
      '  Note over Анна: <iframe srcdoc="<script>parent.__pwned=5</script>"></iframe>',
      '```',
    ].join('\n');
    const p = await openReport(markdown);
    const diagrams = article(p).locator('[data-testid="report-diagram"]');
    await expect.poll(() => diagrams.locator('svg').count()).toBeGreaterThanOrEqual(2);
    await p.page.evaluate(() => {
      for (const el of document.querySelectorAll('[data-testid="report-diagram"] *')) (el as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    expect(await p.page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned ?? null)).toBeNull();
    expect(await diagrams.locator('script, iframe, img, a, foreignObject').count()).toBe(0);
    const handlers = await diagrams.evaluateAll((roots) =>
      roots.flatMap((root) => [...root.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name).filter((n) => n.startsWith('on')))),
    );
    expect(handlers).toEqual([]);
    // Chromium reports a handler attribute that a sanitiser's inert parse meets (the policy blocks
    // it there too); only those reports are expected here, any other stays an error.
    const others = p.errors.filter((e) => !/^Executing inline event handler violates/.test(e));
    p.errors.splice(0, p.errors.length, ...others);
  });

  it('a broken diagram shows its source with a short note; the rest of the report stays', async () => {
    const broken = 'flowchart LR\n  A --> {{{';
    const markdown = ['## Решения', '', 'Запуск в марте.', '', '```mermaid', broken, '```', '', '## Сроки', '', 'апрель'].join('\n');
    const p = await openReport(markdown);
    const source = article(p).getByTestId('report-diagram-source');
    await source.getByText('Не удалось нарисовать диаграмму — вот её текст').waitFor();
    expect(await source.locator('pre code').textContent()).toBe(broken);
    expect(await article(p).locator('.mk-report-markdown h2').allTextContents()).toEqual(['Решения', 'Сроки']);
    expect(await article(p).getByText('апрель').isVisible()).toBe(true);
    // Mermaid left no error picture or scratch element behind.
    expect(await p.page.locator('body > [id^="dmk-diagram-"], body > svg[id^="mk-diagram-"]').count()).toBe(0);
    expect(await p.page.getByText('Syntax error in text').count()).toBe(0);
  });
});

import type { Heading, Root } from 'mdast';
import { describe, expect, it } from 'vitest';
import { dropBulletDashes, parseMarkdown, plainText, reportFeatures, reportSections, shapeReportTree } from './markdown';
import { telegramText } from './telegram';

/** The shaped report as short lines: "h2#sec-0 Title", "p text", ... */
function outline(markdown: string, name = 'Итоги встречи'): string[] {
  const tree: Root = parseMarkdown(dropBulletDashes(markdown));
  shapeReportTree(tree, name);
  return tree.children.map((n) => {
    if (n.type === 'heading') {
      const id = (n as Heading).data?.hProperties?.id;
      return `h${n.depth}${id ? `#${String(id)}` : ''} ${plainText(n)}`;
    }
    return `${n.type === 'paragraph' ? 'p' : n.type} ${plainText(n)}`;
  });
}

describe('report shaping', () => {
  const rows: Array<{ name: string; md: string; out: string[] }> = [
    {
      name: 'the first h1 equal to the name goes (trimmed, any case)',
      md: '#  итоги ВСТРЕЧИ \n\n## Решения\n\nтекст',
      out: ['h2#sec-0 Решения', 'p текст'],
    },
    {
      name: 'an h1 with another text stays and is the top level',
      md: '# Обзор\n\n## Детали',
      out: ['h1#sec-0 Обзор', 'h2 Детали'],
    },
    {
      name: 'a bold lead with a colon and a line break becomes a heading at level 3 without headings',
      md: '**Решения:**\nЗапускаем в марте.',
      out: ['h3#sec-0 Решения', 'p Запускаем в марте.'],
    },
    {
      name: 'a colon after the bold text belongs to the lead',
      md: '## Раздел\n\n**Риски**: сроки',
      out: ['h2#sec-0 Раздел', 'h2#sec-1 Риски', 'p сроки'],
    },
    {
      name: 'a bold lead alone is only a heading',
      md: '**Задачи**',
      out: ['h3#sec-0 Задачи'],
    },
    {
      name: 'a bold sentence ending with a full stop stays a paragraph',
      md: '**Это важно.** Дальше текст.',
      out: ['p Это важно. Дальше текст.'],
    },
    {
      name: 'a bold lead over 80 characters stays a paragraph',
      md: `**${'д'.repeat(81)}** хвост`,
      out: [`p ${'д'.repeat(81)} хвост`],
    },
    {
      name: 'a paragraph that does not open with bold stays',
      md: 'Текст **жирный**',
      out: ['p Текст жирный'],
    },
    {
      name: 'only top-level headings are sections, numbered from 0',
      md: '## А\n\n### а1\n\n## Б\n\n## В',
      out: ['h2#sec-0 А', 'h3 а1', 'h2#sec-1 Б', 'h2#sec-2 В'],
    },
  ];
  for (const row of rows) {
    it(row.name, () => expect(outline(row.md)).toEqual(row.out));
  }

  it('lists the sections for the table of contents', () => {
    expect(reportSections('# Итоги встречи\n\n## А\n\n**Б**\n\nx\n\n## В\n\n## Г', 'Итоги встречи')).toEqual([
      { id: 'sec-0', title: 'А' },
      { id: 'sec-1', title: 'Б' },
      { id: 'sec-2', title: 'В' },
      { id: 'sec-3', title: 'Г' },
    ]);
  });
});

describe('formulas and diagrams', () => {
  // Which renderers a report loads; a report without either loads neither.
  const rows: Array<{ name: string; md: string; math: boolean; diagrams: boolean }> = [
    { name: 'plain text', md: '## Итоги\n\nтекст', math: false, diagrams: false },
    { name: 'an inline formula', md: 'Площадь $S = \\pi r^2$ круга', math: true, diagrams: false },
    { name: 'a display formula', md: '$$\n\\int_0^1 x\\,dx\n$$', math: true, diagrams: false },
    { name: 'a diagram', md: '```mermaid\nflowchart LR\n  A --> B\n```', math: false, diagrams: true },
    { name: 'other code', md: '```js\nconst a = "$1 $2";\n```', math: false, diagrams: false },
    // Money is no formula (Pandoc's rule): a space inside the dollars, or a digit after them.
    { name: 'two prices', md: 'Бюджет вырос с $5 до $10 за месяц', math: false, diagrams: false },
    { name: 'a price after a formula-like pair', md: 'Цена $5$10 и всё', math: false, diagrams: false },
    { name: 'a price range', md: 'from $5 to $7.50', math: false, diagrams: false },
  ];
  for (const row of rows) {
    it(row.name, () => expect(reportFeatures(parseMarkdown(row.md))).toEqual({ math: row.math, diagrams: row.diagrams }));
  }

  it('a price keeps its text', () => {
    expect(plainText(parseMarkdown('Бюджет вырос с $5 до $10 за месяц'))).toBe('Бюджет вырос с $5 до $10 за месяц');
  });
});

describe('dash after a list bullet', () => {
  const rows: Array<{ name: string; md: string; out: string }> = [
    { name: 'an em dash', md: '- — пункт', out: '- пункт' },
    { name: 'an en dash in a numbered list', md: '1. – пункт', out: '1. пункт' },
    { name: 'a hyphen, indented', md: '  * - пункт', out: '  * пункт' },
    { name: 'a dash inside the text stays', md: '- пункт — второй', out: '- пункт — второй' },
    { name: 'a plain line stays', md: '— не список', out: '— не список' },
    { name: 'inside a code block nothing changes', md: '```\n- — код\n```\n- — пункт', out: '```\n- — код\n```\n- пункт' },
    { name: 'a tilde fence is closed by tildes only', md: '~~~\n```\n- — код\n~~~\n- — x', out: '~~~\n```\n- — код\n~~~\n- x' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(dropBulletDashes(row.md)).toBe(row.out));
  }
});

describe('Telegram text', () => {
  const rows: Array<{ name: string; md: string; out: string }> = [
    { name: 'a heading in bold and blocks joined by one empty line', md: '## Итоги\n\n\n\nТекст', out: '**Итоги**\n\nТекст' },
    {
      name: 'inline marks',
      md: 'a **b** _c_ ~~d~~ `e`',
      out: 'a **b** __c__ ~~d~~ `e`',
    },
    {
      name: 'links: text and address, or the address alone',
      md: '[сайт](https://example.com) и [https://a.example](https://a.example) и <https://b.example>',
      out: 'сайт (https://example.com) и https://a.example и https://b.example',
    },
    { name: 'an image is its alternative text', md: '![схема](https://example.com/x.png)', out: 'схема' },
    { name: 'HTML loses its tags', md: 'a <b>b</b> c', out: 'a b c' },
    { name: 'a bullet list with a nested level', md: '- один\n  - вложенный\n- два', out: '• один\n   • вложенный\n• два' },
    { name: 'a numbered list keeps its start', md: '3. три\n4. четыре', out: '3. три\n4. четыре' },
    { name: 'task items', md: '- [x] сделано\n- [ ] нет', out: '☑ сделано\n☐ нет' },
    {
      name: 'a table: the first row in bold, the rest as bullets',
      md: '| Кто | Что |\n|---|---|\n| Анна | план |\n| Олег | бюджет |',
      out: '**Кто — Что**\n• Анна — план\n• Олег — бюджет',
    },
    { name: 'a code block keeps its fence', md: '```js\nlet a = 1;\n```', out: '```\nlet a = 1;\n```' },
    { name: 'a thematic break', md: 'a\n\n---\n\nb', out: 'a\n\n—\n\nb' },
    { name: 'a line break inside a paragraph', md: 'a  \nb', out: 'a\nb' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(telegramText(row.md)).toBe(row.out));
  }
});

import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { openableUrl } from './links';
import { Markdown } from './Markdown';

describe('addresses the opener may receive', () => {
  const rows: Array<[unknown, string | null]> = [
    ['https://mirekoda.ru/privacy-policy', 'https://mirekoda.ru/privacy-policy'],
    ['http://example.com', 'http://example.com/'],
    ['mailto:support@mirekoda.ru', 'mailto:support@mirekoda.ru'],
    ['javascript:alert(1)', null],
    [' JaVaScRiPt:alert(1)', null],
    ['file:///etc/passwd', null],
    ['data:text/html,<script>1</script>', null],
    ['/relative', null],
    ['', null],
    [undefined, null],
  ];
  for (const [href, expected] of rows) it(String(href), () => expect(openableUrl(href)).toBe(expected));
});

describe('markdown from the backend', () => {
  const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);
  it('draws no raw HTML', () => {
    const out = html('Hi <script>alert(1)</script><img src=x onerror=alert(1)> **there**');
    expect(out).not.toMatch(/<script|onerror|<img/i);
    expect(out).toContain('<strong>there</strong>');
  });
  it('drops a javascript: link target', () => {
    const out = html('[click](javascript:alert(1))');
    expect(out).not.toMatch(/javascript:/i);
    expect(out).not.toMatch(/<a /);
  });
  it('keeps an https link', () => expect(html('[site](https://mirekoda.ru)')).toContain('href="https://mirekoda.ru"'));
  it('draws only https images', () => {
    expect(html('![a](http://x/y.png)')).not.toContain('<img');
    expect(html('![a](https://x/y.png)')).toContain('<img');
  });
});

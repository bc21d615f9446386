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
    ['tel:+74950000000', 'tel:+74950000000'],
    ['mailto:a@b.ru?subject=Hi&body=x', 'mailto:a@b.ru?subject=Hi&body=x'],
    // The core refuses these too: one rule for every opener.
    ['https://example.com/\nfile:///etc/passwd', null],
    ['https://example.com/a\tb', null],
    ['https://example.com/a b', null],
    ['https://example.com/\u2028x', null],
    ['http:///etc/passwd', null],
    ['https://-x', null],
    ['https://bank.example@evil.example/', null],
    ['mailto:a@b.ru?attach=/etc/passwd', null],
    ['mailto:a@b.ru?subject=x&Attachment=%2Fetc%2Fpasswd', null],
    ['mailto:a@b.ru?%61ttach=/etc/passwd', null],
    ['mailto:a@b.ru#?attach=/etc/passwd', null],
    ['tel:', null],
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

import { afterEach, describe, expect, it, vi } from 'vitest';
import { createI18n, errorMentions, errorText, errorTextOr, initialLanguage, resources, storedLanguage } from '.';

const ru = createI18n('ru');
const en = createI18n('en');

afterEach(() => vi.restoreAllMocks());

describe('errorText', () => {
  const rows: Array<{ name: string; error: unknown; ru: string; en: string }> = [
    { name: 'not an object', error: 'boom', ru: 'Произошла ошибка. Попробуйте позже', en: 'An error occurred. Please try again later' },
    { name: 'null', error: null, ru: 'Произошла ошибка. Попробуйте позже', en: 'An error occurred. Please try again later' },
    { name: 'no code, message', error: { message: 'disk on fire' }, ru: 'disk on fire', en: 'disk on fire' },
    { name: 'empty code, empty message', error: { code: '', message: '' }, ru: 'Произошла ошибка. Попробуйте позже', en: 'An error occurred. Please try again later' },
    {
      name: 'dotted code with a parameter',
      error: { kind: 'RateLimited', code: 'network.rate_limited', params: { retry_after: '30' }, message: 'x' },
      ru: 'Слишком много запросов. Повторите через 30 с',
      en: 'Too many requests. Retry in 30s',
    },
    {
      name: 'three-level code',
      error: { code: 'auth.register.validation.password_too_short', params: {} },
      ru: 'Пароль слишком короткий — минимум 8 символов',
      en: 'The password is too short — at least 8 characters',
    },
    {
      name: 'two parameters',
      error: { code: 'disk.insufficient_space', params: { available_mb: '12', required_mb: '200' } },
      ru: 'На диске осталось 12 МБ. Освободите хотя бы 200 МБ, чтобы начать запись',
      en: 'Only 12 MB left on disk. Free up at least 200 MB to start recording',
    },
    {
      name: 'a parameter named like an i18next option stays a value',
      error: { code: 'audio.generic', params: { message: 'lng' , lng: 'en' } },
      ru: 'Ошибка звука: lng',
      en: 'Audio error: lng',
    },
    {
      name: 'a parameter holding markup is left as text',
      error: { code: 'recording.path_not_writable', params: { path: '<b>/x</b>' } },
      ru: 'Нет доступа на запись в папку <b>/x</b>',
      en: 'Cannot write to the folder <b>/x</b>',
    },
    {
      name: 'code of a group, not a text',
      error: { code: 'auth.register', params: {} },
      ru: 'Произошла ошибка. Попробуйте позже',
      en: 'An error occurred. Please try again later',
    },
    {
      name: 'unknown code',
      error: { code: 'nope.never', params: {}, message: 'API error' },
      ru: 'Произошла ошибка. Попробуйте позже',
      en: 'An error occurred. Please try again later',
    },
  ];
  for (const row of rows) {
    it(row.name, () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      expect(errorText(row.error, ru)).toBe(row.ru);
      expect(errorText(row.error, en)).toBe(row.en);
    });
  }

  it('writes a missing code to the console', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    errorText({ code: 'nope.never' }, ru);
    expect(warn).toHaveBeenCalledWith('[i18n] missing translation:', 'nope.never');
  });
});

describe('errorTextOr', () => {
  const fallback = 'Не удалось загрузить';
  const rows: Array<{ name: string; error: unknown; expected: string }> = [
    { name: 'not an object', error: undefined, expected: fallback },
    { name: 'no code', error: { message: 'm' }, expected: fallback },
    { name: 'generic server error', error: { code: 'api.http_error', params: { status: '502' } }, expected: fallback },
    { name: 'code with a text', error: { code: 'org.not_found' }, expected: 'Пространство не найдено' },
    { name: 'code without a text', error: { code: 'org.exploded' }, expected: fallback },
  ];
  for (const row of rows) {
    it(row.name, () => expect(errorTextOr(row.error, fallback, ru)).toBe(row.expected));
  }
});

describe('errorMentions', () => {
  const rows: Array<{ name: string; error: unknown; found: boolean }> = [
    { name: 'in params.body', error: { params: { body: '{"detail":"promo_only"}' }, message: '' }, found: true },
    { name: 'in message', error: { params: {}, message: 'API error: promo_only' }, found: true },
    { name: 'nowhere', error: { params: { body: 'other' }, message: 'other' }, found: false },
    { name: 'not an object', error: 'promo_only', found: false },
  ];
  for (const row of rows) {
    it(row.name, () => expect(errorMentions(row.error, 'promo_only')).toBe(row.found));
  }
});

describe('text tables', () => {
  type Tree = { [key: string]: unknown };
  function leaves(tree: Tree, prefix = ''): Map<string, unknown> {
    const out = new Map<string, unknown>();
    for (const [k, v] of Object.entries(tree)) {
      const path = prefix ? `${prefix}.${k}` : k;
      if (typeof v === 'object' && v !== null && !Array.isArray(v)) {
        for (const [p, leaf] of leaves(v as Tree, path)) out.set(p, leaf);
      } else out.set(path, v);
    }
    return out;
  }
  // Plural keys differ between the languages (Russian has _few and _many).
  const base = (key: string) => key.replace(/_(one|few|many|other)$/, '');
  const placeholders = (text: unknown) =>
    JSON.stringify(text)
      .match(/\{\{\w+\}\}/g)
      ?.sort() ?? [];

  for (const table of Object.keys(resources.ru) as Array<keyof typeof resources.ru>) {
    it(`${table}: both languages have the same keys and placeholders`, () => {
      const r = leaves(resources.ru[table] as Tree);
      const e = leaves(resources.en[table] as Tree);
      expect([...new Set([...e.keys()].map(base))].sort()).toEqual([...new Set([...r.keys()].map(base))].sort());
      for (const [key, text] of r) {
        const other = e.get(key) ?? e.get(`${base(key)}_other`);
        expect(placeholders(other), key).toEqual(placeholders(text));
      }
    });
  }

  it('the errors table holds 144 texts in each language', () => {
    expect(leaves(resources.ru.errors as Tree).size).toBe(144);
    expect(leaves(resources.en.errors as Tree).size).toBe(144);
  });
});

describe('languages', () => {
  const rows: Array<{ name: string; stored: unknown; webView: string | undefined; expected: string }> = [
    { name: 'stored ru wins over an English web view', stored: 'ru', webView: 'en-US', expected: 'ru' },
    { name: 'stored en', stored: 'en', webView: 'ru-RU', expected: 'en' },
    { name: 'stored junk, English web view', stored: 'de', webView: 'en-GB', expected: 'en' },
    { name: 'nothing stored, German web view', stored: undefined, webView: 'de-DE', expected: 'ru' },
    { name: 'nothing stored, no web view language', stored: undefined, webView: undefined, expected: 'ru' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(initialLanguage(row.stored, row.webView)).toBe(row.expected));
  }

  it('reads the stored language from the settings record and survives junk', () => {
    const store = (raw: string | null) => ({ getItem: () => raw });
    expect(storedLanguage(store('{"state":{"language":"en"},"version":2}'))).toBe('en');
    expect(storedLanguage(store('not json'))).toBeUndefined();
    expect(storedLanguage(store(null))).toBeUndefined();
  });

  it('Russian plural forms of the minimum-length message', () => {
    expect(ru.t('validation.min_length', { ns: 'auth', count: 8 })).toBe('Минимум 8 символов');
    expect(ru.t('validation.min_length', { ns: 'auth', count: 2 })).toBe('Минимум 2 символа');
    expect(ru.t('validation.min_length', { ns: 'auth', count: 21 })).toBe('Минимум 21 символ');
    expect(en.t('validation.min_length', { ns: 'auth', count: 8 })).toBe('At least 8 characters');
  });
});

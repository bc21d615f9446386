import { describe, expect, it } from 'vitest';
import { checkField, isCompleteCode, pasteDigits, removeLastDigit, signInErrorText, typeDigit } from './rules';

describe('code boxes', () => {
  const typing: Array<{ name: string; code: string; typed: string; expected: string }> = [
    { name: 'digit appended', code: '12', typed: '3', expected: '123' },
    { name: 'letter ignored', code: '12', typed: 'a', expected: '12' },
    { name: 'space ignored', code: '', typed: ' ', expected: '' },
    { name: 'full code: last digit replaced', code: '123456', typed: '9', expected: '123459' },
  ];
  for (const row of typing) it(`typing: ${row.name}`, () => expect(typeDigit(row.code, row.typed)).toBe(row.expected));

  const pasting: Array<{ name: string; code: string; pasted: string; expected: string }> = [
    { name: 'six digits among spaces and dashes replace the code', code: '9', pasted: ' 12-34 56 ', expected: '123456' },
    { name: 'fewer digits are appended', code: '12', pasted: '34', expected: '1234' },
    { name: 'appending stops at six', code: '1234', pasted: '5678', expected: '123456' },
    { name: 'more than six digits: the first six', code: '', pasted: '12345678', expected: '123456' },
    { name: 'no digits change nothing', code: '12', pasted: 'abc', expected: '12' },
  ];
  for (const row of pasting) it(`pasting: ${row.name}`, () => expect(pasteDigits(row.code, row.pasted)).toBe(row.expected));

  it('backspace removes the last digit, and nothing of an empty code', () => {
    expect(removeLastDigit('123')).toBe('12');
    expect(removeLastDigit('')).toBe('');
  });

  it('only six digits are complete', () => {
    expect(isCompleteCode('123456')).toBe(true);
    expect(isCompleteCode('12345')).toBe(false);
    expect(isCompleteCode('12345a')).toBe(false);
  });
});

describe('field checks', () => {
  const rows: Array<{ name: string; value: string | boolean; rules: Parameters<typeof checkField>[1]; expected: unknown }> = [
    { name: 'empty required', value: '', rules: { required: true }, expected: { key: 'validation.required' } },
    { name: 'spaces only count as empty', value: '   ', rules: { required: true }, expected: { key: 'validation.required' } },
    { name: 'e-mail without @', value: 'user.example.com', rules: { required: true, email: true }, expected: { key: 'validation.email' } },
    { name: 'e-mail with spaces around is fine', value: ' user@example.com ', rules: { email: true }, expected: null },
    { name: 'e-mail without a dot in the domain is fine (as the web view checks)', value: 'a@localhost', rules: { email: true }, expected: null },
    { name: 'e-mail with two @', value: 'a@b@c.ru', rules: { email: true }, expected: { key: 'validation.email' } },
    { name: 'password of 7', value: '1234567', rules: { required: true, minLength: 8 }, expected: { key: 'validation.min_length', count: 8 } },
    { name: 'password of 8', value: '12345678', rules: { required: true, minLength: 8 }, expected: null },
    { name: 'unticked consent', value: false, rules: { consent: true }, expected: { key: 'validation.consent' } },
    { name: 'ticked consent', value: true, rules: { consent: true }, expected: null },
    { name: 'optional empty', value: '', rules: { email: true }, expected: null },
  ];
  for (const row of rows) it(row.name, () => expect(checkField(row.value, row.rules)).toEqual(row.expected));
});

describe('sign-in error text', () => {
  const rows: Array<{ name: string; error: unknown; expected: string }> = [
    { name: 'code with a text', error: { code: 'auth.login.invalid_credentials', params: {} }, expected: 'Неверный e-mail или пароль' },
    { name: 'no code: the message', error: { message: 'socket closed' }, expected: 'socket closed' },
    { name: 'nothing: the fallback', error: {}, expected: 'Ошибка входа' },
    { name: 'not an object', error: 42, expected: 'Ошибка входа' },
  ];
  for (const row of rows) it(row.name, () => expect(signInErrorText(row.error, 'Ошибка входа')).toBe(row.expected));
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { createI18n } from '.';
import { followLocale, LOCALE_CHANGED_EVENT } from './follow';

// A stand-in for the shell's listener table: events are delivered to what was registered.
function fakeBus() {
  const handlers = new Map<string, Array<(message: { payload: unknown }) => void>>();
  let stopped = 0;
  return {
    listen: (event: string, handler: (message: { payload: unknown }) => void) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(async () => {
        stopped += 1;
        handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
      });
    },
    send: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ payload })),
    stopped: () => stopped,
  };
}

afterEach(() => vi.restoreAllMocks());

describe('followLocale', () => {
  it('switches the language and the document lang on each locale-changed', async () => {
    const instance = createI18n('ru');
    const bus = fakeBus();
    const root = { lang: '' };
    await followLocale(instance, bus.listen, root);
    expect(root.lang).toBe('ru');

    const rows: Array<{ payload: unknown; language: string }> = [
      { payload: 'en', language: 'en' },
      { payload: 'en', language: 'en' }, // the same again changes nothing
      { payload: 'EN', language: 'en' }, // not a language of the program: ignored
      { payload: 'de', language: 'en' },
      { payload: null, language: 'en' },
      { payload: { lang: 'ru' }, language: 'en' },
      { payload: 'ru', language: 'ru' },
    ];
    for (const row of rows) {
      bus.send(LOCALE_CHANGED_EVENT, row.payload);
      await Promise.resolve();
      expect(instance.language, JSON.stringify(row.payload)).toBe(row.language);
      expect(root.lang).toBe(row.language);
      expect(instance.t('generic', { ns: 'errors' })).toBe(
        row.language === 'en' ? 'An error occurred. Please try again later' : 'Произошла ошибка. Попробуйте позже',
      );
    }
  });

  it('stops listening and following when stopped', async () => {
    const instance = createI18n('ru');
    const bus = fakeBus();
    const root = { lang: '' };
    const stop = await followLocale(instance, bus.listen, root);
    stop();
    expect(bus.stopped()).toBe(1);
    bus.send(LOCALE_CHANGED_EVENT, 'en');
    expect(instance.language).toBe('ru');
    await instance.changeLanguage('en');
    expect(root.lang).toBe('ru');
  });

  it('outside the program only keeps the document lang, and a failed listen is survived', async () => {
    const instance = createI18n('en');
    const root = { lang: '' };
    await followLocale(instance, null, root);
    expect(root.lang).toBe('en');

    const failing = createI18n('ru');
    const failingRoot = { lang: '' };
    const logged = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await followLocale(failing, () => Promise.reject(new Error('no channel')), failingRoot);
    expect(logged).toHaveBeenCalledExactlyOnceWith('listen locale-changed refused: no channel');
    await failing.changeLanguage('en');
    expect(failingRoot.lang).toBe('en');
  });
});

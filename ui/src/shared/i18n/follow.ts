// Every page follows the program's interface language: the core announces each switch with
// "locale-changed" to all windows, so a page opened before the switch changes too.
import type { i18n as I18n } from 'i18next';
import { hasChannel, listen, type UnlistenFn } from '../bridge';
import { listenRefused } from '../log';
import { i18n, isLanguage } from '.';

export const LOCALE_CHANGED_EVENT = 'locale-changed';

type Listen = (event: string, handler: (message: { payload: unknown }) => void) => Promise<UnlistenFn>;

/**
 * Keeps the document's `lang` equal to the instance's language, and switches the instance to the
 * language that each "locale-changed" names ("ru" or "en"; anything else is ignored). Resolves,
 * once listening, with the function that stops both; outside the program's window it only keeps
 * `lang`.
 */
export async function followLocale(
  instance: I18n = i18n,
  listenFn: Listen | null = hasChannel() ? listen : null,
  root: { lang: string } | undefined = globalThis.document?.documentElement,
): Promise<() => void> {
  const setLang = (lng: string) => {
    if (root) root.lang = lng;
  };
  setLang(instance.language);
  instance.on('languageChanged', setLang);
  let unlisten: UnlistenFn | null = null;
  if (listenFn) {
    try {
      unlisten = await listenFn(LOCALE_CHANGED_EVENT, ({ payload }) => {
        if (isLanguage(payload) && instance.language !== payload) void instance.changeLanguage(payload);
      });
    } catch (failure) {
      listenRefused(LOCALE_CHANGED_EVENT, failure);
    }
  }
  return () => {
    instance.off('languageChanged', setLang);
    if (unlisten) void unlisten().catch(() => {});
  };
}

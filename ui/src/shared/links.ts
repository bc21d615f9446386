// Addresses of the service's documents, and the rule for which addresses a page may hand to the
// desktop's default handler.
import { openUrl } from './plugins';

export const WEBSITE_ORIGIN = 'https://mirekoda.ru';
export const FILE_HOST_ORIGIN = 'https://files.mirekoda.ru';

export const DOCUMENTS = {
  privacyPolicy: `${WEBSITE_ORIGIN}/privacy-policy`,
  personalDataTerms: `${FILE_HOST_ORIGIN}/frontend/agreement.pdf`,
  aiTerms: `${FILE_HOST_ORIGIN}/Mirekoda_User_agreement_additional.pdf`,
} as const;

const OPENABLE_SCHEMES = new Set(['https:', 'http:', 'mailto:', 'tel:']);

/** The address as the opener may receive it, or null for anything but http(s), mailto and tel. */
export function openableUrl(href: unknown): string | null {
  if (typeof href !== 'string' || href.trim() === '') return null;
  let url: URL;
  try {
    url = new URL(href.trim());
  } catch {
    return null;
  }
  return OPENABLE_SCHEMES.has(url.protocol) ? url.href : null;
}

/** Opens an address in the desktop's browser; anything not openable is dropped. */
export function openExternal(href: unknown): void {
  const url = openableUrl(href);
  if (!url) {
    console.warn('[links] not opened:', href);
    return;
  }
  openUrl(url).catch((failure) => console.error('[links] open failed:', failure));
}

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
const MAIL_FIELDS = new Set(['to', 'cc', 'bcc', 'subject', 'body']);
const HOST_LABEL = /^[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?$/i;
// Control characters and spaces of any kind, anywhere in the address.
const HIDDEN_OR_SPACE = /[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200f\u2028-\u202f\u205f\u3000\ufeff]/;

function hostOk(hostname: string): boolean {
  if (hostname.startsWith('[')) return /^\[[0-9a-f:.]+\]$/i.test(hostname);
  const name = hostname.endsWith('.') ? hostname.slice(0, -1) : hostname;
  return name !== '' && name.length <= 253 && name.split('.').every((label) => HOST_LABEL.test(label));
}

function mailFieldsOk(href: string): boolean {
  if (href.includes('#')) return false;
  const question = href.indexOf('?');
  if (question < 0) return true;
  return href
    .slice(question + 1)
    .split('&')
    .filter((field) => field !== '')
    .every((field) => {
      try {
        return MAIL_FIELDS.has(decodeURIComponent(field.split('=')[0]).toLowerCase());
      } catch {
        return false;
      }
    });
}

/**
 * The address as the opener may receive it, or null. The core's rule, applied here first: http(s)
 * with a host and no user name, mailto without attachments (only to, cc, bcc, subject, body), tel;
 * no control characters or spaces; the serialized address printable ASCII.
 */
export function openableUrl(href: unknown): string | null {
  if (typeof href !== 'string') return null;
  const text = href.trim();
  if (text === '' || HIDDEN_OR_SPACE.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (!OPENABLE_SCHEMES.has(url.protocol) || !/^[\x21-\x7e]+$/.test(url.href)) return null;
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    // The host as written, not as the parser repairs it ("http:///etc/passwd").
    if (!/^https?:\/\/[^/\\?#]/i.test(text)) return null;
    if (url.username !== '' || url.password !== '' || !hostOk(url.hostname)) return null;
  } else if (url.protocol === 'mailto:') {
    if (!mailFieldsOk(url.href)) return null;
  } else if (url.pathname === '') {
    return null;
  }
  return url.href;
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

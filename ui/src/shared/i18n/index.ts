// The pages' translation tables and the error-text functions. Russian is the fallback language;
// a dotted error code is a path of nested keys in the "errors" table.
import i18next, { type i18n as I18n } from 'i18next';
import ruAuth from './ru/auth';
import ruCommon from './ru/common';
import ruConferences from './ru/conferences';
import ruErrors from './ru/errors';
import ruOnboarding from './ru/onboarding';
import ruRecording from './ru/recording';
import ruSubscription from './ru/subscription';
import ruBilling from './ru/billing';
import ruUpload from './ru/upload';
import ruWorkspaces from './ru/workspaces';
import ruOverlay from './ru/overlay';
import ruUpdate from './ru/update';
import ruSettings from './ru/settings';
import ruReleaseNotes from './ru/releaseNotes';
import ruCalldetect from './ru/calldetect';
import ruReports from './ru/reports';
import ruChat from './ru/chat';
import ruIntegrations from './ru/integrations';
import enAuth from './en/auth';
import enCommon from './en/common';
import enConferences from './en/conferences';
import enErrors from './en/errors';
import enOnboarding from './en/onboarding';
import enRecording from './en/recording';
import enSubscription from './en/subscription';
import enBilling from './en/billing';
import enUpload from './en/upload';
import enWorkspaces from './en/workspaces';
import enOverlay from './en/overlay';
import enUpdate from './en/update';
import enSettings from './en/settings';
import enReleaseNotes from './en/releaseNotes';
import enCalldetect from './en/calldetect';
import enReports from './en/reports';
import enChat from './en/chat';
import enIntegrations from './en/integrations';

export type Language = 'ru' | 'en';
export const LANGUAGES: readonly Language[] = ['ru', 'en'];
export const FALLBACK_LANGUAGE: Language = 'ru';
export const SETTINGS_STORAGE_KEY = 'mirekoda-settings';

export const resources = {
  ru: {
    common: ruCommon,
    auth: ruAuth,
    errors: ruErrors,
    onboarding: ruOnboarding,
    conferences: ruConferences,
    recording: ruRecording,
    subscription: ruSubscription,
    billing: ruBilling,
    upload: ruUpload,
    workspaces: ruWorkspaces,
    overlay: ruOverlay,
    update: ruUpdate,
    settings: ruSettings,
    releaseNotes: ruReleaseNotes,
    calldetect: ruCalldetect,
    reports: ruReports,
    chat: ruChat,
    integrations: ruIntegrations,
  },
  en: {
    common: enCommon,
    auth: enAuth,
    errors: enErrors,
    onboarding: enOnboarding,
    conferences: enConferences,
    recording: enRecording,
    subscription: enSubscription,
    billing: enBilling,
    upload: enUpload,
    workspaces: enWorkspaces,
    overlay: enOverlay,
    update: enUpdate,
    settings: enSettings,
    releaseNotes: enReleaseNotes,
    calldetect: enCalldetect,
    reports: enReports,
    chat: enChat,
    integrations: enIntegrations,
  },
};

export function isLanguage(value: unknown): value is Language {
  return value === 'ru' || value === 'en';
}

/**
 * The language at load, before the settings store is read: the stored one when it is "ru" or
 * "en", else English for a web view whose language begins with "en", else Russian.
 */
export function initialLanguage(stored: unknown, webViewLanguage: string | undefined): Language {
  if (isLanguage(stored)) return stored;
  if (webViewLanguage?.toLowerCase().startsWith('en')) return 'en';
  return 'ru';
}

/** The `language` kept in the settings store's local-storage record, if any. */
export function storedLanguage(storage: Pick<Storage, 'getItem'> | undefined): unknown {
  try {
    const raw = storage?.getItem(SETTINGS_STORAGE_KEY);
    if (!raw) return undefined;
    return (JSON.parse(raw) as { state?: { language?: unknown } })?.state?.language;
  } catch {
    return undefined;
  }
}

function browserStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function createI18n(lng: Language): I18n {
  const instance = i18next.createInstance();
  void instance.init({
    resources,
    lng,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: [...LANGUAGES],
    ns: ['common', 'auth', 'errors', 'onboarding', 'conferences', 'recording', 'subscription', 'billing', 'upload', 'workspaces',
      'overlay', 'update', 'settings', 'releaseNotes', 'calldetect', 'reports', 'chat', 'integrations'],
    defaultNS: 'common',
    initAsync: false,
    returnNull: false,
    // React escapes what it draws; the texts are not HTML.
    interpolation: { escapeValue: false },
  });
  return instance;
}

export const i18n = createI18n(
  initialLanguage(storedLanguage(browserStorage()), globalThis.navigator?.language),
);

// ---- Error texts ----

export interface ErrorLike {
  code?: unknown;
  message?: unknown;
  params?: unknown;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function errorParams(error: Record<string, unknown>): Record<string, string> {
  const params = error.params;
  if (!isObject(params)) return {};
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(params)) out[key] = String(value);
  return out;
}

function hasCodeText(instance: I18n, code: string): boolean {
  for (const lng of [instance.language, FALLBACK_LANGUAGE]) {
    if (typeof instance.getResource(lng, 'errors', code) === 'string') return true;
  }
  return false;
}

function translateCode(instance: I18n, code: string, error: Record<string, unknown>): string {
  // `replace` keeps a parameter named like an i18next option ("lng", "ns") a plain value.
  return instance.t(code, { ns: 'errors', replace: errorParams(error) });
}

/** The text that the page shows for an error, in the current language. */
export function errorText(error: unknown, instance: I18n = i18n): string {
  const generic = instance.t('generic', { ns: 'errors' });
  if (!isObject(error)) return generic;
  const code = error.code;
  if (typeof code !== 'string' || code === '') {
    return typeof error.message === 'string' && error.message !== '' ? error.message : generic;
  }
  if (!hasCodeText(instance, code)) {
    console.warn('[i18n] missing translation:', code);
    return generic;
  }
  return translateCode(instance, code, error);
}

/**
 * Like `errorText`, but gives `fallback` when the code is missing, empty or "api.http_error",
 * or has no text.
 */
export function errorTextOr(error: unknown, fallback: string, instance: I18n = i18n): string {
  if (!isObject(error)) return fallback;
  const code = error.code;
  if (typeof code !== 'string' || code === '' || code === 'api.http_error') return fallback;
  return hasCodeText(instance, code) ? translateCode(instance, code, error) : fallback;
}

/** True when the error's `params.body` or its `message` contains `needle`. */
export function errorMentions(error: unknown, needle: string): boolean {
  if (!isObject(error)) return false;
  const params = error.params;
  const body = isObject(params) ? params.body : undefined;
  if (typeof body === 'string' && body.includes(needle)) return true;
  return typeof error.message === 'string' && error.message.includes(needle);
}

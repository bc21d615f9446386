// The main page's product-analytics client. It exists only in a build that was given a project
// key and an ingestion endpoint (VITE_MK_ANALYTICS_KEY, VITE_MK_ANALYTICS_HOST); without them
// every call here does nothing. Failures of the client never reach the page.
import type { PostHog } from 'posthog-js';
import type { AnalyticsProps } from '../../shared/analytics';
import type { UserProfile } from '../stores/session';

const PROJECT_KEY: string = import.meta.env.VITE_MK_ANALYTICS_KEY ?? '';
const ENDPOINT: string = import.meta.env.VITE_MK_ANALYTICS_HOST ?? '';

export const ANALYTICS_CONFIGURED = PROJECT_KEY !== '' && ENDPOINT !== '';
export const FIRST_EVENT_KEY_PREFIX = 'mk_analytics_first_';

let client: PostHog | null = null;
let starting: Promise<void> | null = null;
let enabled = false;
// Events raised before the client is ready, sent once it is (dropped when analytics are off).
const pending: Array<(c: PostHog) => void> = [];

function safely(work: (c: PostHog) => void): void {
  if (!ANALYTICS_CONFIGURED) return;
  if (!client) {
    if (pending.length < 200) pending.push(work);
    return;
  }
  try {
    work(client);
  } catch (failure) {
    console.warn('[analytics] client failed:', failure);
  }
}

/** Sets the client up once, opted in or out by `analyticsEnabled`. */
export function startAnalytics(analyticsEnabled: boolean, superProperties: AnalyticsProps): Promise<void> {
  enabled = analyticsEnabled;
  if (!ANALYTICS_CONFIGURED) return Promise.resolve();
  if (starting) return starting;
  starting = import('posthog-js')
    .then(({ default: posthog }) => {
      posthog.init(PROJECT_KEY, {
        api_host: ENDPOINT,
        autocapture: false,
        capture_pageview: false,
        capture_pageleave: false,
        disable_session_recording: true,
        disable_surveys: true,
        disable_external_dependency_loading: true,
        persistence: 'localStorage',
        opt_out_capturing_by_default: !enabled,
      });
      posthog.register(superProperties);
      if (enabled) posthog.opt_in_capturing();
      else posthog.opt_out_capturing();
      client = posthog;
      for (const work of pending.splice(0)) {
        try {
          work(posthog);
        } catch (failure) {
          console.warn('[analytics] client failed:', failure);
        }
      }
    })
    .catch((failure) => console.warn('[analytics] client did not start:', failure));
  return starting;
}

export function setAnalyticsEnabled(value: boolean): void {
  enabled = value;
  safely((c) => (value ? c.opt_in_capturing() : c.opt_out_capturing()));
}

export function track(event: string, props: AnalyticsProps = {}): void {
  safely((c) => {
    if (enabled) c.capture(event, props);
  });
}

/** True the first time `event` is marked on this computer; marks it. */
export function firstTime(event: string, storage: Pick<Storage, 'getItem' | 'setItem'> | undefined = globalThis.localStorage): boolean {
  try {
    const key = FIRST_EVENT_KEY_PREFIX + event;
    if (storage?.getItem(key)) return false;
    storage?.setItem(key, '1');
    return true;
  } catch {
    return false;
  }
}

/** Sends `event` with `is_first` set only the first time it is sent on this computer. */
export function trackWithFirst(event: string, props: AnalyticsProps = {}): void {
  track(event, { ...props, is_first: firstTime(event) });
}

export function identifiedProperties(user: UserProfile): AnalyticsProps {
  return {
    name: `User ID: ${user.id}`,
    role: user.role ?? null,
    isConfirmed: user.is_confirmed ?? null,
    didAcceptTermsOfUse: user.did_accept_terms_of_use ?? null,
    registeredAt: user.creation_date ?? null,
  };
}

export function identify(user: UserProfile): void {
  safely((c) => c.identify(String(user.id), identifiedProperties(user)));
}

export function forgetUser(): void {
  safely((c) => c.reset());
}

// Sign-in through an outside provider in the browser.
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { track } from '../app/analytics';
import { afterFailedSignIn, signedIn } from '../app/session';
import { type UserProfile, useSession } from '../stores/session';
import { errorCode } from './rules';

export const PROVIDERS = ['yandex', 'telegram', 'vk'] as const;
export type Provider = (typeof PROVIDERS)[number];
/** The buttons come back after this long even while the browser sign-in is still open. */
export const PROVIDER_LOCK_MS = 5_000;

function ProviderMark({ provider }: { provider: Provider }) {
  const look = { yandex: ['#fc3f1d', 'Я'], telegram: ['#2aabee', 'T'], vk: ['#0077ff', 'VK'] }[provider];
  return (
    <svg width="20" height="20" viewBox="0 0 20 20" aria-hidden>
      <rect width="20" height="20" rx="6" fill={look[0]} />
      <text x="10" y="14" textAnchor="middle" fontSize={look[1].length > 1 ? 8 : 11} fontWeight="700" fill="#fff">
        {look[1]}
      </text>
    </svg>
  );
}

export function ProviderButtons() {
  const { t } = useTranslation('auth');
  const [starting, setStarting] = useState<Provider | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const start = async (provider: Provider) => {
    if (starting) return;
    const name = t(`providers.${provider}`);
    toast(t('providers.opening', { provider: name }));
    setStarting(provider);
    timer.current = setTimeout(() => setStarting(null), PROVIDER_LOCK_MS);
    try {
      const user = await (command('auth_login_oauth', { provider }) as Promise<UserProfile>);
      track('user_logged_in', { method: 'sso', provider });
      signedIn(user);
    } catch (failure) {
      const code = errorCode(failure);
      track('login_failed', { code: code ?? 'unknown' });
      if (code !== 'auth.oauth.superseded' && !useSession.getState().user) {
        toast.error(t('providers.failed', { provider: name }));
      }
      void afterFailedSignIn();
    }
  };

  return (
    <div className="mk-providers">
      {PROVIDERS.map((p) => (
        <button
          key={p}
          type="button"
          className="mk-button mk-button-provider"
          disabled={starting !== null}
          data-testid={`provider-${p}`}
          onClick={() => void start(p)}
        >
          {starting === p ? <Loader2 className="mk-spin" size={18} aria-hidden /> : <ProviderMark provider={p} />}
          <span>{t(`providers.${p}`)}</span>
        </button>
      ))}
    </div>
  );
}

// Shown while the backend cannot be reached but tokens are stored: counts down to the next check.
import { WifiOff } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../shared/i18n';
import { BrandPanel } from '../auth/BrandPanel';
import { secondsUntil } from '../app/retry';
import { retrySessionNow, signOut } from '../app/session';
import { useSession } from '../stores/session';

export function OfflineScreen() {
  const { t } = useTranslation('auth');
  const status = useSession((s) => s.settledStatus);
  const nextRetryAt = useSession((s) => s.nextRetryAt);
  const lastError = useSession((s) => s.lastError);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, []);
  const failed = status === 'error-with-tokens';
  return (
    <div className="mk-auth" data-screen="offline">
      <BrandPanel />
      <main className="mk-auth-main">
        <div className="mk-auth-card mk-offline">
          <WifiOff size={32} aria-hidden className="mk-offline-icon" />
          <h2 className="mk-auth-title" data-testid="offline-title">
            {failed ? t('offline.error_title') : t('offline.title')}
          </h2>
          <p className="mk-auth-subtitle">{failed ? errorText(lastError) : t('offline.text')}</p>
          <p className="mk-offline-countdown" data-testid="offline-countdown">
            {nextRetryAt !== null
              ? t('offline.retry_in', { seconds: secondsUntil(nextRetryAt, now) })
              : t('offline.checking')}
          </p>
          <button type="button" className="mk-button mk-button-primary" onClick={() => void retrySessionNow()}>
            {t('offline.retry')}
          </button>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void signOut()}>
            {t('offline.sign_out')}
          </button>
        </div>
      </main>
    </div>
  );
}

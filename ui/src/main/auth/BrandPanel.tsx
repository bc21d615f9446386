// The left panel of the sign-in and offline screens: product, features and the service status.
import { AudioLines, FileOutput, Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { appVersion } from '../../shared/plugins';

export const HEALTH_INTERVAL_MS = 30_000;

type Health = 'unknown' | 'healthy' | 'unhealthy';

function useServiceHealth(): Health {
  const [health, setHealth] = useState<Health>('unknown');
  useEffect(() => {
    let alive = true;
    const ask = () =>
      (command('health_check') as Promise<boolean>)
        .then((ok) => alive && setHealth(ok === true ? 'healthy' : 'unhealthy'))
        .catch(() => alive && setHealth('unhealthy'));
    void ask();
    const timer = setInterval(ask, HEALTH_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return health;
}

export function BrandPanel({ showHealth = true }: { showHealth?: boolean }) {
  const { t } = useTranslation('auth');
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    appVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  const features = [
    { key: 'local', Icon: AudioLines },
    { key: 'ai', Icon: Sparkles },
    { key: 'export', Icon: FileOutput },
  ] as const;
  return (
    <aside className="mk-brand">
      <div className="mk-brand-top">
        <div className="mk-brand-mark" aria-hidden>
          M
        </div>
        <div>
          <div className="mk-brand-name">{t('brand.name')}</div>
          <div className="mk-brand-version" data-testid="brand-version">
            {version ? t('brand.version', { version }) : t('brand.product')}
          </div>
        </div>
      </div>
      <div className="mk-brand-body">
        <h1 className="mk-brand-headline">{t('brand.headline')}</h1>
        <p className="mk-brand-lead">{t('brand.lead')}</p>
        <ul className="mk-brand-features">
          {features.map(({ key, Icon }) => (
            <li key={key}>
              <Icon size={18} aria-hidden />
              <div>
                <div className="mk-feature-title">{t(`brand.features.${key}.title`)}</div>
                <div className="mk-feature-text">{t(`brand.features.${key}.text`)}</div>
              </div>
            </li>
          ))}
        </ul>
      </div>
      <div className="mk-brand-footer">
        <p>{t('brand.footer')}</p>
        {showHealth && <HealthLine />}
      </div>
    </aside>
  );
}

function HealthLine() {
  const { t } = useTranslation('auth');
  const health = useServiceHealth();
  if (health === 'unknown') return null;
  return (
    <p className="mk-health" data-health={health} data-testid="health">
      <span className={`mk-dot mk-dot-${health === 'healthy' ? 'ok' : 'bad'}`} aria-hidden />
      {t(health === 'healthy' ? 'brand.status.healthy' : 'brand.status.unhealthy')}
    </p>
  );
}

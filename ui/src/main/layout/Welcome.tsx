// The view "empty": a placeholder while the first recordings load, the first-run welcome when
// the workspace has nothing yet, and the list as soon as there is something (or loading failed).
import { useQuery } from '@tanstack/react-query';
import { Mic, Upload } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { instantStart } from '../recording/controller';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { Placeholder, useRecordings } from './Recordings';
import { ROTATION_MS, rotationItems, usableCtaItems, usableTitlePairs } from './welcomeRules';

const ALL = { kind: 'all' } as const;

function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function Welcome() {
  const { t } = useTranslation('onboarding');
  const setScope = useWorkspace((s) => s.setScope);
  const setView = useView((s) => s.setView);
  const { phase } = useRecordings(ALL, '');
  const drafts = useQuery({ queryKey: ['drafts'], queryFn: () => (command('drafts_list') as Promise<unknown[]>) });

  const hasSomething = phase === 'rows' || (Array.isArray(drafts.data) && drafts.data.length > 0);
  const failed = phase === 'failed';
  useEffect(() => {
    if (hasSomething || failed) {
      setScope({ kind: 'all' });
      setView('list');
    }
  }, [hasSomething, failed, setScope, setView]);

  const pairs = usableTitlePairs(t('welcome.first.title_items', { returnObjects: true }));
  const words = usableCtaItems(t('welcome.first.cta_items', { returnObjects: true }));
  const [tick, setTick] = useState(0);
  const rotate = rotationItems(pairs.length, words.length) > 0 && !prefersReducedMotion();
  useEffect(() => {
    if (!rotate) return;
    const timer = setInterval(() => setTick((n) => n + 1), ROTATION_MS);
    return () => clearInterval(timer);
  }, [rotate]);

  if (phase === 'loading' || drafts.isPending || hasSomething || failed) return <Placeholder testId="welcome-loading" />;

  const length = Math.max(pairs.length, words.length, 1);
  const index = tick % length;
  const pair = pairs.length ? pairs[index % pairs.length] : null;
  const word = words.length ? words[index % words.length] : '';
  const steps = ['record', 'ask', 'share'] as const;
  const cards = ['calls', 'transcript', 'reports', 'spaces'] as const;

  return (
    <div className="mk-welcome" data-testid="welcome">
      <div className="mk-brand-mark" aria-hidden>
        M
      </div>
      <h1 className="mk-welcome-title">
        {t('welcome.first.title_prefix')}{' '}
        {pair && (
          <span className="mk-accent">
            {pair[0]} {pair[1]}
          </span>
        )}
      </h1>
      <p className="mk-welcome-lead">{t('welcome.first.lead')}</p>
      <div className="mk-welcome-actions">
        <button type="button" className="mk-button mk-button-primary" onClick={() => void instantStart('panel')}>
          <Mic size={18} aria-hidden /> {t('welcome.first.cta')} {word}
        </button>
        <button type="button" className="mk-button mk-button-secondary" onClick={() => setView('upload')}>
          <Upload size={18} aria-hidden /> {t('welcome.first.upload')}
        </button>
      </div>
      <ol className="mk-welcome-steps">
        {steps.map((s, i) => (
          <li key={s}>
            <span className="mk-step-number">{String(i + 1).padStart(2, '0')}</span>
            <div>
              <div className="mk-step-title">{t(`welcome.first.steps.${s}.title`)}</div>
              <div className="mk-step-text">{t(`welcome.first.steps.${s}.text`)}</div>
            </div>
          </li>
        ))}
      </ol>
      <div className="mk-welcome-cards">
        {cards.map((c) => (
          <div key={c} className="mk-card">
            <div className="mk-card-title">{t(`welcome.first.cards.${c}.title`)}</div>
            <div className="mk-card-text">{t(`welcome.first.cards.${c}.text`)}</div>
          </div>
        ))}
      </div>
    </div>
  );
}

// The three-step onboarding after a user's first sign-in on this computer.
import * as Dialog from '@radix-ui/react-dialog';
import { Check, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { DOCUMENTS, openExternal } from '../../shared/links';
import { track } from '../app/analytics';
import { useOnboarding, needsOnboarding } from '../stores/onboarding';
import { useRecording } from '../stores/recording';
import { type UserProfile, useSession, userKey } from '../stores/session';
import { useView } from '../stores/view';

const TOTAL_STEPS = 3;

export function Onboarding() {
  const user = useSession((s) => s.user);
  const seen = useOnboarding((s) => s.seen);
  const recordingIdle = useRecording((s) => s.status === 'idle');
  const panelShown = useView((s) => s.mainView === 'recording');
  const id = userKey(user);
  const open = !!user && needsOnboarding(seen, id) && recordingIdle && !panelShown;
  if (!open || !user || id === null) return null;
  return <OnboardingDialog key={id} user={user} userId={id} />;
}

function OnboardingDialog({ user, userId }: { user: UserProfile; userId: string }) {
  const { t } = useTranslation('onboarding');
  const markSeen = useOnboarding((s) => s.markSeen);
  const [step, setStep] = useState(1);
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  const aiAlready = user.did_accept_terms_of_use === true;
  const shownSent = useRef(false);
  // Enter goes to the step's main button: never to the close button, which ends the onboarding.
  const mainButton = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    mainButton.current?.focus();
  }, [step, failed]);
  useEffect(() => {
    if (shownSent.current) return;
    shownSent.current = true;
    track('onboarding_shown', { ai_already: aiAlready });
  }, [aiAlready]);

  const complete = (ai: 'accepted' | 'declined' | 'already') => {
    track('onboarding_completed', { ai });
    markSeen(userId);
  };
  const closeDialog = () => {
    if (sending) return;
    track('onboarding_closed', { step });
    markSeen(userId);
  };
  const enableAi = async () => {
    setSending(true);
    setFailed(false);
    try {
      const updated = await (command('auth_accept_terms_of_use') as Promise<UserProfile>);
      useSession.getState().setUser(updated);
      track('ai_consent_accepted', { source: 'onboarding' });
      complete('accepted');
    } catch {
      setFailed(true);
    } finally {
      setSending(false);
    }
  };

  const points = (key: string) => t(key, { returnObjects: true }) as unknown as string[];
  const cards = ['reports', 'speakers', 'title', 'chat'] as const;

  return (
    <Dialog.Root open onOpenChange={(o) => !o && closeDialog()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog mk-onboarding"
          data-testid="onboarding"
          aria-describedby={undefined}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            mainButton.current?.focus();
          }}
          onKeyDown={(e) => {
            // A held Enter must not run through the steps into the consent.
            if (e.key === 'Enter' && e.repeat) e.preventDefault();
          }}
        >
          <div className="mk-onboarding-head">
            <div className="mk-dots" aria-hidden>
              {Array.from({ length: TOTAL_STEPS }, (_, i) => (
                <span key={i} className="mk-dot" data-on={i + 1 === step} />
              ))}
            </div>
            <span className="mk-step-label">{t('step', { n: step, total: TOTAL_STEPS })}</span>
            <button type="button" className="mk-icon-button" onClick={closeDialog} disabled={sending} aria-label={t('close')}>
              <X size={18} />
            </button>
          </div>
          {/* Every step is laid out in the same cell and only the current one is visible, so the
              dialog keeps the height of the tallest and its buttons stay where they are. */}
          <div className="mk-onboarding-steps">
            {[1, 2, 3].map((n) => {
              const current = n === step;
              const Title = current ? Dialog.Title : 'h2';
              return (
                <div key={n} className="mk-onboarding-step" data-current={current} aria-hidden={!current} inert={!current}>
                  {n < 3 ? (
                    <>
                      <Title className="mk-dialog-title">{t(`step${n}.title`)}</Title>
                      <p className="mk-dialog-text">{t(`step${n}.text`)}</p>
                      <ul className="mk-points">
                        {points(`step${n}.points`).map((p) => (
                          <li key={p}>
                            <Check size={16} aria-hidden /> {p}
                          </li>
                        ))}
                      </ul>
                    </>
                  ) : (
                    <>
                      <Title className="mk-dialog-title">{aiAlready ? t('step3.title_on') : t('step3.title_off')}</Title>
                      <p className="mk-dialog-text">{aiAlready ? t('step3.text_on') : t('step3.text_off')}</p>
                      <div className="mk-onboarding-cards">
                        {cards.map((c) => (
                          <div key={c} className="mk-card">
                            <div className="mk-card-title">{t(`step3.cards.${c}.title`)}</div>
                            <div className="mk-card-text">{t(`step3.cards.${c}.text`)}</div>
                          </div>
                        ))}
                      </div>
                      {!aiAlready && (
                        <>
                          <p className="mk-dialog-small">
                            {t('step3.terms_prefix')}{' '}
                            <a
                              href={DOCUMENTS.aiTerms}
                              onClick={(e) => {
                                e.preventDefault();
                                openExternal(DOCUMENTS.aiTerms);
                              }}
                            >
                              {t('step3.terms_link')}
                            </a>
                          </p>
                          {/* Room for the failure is kept, so that it does not push the buttons. */}
                          <p
                            className="mk-form-message mk-onboarding-failure"
                            data-shown={failed}
                            role={failed ? 'alert' : undefined}
                            aria-hidden={!failed}
                          >
                            {t('step3.failed')}
                          </p>
                        </>
                      )}
                    </>
                  )}
                </div>
              );
            })}
          </div>
          <div className="mk-dialog-buttons">
            {step > 1 && (
              <button type="button" className="mk-button mk-button-secondary" onClick={() => setStep(step - 1)} disabled={sending}>
                {t('back')}
              </button>
            )}
            {step < TOTAL_STEPS && (
              <button ref={mainButton} type="button" className="mk-button mk-button-primary" onClick={() => setStep(step + 1)}>
                {t('next')}
              </button>
            )}
            {step === TOTAL_STEPS && aiAlready && (
              <button ref={mainButton} type="button" className="mk-button mk-button-primary" onClick={() => complete('already')}>
                {t('step3.start')}
              </button>
            )}
            {step === TOTAL_STEPS && !aiAlready && (
              <>
                <button type="button" className="mk-button mk-button-secondary" onClick={() => complete('declined')} disabled={sending}>
                  {t('step3.without_ai')}
                </button>
                <button
                  ref={mainButton}
                  type="button"
                  className="mk-button mk-button-primary"
                  onClick={() => void enableAi()}
                  disabled={sending}
                >
                  {sending ? t('step3.enabling') : t('step3.enable')}
                </button>
              </>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

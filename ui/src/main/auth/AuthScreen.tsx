// The sign-in screens: password, one-time code, registration and the provider buttons.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { BrandPanel } from './BrandPanel';
import { LoginForm, type OtpChallenge } from './LoginForm';
import { OtpForm } from './OtpForm';
import { ProviderButtons } from './ProviderButtons';
import { RegisterForm } from './RegisterForm';

// `email` fills the password form again when a code sends the user back to it.
type SignInMode =
  | { kind: 'password'; notice: string | null; email: string }
  | { kind: 'code'; challenge: OtpChallenge; startedAt: number };

export function AuthScreen() {
  const { t } = useTranslation('auth');
  const [registering, setRegistering] = useState(false);
  const [mode, setMode] = useState<SignInMode>({ kind: 'password', notice: null, email: '' });
  const code = !registering && mode.kind === 'code' ? mode : null;

  const switchTo = (register: boolean) => {
    setRegistering(register);
    setMode({ kind: 'password', notice: null, email: '' });
  };

  let title: string;
  let subtitle: string;
  if (registering) {
    title = t('register.title');
    subtitle = t('register.subtitle');
  } else if (code) {
    title = t('otp.title');
    subtitle = t('otp.subtitle', { email: code.challenge.email });
  } else {
    title = t('login.title');
    subtitle = t('login.subtitle');
  }

  return (
    <div className="mk-auth" data-screen="auth">
      <BrandPanel />
      <main className="mk-auth-main">
        <div className="mk-auth-card">
          <h2 className="mk-auth-title" data-testid="auth-title">
            {title}
          </h2>
          <p className="mk-auth-subtitle">{subtitle}</p>
          {registering ? (
            <RegisterForm />
          ) : code ? (
            <OtpForm
              key={code.startedAt}
              challenge={code.challenge}
              startedAt={code.startedAt}
              onRestart={(notice) =>
                // A code that ran out keeps the address; another account starts from scratch.
                setMode({ kind: 'password', notice, email: notice === null ? '' : code.challenge.email })
              }
            />
          ) : (
            <LoginForm
              key={mode.kind === 'password' ? `${mode.notice ?? ''}|${mode.email}` : ''}
              notice={mode.kind === 'password' ? mode.notice : null}
              initialEmail={mode.kind === 'password' ? mode.email : ''}
              onCode={(challenge) => setMode({ kind: 'code', challenge, startedAt: Date.now() })}
            />
          )}
          {!code && (
            <>
              <div className="mk-divider">
                <span>{t('switch.divider')}</span>
              </div>
              <ProviderButtons />
              <p className="mk-switch">
                {registering ? t('switch.have_account') : t('switch.no_account')}{' '}
                <button type="button" className="mk-link" onClick={() => switchTo(!registering)} data-testid="auth-switch">
                  {registering ? t('switch.sign_in') : t('switch.create_free')}
                </button>
              </p>
            </>
          )}
        </div>
      </main>
    </div>
  );
}

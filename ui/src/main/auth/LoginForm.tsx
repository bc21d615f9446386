// Sign-in with e-mail and password.
import { type FormEvent, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { track } from '../app/analytics';
import { afterFailedSignIn, signedIn } from '../app/session';
import { checkAndInstallUpdate } from '../app/updateCheck';
import type { UserProfile } from '../stores/session';
import { Field } from './Field';
import { type FieldProblem, checkField, errorCode, signInErrorText } from './rules';

export interface OtpChallenge {
  challenge_token: string;
  email: string;
  expires_in: number;
  resend_after: number;
}

interface LoginResult extends Partial<OtpChallenge> {
  status?: string;
  user?: UserProfile | null;
}

export function useProblemText() {
  const { t } = useTranslation('auth');
  return (p: FieldProblem | null): string | null =>
    p === null ? null : p.key === 'validation.min_length' ? t('validation.min_length', { count: p.count }) : t(p.key);
}

export function LoginForm({
  notice,
  initialEmail = '',
  onCode,
}: {
  notice: string | null;
  initialEmail?: string;
  onCode: (c: OtpChallenge) => void;
}) {
  const { t } = useTranslation('auth');
  const problemText = useProblemText();
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState('');
  const [problems, setProblems] = useState<{ email: FieldProblem | null; password: FieldProblem | null }>({
    email: null,
    password: null,
  });
  const [message, setMessage] = useState<string | null>(notice);
  const [needsUpdate, setNeedsUpdate] = useState(false);
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const found = {
      email: checkField(email, { required: true, email: true }),
      password: checkField(password, { required: true }),
    };
    setProblems(found);
    if (found.email || found.password) return;
    setMessage(null);
    setNeedsUpdate(false);
    setBusy(true);
    try {
      const result = await (command('auth_login_email', { email: email.trim(), password }) as Promise<LoginResult>);
      if (result?.status === 'otp_required' && result.challenge_token) {
        onCode({
          challenge_token: result.challenge_token,
          email: result.email ?? email.trim(),
          expires_in: Number(result.expires_in ?? 0),
          resend_after: Number(result.resend_after ?? 0),
        });
        return;
      }
      if (result?.user) {
        track('user_logged_in', { method: 'email' });
        signedIn(result.user);
        return;
      }
      setMessage(t('login.failed'));
    } catch (failure) {
      track('login_failed', { code: errorCode(failure) ?? 'unknown' });
      setMessage(signInErrorText(failure, t('login.failed')));
      setNeedsUpdate(errorCode(failure) === 'auth.login.client_update_required');
      void afterFailedSignIn();
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="mk-form" onSubmit={submit} noValidate data-testid="login-form">
      <Field
        id="login-email"
        label={t('login.email')}
        type="email"
        autoComplete="username"
        required
        // The form opens ready to type: the address, or the password when the address is kept.
        autoFocus={initialEmail === ''}
        value={email}
        onValue={(v) => {
          setEmail(v);
          setProblems((p) => ({ ...p, email: null }));
        }}
        problem={problemText(problems.email)}
      />
      <Field
        id="login-password"
        label={t('login.password')}
        secret
        autoComplete="current-password"
        required
        autoFocus={initialEmail !== ''}
        value={password}
        onValue={(v) => {
          setPassword(v);
          setProblems((p) => ({ ...p, password: null }));
        }}
        problem={problemText(problems.password)}
      />
      {message && (
        <p className="mk-form-message" role="alert" data-testid="login-message">
          {message}
        </p>
      )}
      {needsUpdate && (
        <button
          type="button"
          className="mk-button mk-button-secondary"
          onClick={() =>
            void checkAndInstallUpdate().then((found) => {
              if (!found) toast(t('login.no_updates'));
            })
          }
        >
          {t('login.check_update')}
        </button>
      )}
      <button type="submit" className="mk-button mk-button-primary" disabled={busy}>
        {busy ? t('login.submitting') : t('login.submit')}
      </button>
    </form>
  );
}

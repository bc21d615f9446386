// Registration with the three consents.
import { type FormEvent, type ReactNode, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { DOCUMENTS, openExternal } from '../../shared/links';
import { track } from '../app/analytics';
import { afterFailedSignIn, signedIn } from '../app/session';
import type { UserProfile } from '../stores/session';
import { Field } from './Field';
import { useProblemText } from './LoginForm';
import { type FieldProblem, checkField, signInErrorText } from './rules';

export const PASSWORD_MIN_LENGTH = 8;
export const PASSWORD_MAX_LENGTH = 64;

function DocLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      href={href}
      className="mk-doc-link"
      onClick={(e) => {
        e.preventDefault();
        openExternal(href);
      }}
    >
      {children}
    </a>
  );
}

type Problems = Record<'name' | 'email' | 'password' | 'policy', FieldProblem | null>;
const NO_PROBLEMS: Problems = { name: null, email: null, password: null, policy: null };

export function RegisterForm() {
  const { t } = useTranslation('auth');
  const problemText = useProblemText();
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [policy, setPolicy] = useState(true);
  const [ai, setAi] = useState(true);
  const [newsletter, setNewsletter] = useState(false);
  const [problems, setProblems] = useState<Problems>(NO_PROBLEMS);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const clear = (key: keyof Problems) => setProblems((p) => ({ ...p, [key]: null }));

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const found: Problems = {
      name: checkField(name, { required: true }),
      email: checkField(email, { required: true, email: true }),
      password: checkField(password, { required: true, minLength: PASSWORD_MIN_LENGTH }),
      policy: checkField(policy, { consent: true }),
    };
    setProblems(found);
    if (Object.values(found).some((p) => p !== null)) return;
    setMessage(null);
    setBusy(true);
    try {
      const user = await (command('auth_register', {
        fullName: name.trim(),
        email: email.trim(),
        password,
        didAcceptPolicy: policy,
        didAcceptTermsOfUse: ai,
        didAcceptNewsletter: newsletter,
      }) as Promise<UserProfile>);
      track('user_signed_up', { method: 'email' });
      signedIn(user);
    } catch (failure) {
      setMessage(signInErrorText(failure, t('login.failed')));
      void afterFailedSignIn();
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="mk-form" onSubmit={submit} noValidate data-testid="register-form">
      <Field
        id="register-name"
        label={t('register.full_name')}
        autoComplete="name"
        required
        value={name}
        onValue={(v) => {
          setName(v);
          clear('name');
        }}
        problem={problemText(problems.name)}
      />
      <Field
        id="register-email"
        label={t('login.email')}
        type="email"
        autoComplete="email"
        required
        value={email}
        onValue={(v) => {
          setEmail(v);
          clear('email');
        }}
        problem={problemText(problems.email)}
      />
      <Field
        id="register-password"
        label={t('login.password')}
        secret
        autoComplete="new-password"
        required
        minLength={PASSWORD_MIN_LENGTH}
        maxLength={PASSWORD_MAX_LENGTH}
        value={password}
        onValue={(v) => {
          setPassword(v);
          clear('password');
        }}
        problem={problemText(problems.password)}
      />
      <div className="mk-consents">
        <label className="mk-check">
          <input
            type="checkbox"
            checked={policy}
            data-testid="consent-policy"
            onChange={(e) => {
              setPolicy(e.target.checked);
              clear('policy');
            }}
          />
          <span>
            {t('register.policy_prefix')} <DocLink href={DOCUMENTS.privacyPolicy}>{t('register.policy_link')}</DocLink>{' '}
            {t('register.policy_middle')} <DocLink href={DOCUMENTS.personalDataTerms}>{t('register.pd_link')}</DocLink>
            <span className="mk-required" aria-hidden>
              *
            </span>
          </span>
        </label>
        {problems.policy && (
          <p className="mk-field-problem" role="alert" data-testid="consent-policy-problem">
            {problemText(problems.policy)}
          </p>
        )}
        <label className="mk-check">
          <input type="checkbox" checked={ai} data-testid="consent-ai" onChange={(e) => setAi(e.target.checked)} />
          <span>
            {t('register.ai_prefix')} <DocLink href={DOCUMENTS.aiTerms}>{t('register.ai_link')}</DocLink>
          </span>
        </label>
        <label className="mk-check">
          <input
            type="checkbox"
            checked={newsletter}
            data-testid="consent-newsletter"
            onChange={(e) => setNewsletter(e.target.checked)}
          />
          <span>{t('register.newsletter')}</span>
        </label>
      </div>
      {message && (
        <p className="mk-form-message" role="alert" data-testid="register-message">
          {message}
        </p>
      )}
      <button type="submit" className="mk-button mk-button-primary" disabled={busy}>
        {busy ? t('register.submitting') : t('register.submit')}
      </button>
    </form>
  );
}

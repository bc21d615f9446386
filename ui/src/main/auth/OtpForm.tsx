// Confirmation with the six-digit code sent by e-mail, and its resend.
import { type ClipboardEvent, type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { track } from '../app/analytics';
import { formatMinutesSeconds, secondsUntil } from '../app/retry';
import { afterFailedSignIn, signedIn } from '../app/session';
import type { UserProfile } from '../stores/session';
import type { OtpChallenge } from './LoginForm';
import {
  CODE_LENGTH,
  OTP_RESTART_CODES,
  errorCode,
  isCompleteCode,
  pasteDigits,
  removeLastDigit,
  signInErrorText,
  typeDigit,
} from './rules';

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function OtpForm({
  challenge,
  startedAt,
  onRestart,
}: {
  challenge: OtpChallenge;
  startedAt: number;
  onRestart: (notice: string | null) => void;
}) {
  const { t } = useTranslation('auth');
  const [code, setCode] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [resending, setResending] = useState(false);
  const [resendLimit, setResendLimit] = useState(false);
  const [resendAt, setResendAt] = useState(() => startedAt + challenge.resend_after * 1000);
  const boxes = useRef<Array<HTMLInputElement | null>>([]);
  const inFlight = useRef(false);
  // The tick only redraws; the wait is read from the clock itself, so a new wait shows whole.
  useNow(!resendLimit);
  const waitS = secondsUntil(resendAt, Date.now());

  // The focus stays on the box after the last digit typed (the sixth when full). A send or a
  // resend asks for it again: both take the focus away without necessarily changing the code.
  const [focusRequest, setFocusRequest] = useState(0);
  useEffect(() => {
    boxes.current[Math.min(code.length, CODE_LENGTH - 1)]?.focus();
  }, [code, focusRequest]);

  const confirm = async (value: string) => {
    if (inFlight.current || !isCompleteCode(value)) return;
    inFlight.current = true;
    setConfirming(true);
    setMessage(null);
    try {
      const user = await (command('auth_otp_confirm', {
        challengeToken: challenge.challenge_token,
        code: value,
      }) as Promise<UserProfile>);
      track('user_logged_in', { method: 'email' });
      signedIn(user);
    } catch (failure) {
      const c = errorCode(failure);
      const text = signInErrorText(failure, t('otp.failed'));
      track('login_failed', { code: c ?? 'unknown' });
      void afterFailedSignIn();
      if (c && OTP_RESTART_CODES.has(c)) {
        onRestart(text);
        return;
      }
      setMessage(text);
      if (c === 'auth.otp.invalid') setCode('');
    } finally {
      inFlight.current = false;
      setConfirming(false);
      // The boxes were disabled while sending, which dropped the focus.
      setFocusRequest((n) => n + 1);
    }
  };

  const update = (next: string) => {
    setCode(next);
    if (next !== code && isCompleteCode(next)) void confirm(next);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Backspace') {
      e.preventDefault();
      update(removeLastDigit(code));
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      update(typeDigit(code, e.key));
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    update(pasteDigits(code, e.clipboardData.getData('text')));
  };

  const resend = async () => {
    if (resending) return;
    setResending(true);
    try {
      const reply = await (command('auth_otp_resend', {
        challengeToken: challenge.challenge_token,
      }) as Promise<{ resend_after?: number }>);
      setResendAt(Date.now() + Number(reply?.resend_after ?? 0) * 1000);
      setCode('');
      setMessage(null);
      toast.success(t('otp.resent'));
    } catch (failure) {
      const c = errorCode(failure);
      const text = signInErrorText(failure, t('otp.failed'));
      if (c && OTP_RESTART_CODES.has(c)) {
        onRestart(text);
        return;
      }
      if (c === 'auth.otp.resend_limit') {
        setResendLimit(true);
        return;
      }
      if (c === 'auth.otp.resend_too_soon') setResendAt(Date.now() + challenge.resend_after * 1000);
      setMessage(text);
    } finally {
      setResending(false);
      setFocusRequest((n) => n + 1);
    }
  };

  return (
    <form
      className="mk-form"
      data-testid="otp-form"
      onSubmit={(e) => {
        e.preventDefault();
        void confirm(code);
      }}
    >
      <div className="mk-otp" role="group">
        {Array.from({ length: CODE_LENGTH }, (_, i) => (
          <input
            key={i}
            ref={(el) => {
              boxes.current[i] = el;
            }}
            className="mk-otp-box"
            inputMode="numeric"
            autoComplete={i === 0 ? 'one-time-code' : 'off'}
            aria-label={t('otp.digit', { n: i + 1 })}
            data-testid={`otp-box-${i}`}
            value={code[i] ?? ''}
            onChange={(e) => {
              // Keys are handled on keydown; this catches input methods and autofill.
              const digits = e.target.value.replace(/\D/g, '');
              if (digits.length >= CODE_LENGTH) {
                update(pasteDigits(code, digits));
                return;
              }
              // The box held its digit before the new one arrived.
              const fresh = code[i] && digits.startsWith(code[i]) ? digits.slice(1) : digits;
              if (fresh) update(typeDigit(code, fresh));
            }}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            onFocus={(e) => {
              // Typing always goes to the end of the code.
              const target = Math.min(code.length, CODE_LENGTH - 1);
              if (i !== target) boxes.current[target]?.focus();
              else e.currentTarget.select();
            }}
            disabled={confirming}
          />
        ))}
      </div>
      {message && (
        <p className="mk-form-message" role="alert" data-testid="otp-message">
          {message}
        </p>
      )}
      <button type="submit" className="mk-button mk-button-primary" disabled={!isCompleteCode(code) || confirming}>
        {confirming ? t('otp.confirming') : t('otp.confirm')}
      </button>
      <div className="mk-resend" data-testid="otp-resend">
        {resendLimit ? (
          <p>{t('otp.resend_limit')}</p>
        ) : waitS > 0 ? (
          <p>{t('otp.resend_in', { time: formatMinutesSeconds(waitS) })}</p>
        ) : (
          <button type="button" className="mk-link" onClick={() => void resend()} disabled={resending}>
            {resending ? t('otp.resending') : t('otp.resend')}
          </button>
        )}
      </div>
      <button type="button" className="mk-link" onClick={() => onRestart(null)}>
        {t('otp.other_account')}
      </button>
    </form>
  );
}

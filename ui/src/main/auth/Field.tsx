// A labelled input with its check message; the message clears as soon as the user types.
import { Eye, EyeOff } from 'lucide-react';
import { type InputHTMLAttributes, useState } from 'react';
import { useTranslation } from 'react-i18next';

export interface FieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'onChange'> {
  label: string;
  value: string;
  onValue: (value: string) => void;
  problem: string | null;
  secret?: boolean;
}

export function Field({ label, value, onValue, problem, secret, id, ...input }: FieldProps) {
  const { t } = useTranslation('auth');
  const [shown, setShown] = useState(false);
  return (
    <div className="mk-field">
      <label htmlFor={id}>{label}</label>
      <div className="mk-input-wrap">
        <input
          id={id}
          {...input}
          type={secret ? (shown ? 'text' : 'password') : input.type}
          value={value}
          aria-invalid={problem ? true : undefined}
          onChange={(e) => onValue(e.target.value)}
        />
        {secret && (
          <button
            type="button"
            className="mk-reveal"
            onClick={() => setShown((s) => !s)}
            aria-label={shown ? t('login.hide') : t('login.show')}
            title={shown ? t('login.hide') : t('login.show')}
          >
            {shown ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
            <span>{shown ? t('login.hide') : t('login.show')}</span>
          </button>
        )}
      </div>
      {problem && (
        <p className="mk-field-problem" role="alert" data-testid={`${id}-problem`}>
          {problem}
        </p>
      )}
    </div>
  );
}

// Rules of the sign-in forms: the one-time code boxes, field checks and error texts.
import { errorText } from '../../shared/i18n';

export const CODE_LENGTH = 6;

/** A typed character: digits only; typing into a full code replaces its last digit. */
export function typeDigit(code: string, typed: string): string {
  const digits = typed.replace(/\D/g, '');
  if (digits === '') return code;
  let out = code;
  for (const d of digits) out = out.length >= CODE_LENGTH ? out.slice(0, CODE_LENGTH - 1) + d : out + d;
  return out;
}

export function removeLastDigit(code: string): string {
  return code.slice(0, -1);
}

/** Pasted text: only its digits, at most six; six replace the code, fewer are appended. */
export function pasteDigits(code: string, pasted: string): string {
  const digits = pasted.replace(/\D/g, '').slice(0, CODE_LENGTH);
  if (digits.length === CODE_LENGTH) return digits;
  return (code + digits).slice(0, CODE_LENGTH);
}

export function isCompleteCode(code: string): boolean {
  return code.length === CODE_LENGTH && /^\d+$/.test(code);
}

// WHATWG's "valid e-mail address", as an e-mail field checks it.
const EMAIL_PATTERN =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export function isEmail(value: string): boolean {
  return EMAIL_PATTERN.test(value.trim());
}

export interface FieldRules {
  required?: boolean;
  email?: boolean;
  minLength?: number;
  maxLength?: number;
  /** A box that must be ticked. */
  consent?: boolean;
}

export type FieldProblem =
  | { key: 'validation.required' }
  | { key: 'validation.consent' }
  | { key: 'validation.email' }
  | { key: 'validation.min_length'; count: number };

/** The first problem of a field's value, as the form checks report them; null when fine. */
export function checkField(value: string | boolean, rules: FieldRules): FieldProblem | null {
  if (typeof value === 'boolean') return rules.consent && !value ? { key: 'validation.consent' } : null;
  if (rules.required && value.trim() === '') return { key: 'validation.required' };
  if (value === '') return null;
  if (rules.email && !isEmail(value)) return { key: 'validation.email' };
  if (rules.minLength !== undefined && value.length < rules.minLength) {
    return { key: 'validation.min_length', count: rules.minLength };
  }
  return null;
}

/**
 * A failed sign-in's text: the error text for an error with a code, else its message, else
 * `fallback`.
 */
export function signInErrorText(error: unknown, fallback: string): string {
  if (typeof error === 'object' && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && code !== '') return errorText(error);
    if (typeof message === 'string' && message !== '') return message;
  }
  return fallback;
}

/** Codes after which the code screen goes back to the password form. */
export const OTP_RESTART_CODES = new Set(['auth.otp.expired', 'auth.otp.attempts_exceeded', 'auth.otp.user_gone']);

export function errorCode(error: unknown): string | null {
  if (typeof error !== 'object' || error === null) return null;
  const code = (error as { code?: unknown }).code;
  return typeof code === 'string' && code !== '' ? code : null;
}

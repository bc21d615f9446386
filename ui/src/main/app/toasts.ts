// Error toasts: the error's text; the microphone failure stays until the user closes it, since
// its details are meant for support.
import { toast } from 'sonner';
import { errorText } from '../../shared/i18n';

export const STICKY_ERROR_CODES: ReadonlySet<string> = new Set(['audio.mic_open_failed']);

/** How long an error toast stays: Infinity for the sticky codes, else the toaster's default. */
export function errorToastDuration(error: unknown): number | undefined {
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' && STICKY_ERROR_CODES.has(code) ? Infinity : undefined;
}

export function toastError(error: unknown): void {
  const duration = errorToastDuration(error);
  toast.error(errorText(error), duration === undefined ? undefined : { duration, closeButton: true });
}

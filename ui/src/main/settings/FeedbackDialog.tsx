// The feedback dialog: a bug report or a review, sent with the program's logs attached.
import * as Dialog from '@radix-ui/react-dialog';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { errorText } from '../../shared/i18n';
import { track } from '../app/analytics';
import { type FeedbackRequest, useFeedback } from './feedback';
import { feedbackBudget, feedbackLeftShown, feedbackText, isSendChord } from './rules';

export function FeedbackDialog() {
  const request = useFeedback((s) => s.request);
  if (!request) return null;
  return <FeedbackForm key={request.serial} request={request} />;
}

function FeedbackForm({ request }: { request: FeedbackRequest }) {
  const { t } = useTranslation('settings');
  const close = useFeedback((s) => s.close);
  const { kind, context } = request;
  const [message, setMessage] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const budget = feedbackBudget(kind, context);
  const left = feedbackLeftShown(kind, message, context);
  const canSend = !sending && message.trim() !== '';

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    setError(null);
    try {
      await command('feedback_send', { text: feedbackText(kind, message, context) });
      track('feedback_sent', { kind });
      toast.success(t('feedback.sent'));
      close();
    } catch (failure) {
      setError(errorText(failure));
      setSending(false);
    }
  };
  const leave = () => {
    if (!sending) close();
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && leave()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog mk-feedback"
          data-testid="feedback-dialog"
          data-kind={kind}
          onEscapeKeyDown={(e) => sending && e.preventDefault()}
          onPointerDownOutside={(e) => sending && e.preventDefault()}
        >
          <Dialog.Title className="mk-dialog-title">
            {kind === 'bug' ? t('feedback.title_bug') : t('feedback.title_feedback')}
          </Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{t('feedback.subtitle')}</Dialog.Description>
          <textarea
            className="mk-feedback-text"
            data-testid="feedback-text"
            rows={7}
            autoFocus
            maxLength={budget}
            value={message}
            disabled={sending}
            placeholder={kind === 'bug' ? t('feedback.placeholder_bug') : t('feedback.placeholder_feedback')}
            onChange={(e) => setMessage(e.target.value.slice(0, budget))}
            onKeyDown={(e) => {
              if (isSendChord(e)) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <div className="mk-feedback-under">
            <span className="mk-dialog-small" data-testid="feedback-logs">
              {t('feedback.logs')}
            </span>
            {left !== null && (
              <span className="mk-dialog-small" data-testid="feedback-left">
                {t('feedback.left', { count: left })}
              </span>
            )}
          </div>
          {error !== null && (
            <p className="mk-form-message" role="alert" data-testid="feedback-error">
              {error}
            </p>
          )}
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={leave} disabled={sending}>
              {t('feedback.cancel')}
            </button>
            <button type="button" className="mk-button mk-button-primary" onClick={() => void send()} disabled={!canSend}>
              {sending ? t('feedback.sending') : t('feedback.send')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

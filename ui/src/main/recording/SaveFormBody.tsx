// The save form's common part, shared by the save screen after a recording and the draft view:
// the topic, "send", "audio", and the deletion with its confirmation.
import * as Dialog from '@radix-ui/react-dialog';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

export interface SaveFormBodyProps {
  topic: string;
  onTopic: (topic: string) => void;
  busy: boolean;
  onSubmit: () => void;
  onAudio: () => void;
  /** Runs once the user confirmed the deletion; the dialog is already closed. */
  onDelete: () => void;
}

export function SaveFormBody({ topic, onTopic, busy, onSubmit, onAudio, onDelete }: SaveFormBodyProps) {
  const { t } = useTranslation('recording');
  const [confirmDelete, setConfirmDelete] = useState(false);
  return (
    <>
      <label className="mk-field">
        <span>{t('save.topic')}</span>
        <input value={topic} onChange={(e) => onTopic(e.target.value)} />
        <span className="mk-muted">{t('save.topic_hint')}</span>
      </label>
      <div className="mk-rec-actions">
        <button type="button" className="mk-button mk-button-primary" disabled={busy} onClick={onSubmit}>
          {t('save.submit')}
        </button>
        <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={onAudio}>
          {t('save.audio')}
        </button>
        <button type="button" className="mk-button mk-button-danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
          {t('save.delete')}
        </button>
      </div>
      <Dialog.Root open={confirmDelete} onOpenChange={setConfirmDelete}>
        <Dialog.Portal>
          <Dialog.Overlay className="mk-dialog-overlay" />
          <Dialog.Content className="mk-dialog mk-dialog-small" data-testid="delete-dialog">
            <Dialog.Title className="mk-dialog-title">{t('save.delete')}</Dialog.Title>
            <Dialog.Description className="mk-dialog-text">{t('save.delete_confirm')}</Dialog.Description>
            <div className="mk-dialog-buttons">
              <button
                type="button"
                className="mk-button mk-button-danger"
                onClick={() => {
                  setConfirmDelete(false);
                  onDelete();
                }}
              >
                {t('save.delete_yes')}
              </button>
              <Dialog.Close asChild>
                <button type="button" className="mk-button mk-button-secondary">
                  {t('save.delete_no')}
                </button>
              </Dialog.Close>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </>
  );
}

// Small dialogs of the recording view: a question with two answers, and one line of text to type.
import * as Dialog from '@radix-ui/react-dialog';
import { type ReactNode, useState } from 'react';
import { useTranslation } from 'react-i18next';

export interface ConfirmProps {
  open: boolean;
  title: string;
  text?: string;
  confirm: string;
  danger?: boolean;
  onConfirm: () => void;
  onClose: () => void;
  testId?: string;
}

export function ConfirmDialog({ open, title, text, confirm, danger, onConfirm, onClose, testId }: ConfirmProps) {
  const { t } = useTranslation('conferences');
  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog" data-testid={testId ?? 'confirm-dialog'} aria-describedby={undefined}>
          <Dialog.Title className="mk-dialog-title">{title}</Dialog.Title>
          {text && <p className="mk-dialog-text">{text}</p>}
          <div className="mk-dialog-buttons">
            <Dialog.Close asChild>
              <button type="button" className="mk-button mk-button-secondary">
                {t('view.cancel')}
              </button>
            </Dialog.Close>
            <button
              type="button"
              className={`mk-button ${danger ? 'mk-button-danger' : 'mk-button-primary'}`}
              onClick={() => {
                onClose();
                onConfirm();
              }}
            >
              {confirm}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface NameDialogProps {
  open: boolean;
  title: string;
  placeholder: string;
  maxLength?: number;
  onSubmit: (value: string) => void;
  onClose: () => void;
}

export function NameDialog({ open, title, placeholder, maxLength, onSubmit, onClose }: NameDialogProps) {
  const { t } = useTranslation('conferences');
  const [value, setValue] = useState('');
  const submit = () => {
    const v = value.trim();
    onClose();
    setValue('');
    if (v !== '') onSubmit(v);
  };
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(o) => {
        if (!o) {
          setValue('');
          onClose();
        }
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog" data-testid="name-dialog" aria-describedby={undefined}>
          <Dialog.Title className="mk-dialog-title">{title}</Dialog.Title>
          <input
            className="mk-cv-input"
            autoFocus
            value={value}
            placeholder={placeholder}
            aria-label={placeholder}
            maxLength={maxLength}
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') submit();
            }}
          />
          <div className="mk-dialog-buttons">
            <Dialog.Close asChild>
              <button type="button" className="mk-button mk-button-secondary">
                {t('view.cancel')}
              </button>
            </Dialog.Close>
            <button type="button" className="mk-button mk-button-primary" onClick={submit}>
              {t('view.add')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** A confirm dialog driven by one piece of state: the pending question or null. */
export interface Question {
  title: string;
  text?: string;
  confirm: string;
  danger?: boolean;
  run: () => void;
}

export function QuestionDialog({ question, onClose }: { question: Question | null; onClose: () => void }): ReactNode {
  return (
    <ConfirmDialog
      open={question !== null}
      title={question?.title ?? ''}
      text={question?.text}
      confirm={question?.confirm ?? ''}
      danger={question?.danger}
      onConfirm={() => question?.run()}
      onClose={onClose}
    />
  );
}

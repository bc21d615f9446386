// The invite dialog: one e-mail address, checked before it is sent; while it is being sent the
// dialog stays open whatever is clicked beside it.
import * as Dialog from '@radix-ui/react-dialog';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { inviteMember } from './data';
import { type InviteHint, isEmail, normalizeEmail } from './rules';

export interface InviteDialogProps {
  open: boolean;
  orgGuid: string;
  workspaceName: string;
  hint: InviteHint;
  onClose: () => void;
}

export function InviteDialog({ open, orgGuid, workspaceName, hint, onClose }: InviteDialogProps) {
  const { t } = useTranslation('workspaces');
  const [email, setEmail] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [sending, setSending] = useState(false);

  const close = () => {
    if (sending) return;
    setEmail('');
    setProblem(null);
    onClose();
  };
  const submit = async () => {
    if (sending) return;
    const address = normalizeEmail(email);
    if (!isEmail(address)) {
      setProblem(t('admin.invite_dialog.bad_email'));
      return;
    }
    setSending(true);
    const sent = await inviteMember(orgGuid, address);
    setSending(false);
    if (sent) {
      setEmail('');
      setProblem(null);
      onClose();
    }
  };
  const hintText =
    hint?.kind === 'free'
      ? t('admin.invite_dialog.hint_free', { count: hint.count })
      : hint?.kind === 'full'
        ? t('admin.invite_dialog.hint_full')
        : hint?.kind === 'no_subscription'
          ? t('admin.invite_dialog.hint_none')
          : null;

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog"
          data-testid="invite-dialog"
          onPointerDownOutside={(e) => sending && e.preventDefault()}
          onEscapeKeyDown={(e) => sending && e.preventDefault()}
        >
          <Dialog.Title className="mk-dialog-title">{t('admin.invite_dialog.title', { name: workspaceName })}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{t('admin.invite_dialog.text')}</Dialog.Description>
          <form
            className="mk-admin-invite"
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
          >
            <label className="mk-field">
              <span>{t('admin.invite_dialog.email')}</span>
              <input
                type="text"
                inputMode="email"
                autoFocus
                autoComplete="off"
                data-testid="invite-email"
                value={email}
                disabled={sending}
                aria-invalid={problem !== null}
                onChange={(e) => {
                  setEmail(e.target.value);
                  setProblem(null);
                }}
              />
            </label>
            {problem && (
              <p className="mk-field-problem" role="alert" data-testid="invite-problem">
                {problem}
              </p>
            )}
            {hintText && <p className="mk-dialog-small" data-testid="invite-hint">{hintText}</p>}
            <div className="mk-dialog-buttons">
              <button type="button" className="mk-button mk-button-secondary" disabled={sending} onClick={close}>
                {t('admin.invite_dialog.cancel')}
              </button>
              <button type="submit" className="mk-button mk-button-primary" data-testid="invite-submit" disabled={sending}>
                {t('admin.invite_dialog.submit')}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

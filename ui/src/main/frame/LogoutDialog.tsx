// Sign-out while soft operations run: the user may stay or sign out anyway.
import * as Dialog from '@radix-ui/react-dialog';
import { useTranslation } from 'react-i18next';
import { busyKindText, signOut, useLogoutDialog } from '../app/session';

export function LogoutDialog() {
  const { t } = useTranslation('auth');
  const kinds = useLogoutDialog((s) => s.kinds);
  const close = useLogoutDialog((s) => s.close);
  return (
    <Dialog.Root open={kinds !== null} onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog" data-testid="logout-dialog">
          <Dialog.Title className="mk-dialog-title">{t('logout.dialog.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{t('logout.dialog.intro')}</Dialog.Description>
          <ul className="mk-dialog-list">
            {(kinds ?? []).map((kind) => (
              <li key={kind}>{busyKindText('confirm', kind)}</li>
            ))}
          </ul>
          <div className="mk-dialog-buttons">
            <Dialog.Close asChild>
              <button type="button" className="mk-button mk-button-secondary">
                {t('logout.dialog.stay')}
              </button>
            </Dialog.Close>
            <button
              type="button"
              className="mk-button mk-button-danger"
              onClick={() => {
                close();
                void signOut({ force: true });
              }}
            >
              {t('logout.dialog.force')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

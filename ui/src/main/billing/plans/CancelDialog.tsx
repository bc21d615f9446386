// The confirmation before a subscription is cancelled (it runs until the period's end).
import * as Dialog from '@radix-ui/react-dialog';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cancelSubscription } from './actions';
import { formatDate } from './rules';

export interface CancelDialogProps {
  orgGuid: string;
  planCode: string;
  planName: string;
  periodEnd: string | null | undefined;
  onClose: () => void;
}

export function CancelDialog({ orgGuid, planCode, planName, periodEnd, onClose }: CancelDialogProps) {
  const { t, i18n } = useTranslation('subscription');
  const [running, setRunning] = useState(false);
  const confirm = async () => {
    setRunning(true);
    await cancelSubscription(orgGuid, planCode);
    setRunning(false);
    onClose();
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && !running && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog" data-testid="cancel-dialog">
          <Dialog.Title className="mk-dialog-title">{t('cancel.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text" data-testid="cancel-text">
            {t('cancel.text', { plan: planName, date: formatDate(periodEnd, i18n.language, 'long') })}
          </Dialog.Description>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={running} onClick={onClose}>
              {t('cancel.keep')}
            </button>
            <button type="button" className="mk-button mk-button-danger" data-testid="cancel-confirm" disabled={running} onClick={() => void confirm()}>
              {t('cancel.confirm')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// "Удалить «…»?": the folder alone (its recordings go back to "Все записи") or with its recordings.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Folder } from '../app/workspaces';
import { deleteFolder } from './actions';
import { deleteSummary } from './rules';

interface Props {
  folder: Folder | null;
  orgGuid: string;
  folders: readonly Folder[];
  onClose: () => void;
}

export function DeleteFolderDialog({ folder, orgGuid, folders, onClose }: Props) {
  const { t } = useTranslation('workspaces');
  const [running, setRunning] = useState<'only' | 'recursive' | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    setRunning(null);
    setProblem(null);
  }, [folder]);

  const summary = folder ? deleteSummary(folders, folder) : { recordings: 0, subfolders: 0 };
  const remove = async (recursive: boolean) => {
    if (!folder || running) return;
    setRunning(recursive ? 'recursive' : 'only');
    setProblem(null);
    const failure = await deleteFolder(orgGuid, folder, folders, recursive);
    setRunning(null);
    if (failure === null) onClose();
    else setProblem(failure);
  };

  return (
    <Dialog.Root open={folder !== null} onOpenChange={(open) => !open && !running && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-ws-dialog" data-testid="folder-delete-dialog">
          <Dialog.Title className="mk-dialog-title">{t('sidebar.delete.title', { name: folder?.name ?? '' })}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text" data-testid="folder-delete-summary">
            {t('sidebar.delete.recordings', { count: summary.recordings })}
            {summary.subfolders > 0 && t('sidebar.delete.subfolders', { count: summary.subfolders })}
          </Dialog.Description>
          <div className="mk-ws-choices">
            <button
              type="button"
              className="mk-ws-choice"
              data-testid="folder-delete-only"
              disabled={running !== null}
              onClick={() => void remove(false)}
            >
              <strong>{running === 'only' ? t('sidebar.delete.deleting') : t('sidebar.delete.only')}</strong>
              <span className="mk-muted">{t('sidebar.delete.only_text')}</span>
            </button>
            <button
              type="button"
              className="mk-ws-choice mk-ws-choice-danger"
              data-testid="folder-delete-recursive"
              disabled={running !== null}
              onClick={() => void remove(true)}
            >
              <strong>{running === 'recursive' ? t('sidebar.delete.deleting') : t('sidebar.delete.recursive')}</strong>
              <span className="mk-muted">{t('sidebar.delete.recursive_text')}</span>
            </button>
          </div>
          {problem !== null && (
            <p className="mk-form-message" role="alert" data-testid="folder-delete-problem">
              {problem}
            </p>
          )}
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={running !== null} onClick={onClose}>
              {t('sidebar.delete.cancel')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

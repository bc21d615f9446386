// "Новое пространство": the name of a team workspace; creating it opens its view.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { createWorkspace } from './actions';
import { WORKSPACE_NAME_MAX, collapseName } from './rules';

export function NewWorkspaceDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation('workspaces');
  const [name, setName] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (!open) return;
    setName('');
    setProblem(null);
    setRunning(false);
  }, [open]);

  const submit = async () => {
    if (running) return;
    if (collapseName(name) === '') {
      setProblem(t('sidebar.create.empty'));
      return;
    }
    setRunning(true);
    setProblem(null);
    const failure = await createWorkspace(name);
    setRunning(false);
    if (failure === null) onClose();
    else setProblem(failure);
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && !running && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-ws-dialog" data-testid="workspace-create-dialog">
          <Dialog.Title className="mk-dialog-title">{t('sidebar.create.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{t('sidebar.create.text')}</Dialog.Description>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
          >
            <label className="mk-ws-label" htmlFor="mk-ws-name">
              {t('sidebar.create.name')}
            </label>
            <input
              id="mk-ws-name"
              className="mk-ws-input"
              data-testid="workspace-name-input"
              autoFocus
              maxLength={WORKSPACE_NAME_MAX}
              value={name}
              aria-invalid={problem !== null}
              onChange={(e) => {
                setName(e.target.value);
                setProblem(null);
              }}
            />
            {problem && (
              <p className="mk-field-problem" role="alert" data-testid="workspace-create-problem">
                {problem}
              </p>
            )}
            <div className="mk-dialog-buttons">
              <button type="button" className="mk-button mk-button-secondary" disabled={running} onClick={onClose}>
                {t('sidebar.create.cancel')}
              </button>
              <button type="submit" className="mk-button mk-button-primary" data-testid="workspace-create-submit" disabled={running}>
                {running ? t('sidebar.create.creating') : t('sidebar.create.submit')}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

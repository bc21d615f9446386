// "Новая папка" / "Настройки папки": name, icon, description and the folder it sits in.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { FOLDER_ICONS, type Folder, type FolderNode } from '../app/workspaces';
import { saveFolder } from './actions';
import { FolderIcon } from './icons';
import { FOLDER_DESCRIPTION_MAX, FOLDER_NAME_MAX, type FolderForm, initialParent, parentChoices } from './rules';

/** What the dialog edits: a folder, or a new one (optionally inside `parent`). */
export interface FolderDialogRequest {
  folder: Folder | null;
  parent: string | null;
}

interface Props {
  request: FolderDialogRequest | null;
  orgGuid: string;
  folders: readonly Folder[];
  tree: readonly FolderNode[];
  onClose: () => void;
}

export function FolderDialog({ request, orgGuid, folders, tree, onClose }: Props) {
  const { t } = useTranslation('workspaces');
  const folder = request?.folder ?? null;
  const choices = useMemo(() => parentChoices(tree, folders, folder), [tree, folders, folder]);
  const [form, setForm] = useState<FolderForm>({ name: '', description: '', icon: null, parent: '' });
  const [startParent, setStartParent] = useState('');
  const [saving, setSaving] = useState(false);

  // A fresh form each time the dialog opens; the list changing meanwhile keeps what was typed.
  useEffect(() => {
    if (!request) return;
    const parent = initialParent(choices, request.folder, request.parent);
    setStartParent(parent);
    setForm({
      name: request.folder?.name ?? '',
      description: request.folder?.description ?? '',
      icon: request.folder?.icon ?? null,
      parent,
    });
    setSaving(false);
  }, [request]); // eslint-disable-line react-hooks/exhaustive-deps

  const canSave = form.name.trim() !== '' && !saving;
  const submit = async () => {
    if (!canSave || !request) return;
    setSaving(true);
    const done = await saveFolder(orgGuid, folder, form, startParent);
    setSaving(false);
    if (done) onClose();
  };
  const shownIcon = form.icon ?? 'folder';

  return (
    <Dialog.Root open={request !== null} onOpenChange={(open) => !open && !saving && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-ws-dialog" data-testid="folder-dialog" aria-describedby={undefined}>
          <Dialog.Title className="mk-dialog-title">
            {folder ? t('sidebar.folder.edit_title') : t('sidebar.folder.new_title')}
          </Dialog.Title>
          <form
            className="mk-ws-form"
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
          >
            <div>
              <div className="mk-ws-label-row">
                <label className="mk-ws-label" htmlFor="mk-folder-name">
                  {t('sidebar.folder.name')}
                </label>
                <span className="mk-ws-counter" data-testid="folder-name-counter">
                  {t('sidebar.folder.counter', { count: form.name.length, max: FOLDER_NAME_MAX })}
                </span>
              </div>
              <input
                id="mk-folder-name"
                className="mk-ws-input"
                data-testid="folder-name-input"
                autoFocus
                maxLength={FOLDER_NAME_MAX}
                value={form.name}
                onChange={(e) => setForm({ ...form, name: e.target.value })}
              />
            </div>
            <div>
              <span className="mk-ws-label" id="mk-folder-icon">
                {t('sidebar.folder.icon')}
              </span>
              <div className="mk-folder-icons" role="radiogroup" aria-labelledby="mk-folder-icon">
                {FOLDER_ICONS.map((icon) => (
                  <button
                    key={icon}
                    type="button"
                    role="radio"
                    className="mk-folder-icon-choice"
                    data-testid="folder-icon"
                    data-icon={icon}
                    aria-checked={shownIcon === icon}
                    title={t(`sidebar.folder.icons.${icon}`)}
                    aria-label={t(`sidebar.folder.icons.${icon}`)}
                    onClick={() => setForm({ ...form, icon })}
                  >
                    <FolderIcon icon={icon} size={18} />
                  </button>
                ))}
              </div>
            </div>
            <div>
              <label className="mk-ws-label" htmlFor="mk-folder-description">
                {t('sidebar.folder.description')}
              </label>
              <textarea
                id="mk-folder-description"
                className="mk-ws-input mk-ws-textarea"
                data-testid="folder-description-input"
                rows={3}
                maxLength={FOLDER_DESCRIPTION_MAX}
                value={form.description}
                onChange={(e) => setForm({ ...form, description: e.target.value })}
              />
            </div>
            <div>
              <label className="mk-ws-label" htmlFor="mk-folder-parent">
                {t('sidebar.folder.parent')}
              </label>
              <select
                id="mk-folder-parent"
                className="mk-ws-input"
                data-testid="folder-parent-select"
                disabled={choices.locked}
                value={form.parent}
                onChange={(e) => setForm({ ...form, parent: e.target.value })}
              >
                <option value="">{t('sidebar.folder.top')}</option>
                {choices.options.map((f) => (
                  <option key={f.guid} value={f.guid}>
                    {f.name}
                  </option>
                ))}
              </select>
              <p className="mk-dialog-small mk-ws-hint" data-testid="folder-parent-hint">
                {choices.locked ? t('sidebar.folder.locked') : t('sidebar.folder.depth_hint')}
              </p>
            </div>
            <div className="mk-dialog-buttons">
              <button type="button" className="mk-button mk-button-secondary" disabled={saving} onClick={onClose}>
                {t('sidebar.folder.cancel')}
              </button>
              <button type="submit" className="mk-button mk-button-primary" data-testid="folder-dialog-submit" disabled={!canSave}>
                {saving ? t('sidebar.folder.saving') : folder ? t('sidebar.folder.save') : t('sidebar.folder.create')}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

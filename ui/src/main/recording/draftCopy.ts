// "Аудио" / "Скачать аудио": a copy of a draft's recording where the user picks, through the
// program's own save dialog (the only kind of path the export accepts). The dialog gives a name
// without ".mp3" its extension before it answers, so the path is sent as it came.
import type { TFunction } from 'i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { saveDialog } from '../../shared/plugins';
import { copyFileName } from './rules';

/** Asks where, then copies; nothing when the dialog is cancelled. `t` is the "recording" table. */
export async function saveDraftCopy(draftId: string, topic: string, t: TFunction): Promise<void> {
  const path = await saveDialog({
    defaultPath: copyFileName(topic, t('save.file_fallback')),
    filters: [{ name: t('save.mp3_filter'), extensions: ['mp3'] }],
  });
  if (!path) return;
  await command('drafts_export_copy', { id: draftId, destPath: path });
  toast.success(t('save.copy_saved'));
}

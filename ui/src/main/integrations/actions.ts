// Copying to the clipboard and saving the instruction file, with the toasts both end in. Neither
// logs or reports what it copies or saves: the text may hold a personal token.
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { errorText, i18n } from '../../shared/i18n';
import { saveDialog } from '../../shared/plugins';
import { track } from '../app/analytics';
import { INSTRUCTIONS_FILE_NAME } from './instructions';

const t = (key: string) => i18n.t(key, { ns: 'integrations' });

/** Puts the text on the clipboard: "Скопировано" or "Не удалось скопировать". */
export async function copyWithToast(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(t('copied'));
    return true;
  } catch {
    toast.error(t('copy_failed'));
    return false;
  }
}

function errorCode(failure: unknown): string {
  const code = typeof failure === 'object' && failure !== null ? (failure as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : '';
}

/**
 * Asks where to save the instruction file, then has the core write it there. A cancelled dialog
 * does nothing; the file's own refusals ("choose the file in the save dialog") are told beneath
 * the failure.
 */
export async function saveInstructions(content: string, withCredential: boolean): Promise<void> {
  try {
    const path = await saveDialog({
      defaultPath: INSTRUCTIONS_FILE_NAME,
      filters: [{ name: t('file.filter'), extensions: ['md'] }],
    });
    if (!path) return;
    await command('cloud_mcp_save_instructions', { path, content });
    track('cloud_mcp_instructions_saved', { with_credential: withCredential });
    toast.success(t('file.saved'));
  } catch (failure) {
    const ownCode = errorCode(failure).startsWith('cloud_mcp.');
    toast.error(t('file.save_failed'), ownCode ? { description: errorText(failure) } : undefined);
  }
}

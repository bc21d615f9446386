// The list's edits: renaming a recording in place and deleting the selected ones.
import type { InfiniteData } from '@tanstack/react-query';
import { toast } from 'sonner';
import { command, normalizeError } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { track } from '../app/analytics';
import { withBusy } from '../app/busy';
import { queryClient } from '../app/queryClient';
import { type ListItem, type Page, itemGuid } from './rules';

const refresh = (...keys: string[]) => {
  for (const key of keys) void queryClient.invalidateQueries({ queryKey: [key] });
};

/** Puts `topic` on recording `guid` in every cached list, so the new title shows at once. */
function setCachedTopic(guid: string, topic: string | null): void {
  const put = (i: ListItem): ListItem =>
    itemGuid(i) === guid ? { ...i, topic, conference: i.conference ? { ...i.conference, topic } : i.conference } : i;
  queryClient.setQueriesData<InfiniteData<Page>>({ queryKey: ['conferences'] }, (data) =>
    data && Array.isArray(data.pages)
      ? { ...data, pages: data.pages.map((p) => ({ ...p, items: Array.isArray(p.items) ? p.items.map(put) : p.items })) }
      : data,
  );
}

/**
 * Renames recording `guid` (and the local draft it came from). The title changes at once and
 * comes back when the service refuses. Resolves to whether the rename went through.
 */
export async function renameRecording(guid: string, oldTitle: string | null, topic: string): Promise<boolean> {
  setCachedTopic(guid, topic);
  try {
    await command('conference_edit_topic', { id: guid, topic });
  } catch (failure) {
    console.warn(`[list] conference_edit_topic failed: ${normalizeError(failure).message}`);
    setCachedTopic(guid, oldTitle);
    toast.error(i18n.t('conferences:list.rename_failed'));
    return false;
  }
  try {
    await command('drafts_set_topic_for_conference', { conferenceId: guid, topic });
  } catch (failure) {
    // The recording has its new name; only the local copy keeps the old one.
    console.warn(`[list] drafts_set_topic_for_conference failed: ${normalizeError(failure).message}`);
  }
  refresh('conferences', 'drafts');
  return true;
}

/** Deletes `guids` one after another; the guids that could not be deleted come back. */
export async function deleteRecordings(guids: readonly string[]): Promise<string[]> {
  const failed: string[] = [];
  await withBusy('bulk_conferences', async () => {
    for (const id of guids) {
      try {
        await command('conference_delete', { id });
      } catch (failure) {
        console.warn(`[list] conference_delete failed: ${normalizeError(failure).message}`);
        failed.push(id);
      }
    }
  });
  const done = guids.length - failed.length;
  track('conferences_deleted', { count: done, partial: failed.length > 0 });
  if (failed.length === 0) toast.success(i18n.t('conferences:bulk.deleted', { count: done }));
  else toast.error(i18n.t('conferences:bulk.deleted_partial', { done, total: guids.length }));
  refresh('conferences', 'folders', 'organization', 'organizations');
  return failed;
}

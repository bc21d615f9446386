// Moving recordings into a folder (or out of every folder): the bulk bar's picker and a drop of
// dragged rows both end here.
import { toast } from 'sonner';
import { command, normalizeError } from '../../shared/command';
import { errorText, i18n } from '../../shared/i18n';
import { track } from '../app/analytics';
import { withBusy } from '../app/busy';
import { queryClient } from '../app/queryClient';
import { findListedItem } from '../app/recordings';
import { toastError } from '../app/toasts';
import { guidsToSend, itemFolder, movedEvent, moveToast, sendInChunks } from './moveRules';

const t = (key: string, params?: Record<string, unknown>) => i18n.t(`conferences:${key}`, params);

function cachedFolder(guid: string): string | null | undefined {
  const item = findListedItem(queryClient, guid);
  return item ? itemFolder(item) : undefined;
}

/**
 * Moves recordings `guids` of workspace `orgGuid` into `folderGuid` (null: "Все записи"), in
 * chunks of 100 one after another. Those already there are left out; `folderOf` tells where a
 * recording is (by default the loaded lists do). Resolves to the guids that stay selected: none
 * after a move, the unsent ones after a partial failure, all of them when nothing moved.
 */
export async function moveRecordings(
  orgGuid: string,
  guids: readonly string[],
  folderGuid: string | null,
  folderOf: (guid: string) => string | null | undefined = cachedFolder,
): Promise<string[]> {
  const send = guidsToSend(guids, folderOf, folderGuid);
  if (send.length === 0) {
    toast(t('move.already'));
    return [...guids];
  }
  let run;
  try {
    run = await withBusy('bulk_conferences', () =>
      sendInChunks(send, (chunk) => command('transcripts_move', { orgGuid, guids: chunk, folderGuid })),
    );
  } catch (failure) {
    console.warn(`[list] transcripts_move failed: ${normalizeError(failure).message}`);
    toastError(failure);
    return [...guids];
  }
  track('conferences_moved', movedEvent(run, folderGuid));
  for (const queryKey of [['conferences'], ['folders', orgGuid], ['organization', orgGuid]]) {
    void queryClient.invalidateQueries({ queryKey });
  }
  const said = moveToast(run, send.length);
  if (said.kind === 'unsent') {
    console.warn(`[list] transcripts_move stopped after ${said.moved} of ${said.total}: ${normalizeError(run.error).message}`);
    toast.error(t('move.unsent', { moved: said.moved, total: said.total }), { description: errorText(run.error) });
  } else if (said.kind === 'done') {
    toast.success(t('move.done', { count: said.count }));
  } else {
    toast(t('move.skipped', { moved: said.moved, total: said.total }));
  }
  return run.unsent;
}

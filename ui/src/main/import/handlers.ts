// The import queue runner of the signed-in layout: upload progress from the core, and a queue that
// belongs to the signed-in user only.
import { useEffect } from 'react';
import { useCoreEvent } from '../app/events';
import { useSession, userKey } from '../stores/session';
import { type ImportProgress, onUploadProgress, resetQueue } from './controller';
import { useImport } from './store';

export function useImportHandlers(): void {
  const user = useSession((s) => userKey(s.user));
  useEffect(() => {
    const owner = useImport.getState().userKey;
    if (owner !== null && owner !== user) resetQueue();
    useImport.getState().patch({ userKey: user });
  }, [user]);
  useEffect(() => () => resetQueue(), []);
  useCoreEvent<ImportProgress>('order_upload_progress', (p) => onUploadProgress(p));
}

// The sign-in screen's "check for updates" button: the update flow's check, and when it found an
// update, its install (with the same refusals and guard as the card's button).
import { checkForUpdate, installUpdate } from '../update/flow';
import { useUpdate } from '../stores/update';

export async function checkAndInstallUpdate(): Promise<boolean> {
  await checkForUpdate();
  if (useUpdate.getState().phase !== 'available') return false;
  await installUpdate();
  return true;
}

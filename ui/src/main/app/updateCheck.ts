// The shell updater's check, for the sign-in screen's "check for updates" button: when an
// update is offered it is downloaded and installed at once.
import { invoke } from '../../shared/bridge';

export async function checkAndInstallUpdate(): Promise<boolean> {
  try {
    const update = await invoke<unknown>('plugin:updater|check');
    if (!update) return false;
    await invoke('plugin:updater|download_and_install');
    return true;
  } catch (failure) {
    console.warn('[update] check failed:', failure);
    return false;
  }
}

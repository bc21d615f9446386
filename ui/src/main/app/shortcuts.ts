// Keyboard shortcuts of the main window: no reload or navigation keys, Ctrl+R opens the
// recording panel, Space pauses or resumes the recording.
import { useEffect } from 'react';
import { command } from '../../shared/command';
import { useRecording } from '../stores/recording';
import { useView } from '../stores/view';
import { toastError } from './toasts';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  defaultPrevented?: boolean;
}

export type ShortcutAction = 'swallow' | 'open-recording' | 'toggle-pause' | 'none';

const NAVIGATION_KEYS = new Set(['F5', 'BrowserRefresh', 'BrowserBack', 'BrowserForward']);

/**
 * What a key press does. `inTextField`: the focus is in an editable element; `pageHasFocus`:
 * some element of the page (other than the body) has the focus.
 */
export function shortcutAction(e: KeyLike, inTextField: boolean, pageHasFocus: boolean): ShortcutAction {
  if (e.defaultPrevented) return 'none';
  if (NAVIGATION_KEYS.has(e.key)) return 'swallow';
  if (e.altKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) return 'swallow';
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'r' || e.key === 'R' || e.key === 'к' || e.key === 'К')) {
    return inTextField ? 'swallow' : 'open-recording';
  }
  if (e.key === ' ' && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey && !pageHasFocus) return 'toggle-pause';
  return 'none';
}

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !['checkbox', 'radio', 'button', 'submit', 'reset'].includes(el.type);
  return (el as HTMLElement).isContentEditable === true;
}

async function togglePause(): Promise<void> {
  const { status, recordingId } = useRecording.getState();
  if (!recordingId || (status !== 'recording' && status !== 'paused')) return;
  try {
    await command(status === 'recording' ? 'recording_pause' : 'recording_resume', { id: recordingId });
  } catch (failure) {
    toastError(failure);
  }
}

export function useKeyboardShortcuts(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const active = document.activeElement;
      const pageHasFocus = !!active && active !== document.body && active !== document.documentElement;
      const action = shortcutAction(e, isTextField(active), pageHasFocus);
      if (action === 'none') return;
      e.preventDefault();
      if (action === 'open-recording') useView.getState().setView('recording');
      if (action === 'toggle-pause') void togglePause();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

// Helpers for the shell's own commands ("plugin:<name>|<command>") that the pages call directly,
// without the command wrapper. Each rejects with what the shell rejected with.
import { invoke } from './bridge';

/** The program's version ("0.13.0"). */
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** Hides the calling window. */
export function hideWindow(): Promise<void> {
  return invoke<void>('plugin:window|hide');
}

/** Starts moving the calling window with the pointer (a drag region was pressed). */
export function startDragging(): Promise<void> {
  return invoke<void>('plugin:window|start_dragging');
}

/** Maximizes the calling window, or restores it when it is maximized. */
export function toggleMaximize(): Promise<void> {
  return invoke<void>('plugin:window|internal_toggle_maximize');
}

/** Opens an https, http, mailto or tel address with the desktop's default handler. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

/** Start at login: enable, disable, ask. */
export const autostart = {
  enable: () => invoke<void>('plugin:autostart|enable'),
  disable: () => invoke<void>('plugin:autostart|disable'),
  isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
};

export interface MessageDialogOptions {
  title: string;
  message: string;
  kind?: 'info' | 'warning' | 'error';
  okButtonLabel: string;
  cancelButtonLabel?: string;
}

/** The shell's modal message dialog; true when the user chose the OK button. */
export function messageDialog(options: MessageDialogOptions): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|message', { ...options });
}

/**
 * Tries to show and focus the calling window. The shell may refuse both calls (the capability
 * table does not grant them to every page); that is not an error for the caller.
 */
export async function showAndFocusWindow(): Promise<void> {
  await invoke<void>('plugin:window|show').catch(() => {});
  await invoke<void>('plugin:window|set_focus').catch(() => {});
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

/** The shell's save dialog: the chosen path, or null when the user cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options });
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  /** Choose a folder instead of files. */
  directory?: boolean;
  filters?: Array<{ name: string; extensions: string[] }>;
}

/**
 * The shell's open dialog: the chosen paths (one path when not `multiple`), or null when the user
 * cancelled.
 */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

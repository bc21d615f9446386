// Dragging recordings onto folders: what is dragged, where the pointer is and which folder is under
// it. The list starts and ends a drag; the sidebar's folder rows and the list's folder chips are
// the targets, marked in the page with `data-drop-folder` (the folder's guid, "" for "Все записи").
import { create } from 'zustand';

export interface DraggedItem {
  guid: string;
  folderGuid: string | null;
}

export interface DragState {
  items: DraggedItem[];
  pointer: { x: number; y: number } | null;
  /** The folder under the pointer: its guid, "" for "Все записи", null for none. */
  target: string | null;
  dropping: boolean;
}

export const useDrag = create<DragState>()(() => ({ items: [], pointer: null, target: null, dropping: false }));

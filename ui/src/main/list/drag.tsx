// Dragging rows onto folders: a press on a row becomes a drag once the pointer has moved 8 px;
// the folder under the pointer is any element marked `data-drop-folder` (the sidebar's rows,
// "Все записи", the header's chips); a release over one moves the rows there. Escape, the window
// losing focus or the page being hidden end the drag without a move, and the click that follows
// a drag never opens the row it started on.
import { type PointerEvent as ReactPointerEvent, useCallback, useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { type DraggedItem, useDrag } from '../stores/drag';
import { moveRecordings } from './move';
import { type DropBox, dragItems, dropTargetAt, passedThreshold } from './moveRules';
import type { ListItem } from './rules';

/** The folder under (x, y) among the page's drop targets: its guid, "" for "Все записи", or null. */
export function dropTargetUnder(x: number, y: number): string | null {
  const els = Array.from(document.querySelectorAll<HTMLElement>('[data-drop-folder]'));
  const boxes: DropBox[] = els.map((el) => {
    const r = el.getBoundingClientRect();
    return { folder: el.dataset.dropFolder ?? '', left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
  return dropTargetAt(x, y, boxes, (n, px, py) => {
    const top = document.elementFromPoint(px, py);
    return top !== null && els[n]!.contains(top);
  });
}

/** Swallows the next click anywhere (the one that ends the drag's press); a new press disarms it. */
function swallowNextClick(): void {
  const swallow = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    disarm();
  };
  const disarm = () => {
    window.removeEventListener('click', swallow, true);
    window.removeEventListener('pointerdown', disarm, true);
  };
  window.addEventListener('click', swallow, true);
  window.addEventListener('pointerdown', disarm, true);
}

function endDrag(): void {
  delete document.documentElement.dataset.dragging;
  useDrag.setState({ items: [], pointer: null, target: null, dropping: false });
}

export interface RowDragOptions {
  orgGuid: string | null;
  items: readonly ListItem[];
  selected: readonly string[];
  /** After a drop: the guids that stay selected, and whether the drag carried the selection. */
  onMoved: (kept: string[], fromSelection: boolean) => void;
}

/** The rows' press handler that starts drags; call it from a row's pointerdown with its guid. */
export function useRowDrag(options: RowDragOptions): (e: ReactPointerEvent, guid: string) => void {
  const latest = useRef(options);
  latest.current = options;
  const stopPress = useRef<(() => void) | null>(null);
  useEffect(() => () => stopPress.current?.(), []);

  return useCallback((e: ReactPointerEvent, guid: string) => {
    if (e.button !== 0 || useDrag.getState().dropping) return;
    // Presses on the row's own controls (its box, the pencil, the rename field) stay theirs.
    if (e.target instanceof Element && e.target.closest('input, button, a, textarea, select')) return;
    stopPress.current?.();
    const start = { x: e.clientX, y: e.clientY };
    const fromSelection = latest.current.selected.includes(guid);
    let dragging = false;

    const onMove = (ev: PointerEvent) => {
      // The button came up where the page could not see it (outside the window).
      if ((ev.buttons & 1) === 0) {
        stop();
        return;
      }
      const at = { x: ev.clientX, y: ev.clientY };
      if (!dragging) {
        if (!passedThreshold(start, at)) return;
        const carried = dragItems(guid, latest.current.selected, latest.current.items);
        if (carried.length === 0) {
          stop();
          return;
        }
        dragging = true;
        swallowNextClick();
        window.getSelection()?.removeAllRanges();
        document.documentElement.dataset.dragging = 'true';
        useDrag.setState({ items: carried, pointer: at, target: dropTargetUnder(at.x, at.y), dropping: false });
        return;
      }
      useDrag.setState({ pointer: at, target: dropTargetUnder(at.x, at.y) });
    };
    const onUp = (ev: PointerEvent) => {
      const wasDragging = dragging;
      const target = wasDragging ? dropTargetUnder(ev.clientX, ev.clientY) : null;
      const carried = useDrag.getState().items;
      detach();
      if (!wasDragging) return;
      if (target === null) endDrag();
      else void drop(carried, target, fromSelection);
    };
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key !== 'Escape' || !dragging) return;
      ev.preventDefault();
      ev.stopPropagation();
      stop();
    };
    const onHidden = () => {
      if (document.visibilityState === 'hidden') stop();
    };
    const detach = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', stop);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', stop);
      document.removeEventListener('visibilitychange', onHidden);
      if (stopPress.current === stop) stopPress.current = null;
    };
    // Ends the press; a drag under way ends with no move.
    const stop = () => {
      detach();
      if (dragging) endDrag();
      dragging = false;
    };
    const drop = async (carried: DraggedItem[], target: string, selection: boolean) => {
      const orgGuid = latest.current.orgGuid;
      if (!orgGuid) {
        endDrag();
        return;
      }
      useDrag.setState({ target, dropping: true });
      const folders = new Map(carried.map((i) => [i.guid, i.folderGuid]));
      try {
        const kept = await moveRecordings(
          orgGuid,
          carried.map((i) => i.guid),
          target === '' ? null : target,
          (g) => folders.get(g),
        );
        latest.current.onMoved(kept, selection);
      } finally {
        endDrag();
      }
    };

    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', stop);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', stop);
    document.addEventListener('visibilitychange', onHidden);
    stopPress.current = stop;
  }, []);
}

/** The note beside the pointer while rows are dragged. */
export function DragGhost() {
  const { t } = useTranslation('conferences');
  const count = useDrag((s) => s.items.length);
  const pointer = useDrag((s) => s.pointer);
  const dropping = useDrag((s) => s.dropping);
  if (count === 0 || pointer === null) return null;
  const text = dropping ? t('drag.dropping') : count === 1 ? t('drag.one') : t('drag.many', { count });
  return createPortal(
    <div className="mk-drag-ghost" data-testid="drag-ghost" role="status" style={{ left: pointer.x + 14, top: pointer.y + 14 }}>
      {text}
    </div>,
    document.body,
  );
}

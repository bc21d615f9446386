// While recordings are dragged, a closed folder hovered for a moment opens, so that its subfolders
// become drop targets too.
import { useDrag } from '../stores/drag';
import { useWorkspace } from '../stores/workspace';
import { DRAG_OPEN_MS } from './rules';

/** Watches the drag; returns the function that stops watching. */
export function watchDragHover(): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let armedFor: string | null = null;
  const disarm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    armedFor = null;
  };
  const check = () => {
    const { items, target } = useDrag.getState();
    const hovered = items.length > 0 && target ? target : null;
    if (hovered === armedFor) return;
    disarm();
    if (hovered === null || !useWorkspace.getState().collapsedFolders.includes(hovered)) return;
    armedFor = hovered;
    timer = setTimeout(() => {
      timer = null;
      useWorkspace.getState().setFolderOpen(hovered, true);
    }, DRAG_OPEN_MS);
  };
  const stop = useDrag.subscribe(check);
  check();
  return () => {
    stop();
    disarm();
  };
}

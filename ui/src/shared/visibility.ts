// Whether the page is on screen. A hidden window paints nothing, so the pages stop their clocks
// and stop listening to frequent events while it is hidden.
import { useSyncExternalStore } from 'react';

/** False while the window is hidden (or minimised); true outside a browser. */
export function pageVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

function subscribe(onChange: () => void): () => void {
  if (typeof document === 'undefined') return () => {};
  document.addEventListener('visibilitychange', onChange);
  return () => document.removeEventListener('visibilitychange', onChange);
}

export function usePageVisible(): boolean {
  return useSyncExternalStore(subscribe, pageVisible, () => true);
}

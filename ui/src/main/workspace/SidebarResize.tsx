// The handle at the sidebar's edge: dragging sets its width (240 to 480 px, stored), a double
// click puts it back to 240.
import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { SIDEBAR_MIN_WIDTH, useView } from '../stores/view';

export function SidebarResize() {
  const { t } = useTranslation('workspaces');
  const start = useRef<{ x: number; width: number } | null>(null);
  return (
    <div
      className="mk-sidebar-resize"
      data-testid="sidebar-resize"
      role="separator"
      aria-orientation="vertical"
      title={t('sidebar.resize')}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture(e.pointerId);
        start.current = { x: e.clientX, width: useView.getState().sidebarWidth };
      }}
      onPointerMove={(e) => {
        const from = start.current;
        if (from) useView.getState().setSidebarWidth(from.width + e.clientX - from.x);
      }}
      onPointerUp={(e) => {
        start.current = null;
        if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
      }}
      onPointerCancel={() => {
        start.current = null;
      }}
      onDoubleClick={() => useView.getState().setSidebarWidth(SIDEBAR_MIN_WIDTH)}
    />
  );
}

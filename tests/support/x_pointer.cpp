/*
 * Turns GTK widgets into screen rectangles and makes real pointer clicks through XTEST on GTK's
 * default X display. `click_widget` runs the main loop until the widget is mapped and sized. It
 * then takes its rectangle from `widget_rect` and passes the centre to `x_click`.
 * `shown_popup_menu` scans this process's top-level windows for a mapped menu.
 */
#include "support/x_pointer.hpp"

#include <gtk/gtk.h>

// Last: Xlib's macros must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mk::testing {

std::optional<ScreenRect> widget_rect(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return std::nullopt;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int ox = 0;
  int oy = 0;
  // The origin is in root coordinates; for a widget with its own window the allocation is already
  // relative to that window.
  gdk_window_get_origin(window, &ox, &oy);
  // A widget without a window of its own is placed in its parent's window.
  if (!gtk_widget_get_has_window(widget)) {
    ox += a.x;
    oy += a.y;
  }
  return ScreenRect{ox, oy, a.width, a.height};
}

bool x_click(int x, int y, unsigned button) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* d = GDK_DISPLAY_XDISPLAY(display);
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(d, &event, &error, &major, &minor) == 0) return false;
  // Screen -1 means the pointer's current screen; the pointer moves before the press so the click
  // lands at (x, y).
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  // Waiting for the server makes the press and release processed before this returns.
  XSync(d, False);
  return true;
}

bool click_widget(GtkWidget* widget, unsigned button) {
  // A widget mapped a moment ago can still have a 1x1 allocation, so sizes must exceed 1.
  auto laid_out = [widget] {
    return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) > 1 &&
           gtk_widget_get_allocated_height(widget) > 1;
  };
  // A tick wakes the loop, so the deadline is seen even when nothing else happens.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!laid_out() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  // The tick must be removed, or it would keep waking the loop for the rest of the test.
  g_source_remove(tick);
  if (!laid_out()) return false;
  auto rect = widget_rect(widget);
  return rect && x_click(rect->centre_x(), rect->centre_y(), button);
}

GtkWidget* shown_popup_menu() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    // Each menu sits in a top-level window of its own, so the menu is that window's child; if
    // several are mapped, the last one in the list wins.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = child;
  }
  g_list_free(windows);
  return found;
}

}  // namespace mk::testing

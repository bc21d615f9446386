#include "support/drag_source.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <functional>
#include <utility>

// Last: Xlib's macros would otherwise rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "support/x_windows.hpp"

namespace mk::testing {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs this thread's main loop until `done` holds or `timeout` passes; whether it holds.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // A tick keeps the loop waking up, so the deadline is checked even when nothing happens.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = SteadyClock::now() + timeout;
  bool ok = done();
  while (!ok && SteadyClock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

// A drag was made on a display that a source opened itself (see the header).
bool g_dragged_on_own_display = false;

// Lets GTK take in one pointer step; pacing only, nothing depends on it being long enough.
void settle() {
  const auto until = SteadyClock::now() + 30ms;
  pump_until([&] { return SteadyClock::now() >= until; }, 1s);
}

}  // namespace

DragSource::DragSource() : display_(gdk_display_get_default()) {}

DragSource::DragSource(const std::string& display_name) {
  if (g_dragged_on_own_display) return;
  // GTK set up without opening $DISPLAY itself: a default display left open would end this
  // process when its X server goes away with the test's desktop.
  gtk_parse_args(nullptr, nullptr);
  display_ = gdk_display_open(display_name.c_str());
  own_display_ = display_ != nullptr;
}

DragSource::~DragSource() {
  hide();
  if (own_display_) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    gdk_display_close(display_);
  }
}

void* DragSource::xdisplay() const {
  return display_ != nullptr ? gdk_x11_display_get_xdisplay(display_) : nullptr;
}

bool DragSource::ok() const {
  auto* d = static_cast<Display*>(xdisplay());
  if (d == nullptr) return false;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
}

std::string DragSource::problem() const {
  if (display_ == nullptr) {
    return g_dragged_on_own_display ? "a drag on a display of its own was made in this process"
                                    : "the X display cannot be opened";
  }
  return ok() ? std::string() : "the X display has no XTEST extension";
}

void DragSource::on_begin(GtkWidget*, GdkDragContext* context, void* self) {
  auto* s = static_cast<DragSource*>(self);
  if (s->own_display_) g_dragged_on_own_display = true;
  if (s->context_ != nullptr) g_object_unref(s->context_);
  s->context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
}

void DragSource::on_end(GtkWidget*, GdkDragContext*, void* self) {
  static_cast<DragSource*>(self)->ended_ = true;
}

int DragSource::on_failed(GtkWidget*, GdkDragContext*, int, void* self) {
  auto* s = static_cast<DragSource*>(self);
  s->ended_ = true;
  s->failed_ = true;
  return TRUE;  // no animation back to the source
}

void DragSource::on_get(GtkWidget*, GdkDragContext*, void* data, unsigned, unsigned, void* self) {
  auto* s = static_cast<DragSource*>(self);
  std::vector<gchar*> list;
  for (auto& u : s->uris_) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(static_cast<GtkSelectionData*>(data), list.data());
}

void DragSource::show(std::vector<std::string> uris, RootPoint at, int size) {
  hide();
  uris_ = std::move(uris);
  ended_ = false;
  failed_ = false;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (display_ != nullptr) {
    gtk_window_set_screen(GTK_WINDOW(window_), gdk_display_get_default_screen(display_));
  }
  gtk_window_move(GTK_WINDOW(window_), at.x, at.y);
  gtk_window_set_default_size(GTK_WINDOW(window_), size, size);
  box_ = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window_), box_);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box_, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box_, "drag-begin", G_CALLBACK(on_begin), this);
  g_signal_connect(box_, "drag-data-get", G_CALLBACK(on_get), this);
  g_signal_connect(box_, "drag-end", G_CALLBACK(on_end), this);
  g_signal_connect(box_, "drag-failed", G_CALLBACK(on_failed), this);
  gtk_widget_show_all(window_);
}

void DragSource::hide() {
  if (context_ != nullptr) g_object_unref(std::exchange(context_, nullptr));
  if (window_ != nullptr) gtk_widget_destroy(std::exchange(window_, nullptr));
  box_ = nullptr;
}

std::optional<RootRect> DragSource::wait_shown(std::chrono::seconds timeout) {
  if (window_ == nullptr) return std::nullopt;
  const bool mapped = pump_until(
      [&] {
        GdkWindow* w = gtk_widget_get_window(box_);
        return gtk_widget_get_mapped(window_) != 0 && w != nullptr && gdk_window_is_viewable(w);
      },
      timeout);
  if (!mapped) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(box_), &x, &y);
  return RootRect{x, y, gtk_widget_get_allocated_width(box_),
                  gtk_widget_get_allocated_height(box_)};
}

bool DragSource::accepted() const {
  return context_ != nullptr && gdk_drag_context_get_selected_action(context_) != 0;
}

void DragSource::pointer_to(RootPoint p) {
  auto* d = static_cast<Display*>(xdisplay());
  XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime);
  XFlush(d);
  pointer_ = p;
  settle();
}

void DragSource::glide(RootPoint from, RootPoint to, int steps) {
  for (int i = 1; i <= steps; ++i) {
    pointer_to({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
  }
}

void DragSource::primary_button(bool pressed) {
  auto* d = static_cast<Display*>(xdisplay());
  XTestFakeButtonEvent(d, 1, pressed ? True : False, CurrentTime);
  XFlush(d);
  settle();
}

bool DragSource::hold_over(RootPoint target, bool until_accepted, std::chrono::seconds timeout) {
  const auto shown = wait_shown(timeout);
  if (!shown) return false;
  ended_ = false;
  failed_ = false;
  if (context_ != nullptr) g_object_unref(std::exchange(context_, nullptr));
  start_ = shown->centre();
  const RootPoint past = {start_.x + 30, start_.y};
  pointer_to(start_);
  primary_button(true);
  glide(start_, past, 6);  // past the drag threshold
  glide(past, target, 20);
  glide(target, {target.x + 5, target.y + 5}, 5);
  if (until_accepted) {
    // A target may take the drop only once it has read the offered URIs; it says so in its
    // answer to a later position, so the pointer keeps moving a pixel to and fro.
    const auto deadline = SteadyClock::now() + timeout;
    int step = 0;
    while (!accepted() && context_ != nullptr && SteadyClock::now() < deadline) {
      pointer_to({target.x + 5 + (++step % 2), target.y + 5});
    }
    return accepted();
  }
  return context_ != nullptr;
}

bool DragSource::release(bool outside, std::chrono::seconds timeout) {
  if (outside) glide(pointer_, start_, 20);
  primary_button(false);
  return pump_until([&] { return ended_; }, timeout);
}

bool DragSource::drag(RootPoint target, bool release_outside, bool until_accepted,
                      std::chrono::seconds timeout) {
  // Released whatever happened, so the pointer is never left pressed.
  const bool held = hold_over(target, until_accepted, timeout);
  if (context_ == nullptr) {
    primary_button(false);
    return false;
  }
  return release(release_outside, timeout) && held;
}

std::optional<RootRect> DragSource::top_level_of(pid_t pid) const {
  auto top = largest_top_level(xdisplay(), pid);
  if (!top) return std::nullopt;
  return RootRect{top->x, top->y, top->width, top->height};
}

}  // namespace mk::testing

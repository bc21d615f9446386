// shell/window.hpp: one top-level window holding one web view, known by its label.
//
// Main thread only: every method asserts it. From another thread, reach a window through
// `Application::with_window(label, fn)`, which queues `fn` to the main thread and looks the
// window up there (it may be gone by then).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mk::shell {

namespace detail {
struct WindowImpl;
}

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  // Shows the window (restoring it when minimised) without taking the focus away.
  void show();
  void hide();
  // Shows, restores and raises the window and gives it the focus.
  void focus();
  // Iconifies the window; it stays on the task bar and the window list.
  void minimize();
  void unminimize();
  void toggle_maximize();
  // Starts moving the window with the pointer (the page's drag regions).
  void start_dragging();
  // Asks to close: a CloseRequested event that the handlers may veto, then the window is
  // destroyed (a Destroyed event follows).
  void close();
  // Destroys the window at once, without CloseRequested.
  void destroy();

  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_focused() const;
  bool is_decorated() const;
  bool is_always_on_top() const;

  // Logical pixels; the position of the frame's top-left corner as the window system reports it.
  Point position() const;
  Size size() const;
  int scale_factor() const;
  std::string title() const;

  // Physical pixels: the frame's top-left corner and size once the window is mapped, the requested
  // place and size before; none once destroyed.
  std::optional<Point> outer_position_physical() const;
  std::optional<Size> outer_size_physical() const;
  // The monitor that holds most of the window; none before it is realized or once destroyed.
  std::optional<MonitorInfo> current_monitor() const;

  void set_position(Point position);
  // Moves the frame's top-left corner to `position` in physical pixels.
  void set_position_physical(Point position);
  void set_size(Size size);
  void set_min_size(Size size);
  void set_always_on_top(bool on_top);
  void set_decorations(bool decorated);
  void set_title(std::string_view title);

  // Loads `url` (see `page_url`) in the window's web view.
  void navigate(std::string_view url);
  // The web view's current address.
  std::string url() const;

  // Internal to the shell.
  explicit Window(std::unique_ptr<detail::WindowImpl> impl);
  detail::WindowImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<detail::WindowImpl> impl_;
};

}  // namespace mk::shell

// support/drag_source.hpp: a real drag of "file://" URIs, as a file manager makes it: a small GTK
// window offers a text/uri-list, and the pointer is pressed on it, glided and released through
// the X server's test extension (XTEST). The target may be a window of this process or of another
// program on the same X display.
//
//   testing::DragSource source;                       // GTK's default display (GTK running)
//   testing::DragSource source(desktop->xvfb().display());  // a display of its own
//   source.show({"file:///tmp/a.mp3"});
//   auto window = source.top_level_of(program_pid);   // where the other program's window is
//   source.drag(window->centre());                    // true when the drag ended
//
// The drag runs the GLib main loop of this thread until the drag has ended, so the target's
// request for the data is answered. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkDragContext GdkDragContext;
typedef struct _GtkWidget GtkWidget;

namespace mk::testing {

// A position on the X screen (root window coordinates).
struct RootPoint {
  int x = 0;
  int y = 0;
};

struct RootRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  RootPoint at(int dx, int dy) const { return {x + dx, y + dy}; }
  RootPoint centre() const { return at(width / 2, height / 2); }
};

class DragSource {
 public:
  // On GTK's default display, in a process whose GTK is already set up.
  DragSource();
  // On X display `display_name` (":N"), opened for this source and closed with it; sets up GTK
  // when nothing in this process did yet. Check `ok()`. Once a drag was made on a display of its
  // own, no later source of the process gets one: GTK keeps the drag cursors of the display it
  // last dragged on and would free them on the closed display. So one such source per process
  // (one test case per process, as ctest runs them).
  explicit DragSource(const std::string& display_name);
  ~DragSource();
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Whether the display is open and offers the XTEST extension; else `problem()` says why.
  bool ok() const;
  std::string problem() const;

  // Shows the source window, `size` pixels square with its top-left corner at `at`, offering
  // `uris` (a drag copies them). A source shown before is replaced.
  void show(std::vector<std::string> uris, RootPoint at = {20, 100}, int size = 150);
  // Waits (at most `timeout`) until the window is on the screen; its root rectangle.
  std::optional<RootRect> wait_shown(std::chrono::seconds timeout = std::chrono::seconds(30));

  // Presses on the middle of the source, glides past the drag threshold and on to `target`, and
  // releases there; with `release_outside`, glides back to the source first. With
  // `until_accepted`, the pointer keeps moving over the target until the target has accepted the
  // drag (it may only accept once it has read the URIs) before it is released. True when the
  // drag ended within `timeout`; `accepted()` and `dropped()` then tell how.
  bool drag(RootPoint target, bool release_outside = false, bool until_accepted = false,
            std::chrono::seconds timeout = std::chrono::seconds(60));
  // The two halves of `drag`, for a look at the target while the files are held over it:
  // `hold_over` is true when the drag began (and, with `until_accepted`, was accepted);
  // `release` is true when the drag then ended.
  bool hold_over(RootPoint target, bool until_accepted = false,
                 std::chrono::seconds timeout = std::chrono::seconds(60));
  bool release(bool outside = false, std::chrono::seconds timeout = std::chrono::seconds(60));
  bool ended() const { return ended_; }
  // The target answered the last position with an action (it would take a drop there).
  bool accepted() const;
  // The drag ended in a drop that the target finished successfully.
  bool dropped() const { return ended_ && !failed_; }

  // The largest viewable top-level window of process `pid` (found by its _NET_WM_PID), in root
  // coordinates; none when it has no such window.
  std::optional<RootRect> top_level_of(pid_t pid) const;

  // Moves the pointer, presses or releases the first button, as a real mouse would; each call
  // lets this thread's main loop run briefly so GTK sees the step before the next.
  void pointer_to(RootPoint p);
  void glide(RootPoint from, RootPoint to, int steps);
  void primary_button(bool pressed);

 private:
  static void on_begin(GtkWidget*, GdkDragContext* context, void* self);
  static void on_end(GtkWidget*, GdkDragContext*, void* self);
  static int on_failed(GtkWidget*, GdkDragContext*, int result, void* self);
  static void on_get(GtkWidget*, GdkDragContext*, void* data, unsigned, unsigned, void* self);
  void hide();
  void* xdisplay() const;  // Display*; Xlib stays out of this header

  GdkDisplay* display_ = nullptr;
  bool own_display_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GdkDragContext* context_ = nullptr;  // the running or last drag, referenced
  std::vector<std::string> uris_;
  RootPoint start_;    // where the last drag began
  RootPoint pointer_;  // where the pointer was last moved
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace mk::testing

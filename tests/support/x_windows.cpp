/*
 * Finds a process's main window on an X display as the largest viewable direct child of the root
 * window whose _NET_WM_PID equals the pid. Each child's PID property and attributes are read in
 * turn. The best one's origin is then translated into root coordinates.
 */
#include "support/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mk::testing {

std::optional<TopLevel> largest_top_level(void* display, pid_t pid) {
  auto* d = static_cast<Display*>(display);
  if (d == nullptr) return std::nullopt;
  // With only_if_exists set, no atom means no client ever set _NET_WM_PID, so no window can match.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Window root = DefaultRootWindow(d);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are listed; `root` is overwritten with the same root window.
  if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<TopLevel> best;
  long best_area = 0;
  for (unsigned i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads one 32-bit CARDINAL; Xlib returns 32-bit items as unsigned long, hence the cast.
    // Windows without the property fail the `items == 1` check.
    const bool has_pid = XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL,
                                            &type, &format, &items, &after, &data) == Success &&
                         data != nullptr && items == 1 &&
                         static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    // The property buffer is freed whether or not it matched.
    if (data != nullptr) XFree(data);
    XWindowAttributes attributes{};
    if (!has_pid || XGetWindowAttributes(d, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    const long area = static_cast<long>(attributes.width) * attributes.height;
    // The strict comparison keeps the first of equal-sized windows, and since `best_area` starts
    // at 0 a zero-area window is never chosen.
    if (area <= best_area) continue;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translating the window's (0, 0) gives its inner origin in root coordinates.
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    best = TopLevel{children[i], x, y, attributes.width, attributes.height};
    best_area = area;
  }
  if (children != nullptr) XFree(children);
  return best;
}

}  // namespace mk::testing

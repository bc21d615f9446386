// support/x_windows.hpp: a program's main window on the test's X display, found the way a window
// manager would: the largest viewable top-level window whose _NET_WM_PID is the program's.
// Xlib stays out of this header.
#pragma once

#include <sys/types.h>

#include <optional>

namespace mk::testing {

struct TopLevel {
  unsigned long window = 0;  // Window
  int x = 0;                 // root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
};

// `display` is a Display*; none when process `pid` has no viewable top-level window.
std::optional<TopLevel> largest_top_level(void* display, pid_t pid);

}  // namespace mk::testing

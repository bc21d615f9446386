// support/x_monitors.hpp: a RANDR monitor of our own on the test's X display.
//
// Xvfb has one output, so the window system and GTK see one monitor, which by default covers the
// whole screen. `RandrMonitor::define` narrows it to a part of the screen, so the rest of the
// desktop lies on no monitor, as after a monitor was unplugged:
//
//   auto desktop = testing::PrivateDesktop::start("3200x1080x24");
//   auto monitor = testing::RandrMonitor::define({0, 0, 1920, 1080});   // before GTK starts
//
// The server drops a monitor when the connection that defined it closes, so the object keeps its
// own connection open for its whole life. Not thread-safe.
#pragma once

#include <memory>

#include "core/error.hpp"

typedef struct _XDisplay Display;

namespace mk::testing {

struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class RandrMonitor {
 public:
  // The only monitor, on the screen's output, made primary. Uses DISPLAY.
  static Result<std::unique_ptr<RandrMonitor>> define(MonitorRect rect);
  ~RandrMonitor();
  RandrMonitor(const RandrMonitor&) = delete;
  RandrMonitor& operator=(const RandrMonitor&) = delete;

 private:
  RandrMonitor() = default;
  Display* display_ = nullptr;
};

}  // namespace mk::testing

/*
 * Defines one RANDR monitor covering a chosen rectangle on the X server's first output and keeps
 * it alive. `define` opens its own Xlib connection, makes that output primary and sets the monitor
 * on it. It then reads the monitor list back to confirm the server holds exactly that one monitor.
 * The connection stays open until the object is destroyed.
 */
#include "support/x_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fmt/format.h>

namespace mk::testing {

Result<std::unique_ptr<RandrMonitor>> RandrMonitor::define(MonitorRect rect) {
  // The object owns the display from here on, so each early return below closes the connection
  // through the destructor.
  auto m = std::unique_ptr<RandrMonitor>(new RandrMonitor());
  m->display_ = XOpenDisplay(nullptr);
  if (!m->display_) return AppError::internal("cannot open the X display");
  Window root = DefaultRootWindow(m->display_);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(m->display_, root);
  if (!resources || resources->noutput < 1) {
    if (resources) XRRFreeScreenResources(resources);
    return AppError::internal("the X display has no RANDR output");
  }
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  XRRSetOutputPrimary(m->display_, root, output);

  XRRMonitorInfo* info = XRRAllocateMonitor(m->display_, 1);
  info->name = XInternAtom(m->display_, "mk-test", False);
  info->primary = True;
  info->x = rect.x;
  info->y = rect.y;
  info->width = rect.width;
  info->height = rect.height;
  // Physical size in millimetres at 96 dpi (25.4 mm per inch over 96 px, so 254/960); 1920 px
  // gives 1920 * 254 / 960 = 508 mm, with integer division.
  info->mwidth = rect.width * 254 / 960;  // 96 dpi
  info->mheight = rect.height * 254 / 960;
  info->outputs[0] = output;
  XRRSetMonitor(m->display_, root, info);
  XRRFreeMonitors(info);
  XSync(m->display_, False);

  int count = 0;
  XRRMonitorInfo* listed = XRRGetMonitors(m->display_, root, True, &count);
  // Checks that the server kept exactly one active monitor at the requested place and size.
  const bool ok = listed && count == 1 && listed[0].x == rect.x && listed[0].y == rect.y &&
                  listed[0].width == rect.width && listed[0].height == rect.height;
  if (listed) XRRFreeMonitors(listed);
  if (!ok) return AppError::internal(fmt::format("the X server kept {} monitors", count));
  return m;
}

RandrMonitor::~RandrMonitor() {
  if (display_) XCloseDisplay(display_);
}

}  // namespace mk::testing

/*
 * Sends fake pointer motion and primary-button events to GTK's X display through the XTEST
 * extension, flushing after each.
 */
#include "x_input.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mk::testing::xinput {

bool available() {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(gdk_x11_get_default_xdisplay(), &event, &error, &major, &minor);
}

void move_to(int x, int y) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  // Screen -1 means the pointer's current screen.
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
}

void primary_button(bool pressed) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  XTestFakeButtonEvent(dpy, 1, pressed ? True : False, CurrentTime);
  XFlush(dpy);
}

}  // namespace mk::testing::xinput

// support/x_pointer.hpp: a real click, as a user makes it: the pointer moved to a place of the
// screen and a button pressed and released there through the X server's test extension (XTEST),
// on GTK's default display; and the pop-up menu such a click (or a program) opened. Xlib stays
// out of this header.
//
//   ASSERT_TRUE(testing::click_widget(item));        // once it is on the screen and laid out
//   auto rect = testing::widget_rect(icon);          // where GTK put a widget on the screen
//   ASSERT_TRUE(testing::x_click(rect->centre_x(), rect->centre_y(), 3));
//
// Main thread only, with GTK set up on an X display.
#pragma once

#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace mk::testing {

struct ScreenRect {
  int x = 0;  // root window coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// The place of a realized widget on the screen; none before it has a window.
std::optional<ScreenRect> widget_rect(GtkWidget* widget);

// Moves the pointer to (x, y) and clicks `button` (1 left, 2 middle, 3 right); the events have
// reached the server when it returns. False when the display is not X or has no XTEST.
bool x_click(int x, int y, unsigned button = 1);

// Runs the main loop until `widget` is shown and laid out (a widget mapped a moment ago may still
// have no size), for at most 30 s, then clicks its centre. False when it never was, or x_click
// failed.
bool click_widget(GtkWidget* widget, unsigned button = 1);

// The GtkMenu of this process that is on the screen now, if any.
GtkWidget* shown_popup_menu();

}  // namespace mk::testing

// x_input.hpp: pointer input through the X test extension, for drags in tests. Kept apart from
// the tests because Xlib's macros (None, Bool, Status, Window) clash with C++ names.
#pragma once

namespace mk::testing::xinput {

// True when the display GTK uses offers the XTEST extension.
bool available();
// Moves the pointer to a root position, as a real mouse would.
void move_to(int x, int y);
// Presses or releases the first button.
void primary_button(bool pressed);

}  // namespace mk::testing::xinput

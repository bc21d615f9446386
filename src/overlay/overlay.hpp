// overlay/overlay.hpp: the floating recording overlay and its pop-up menu window.
//
// For now the three routines the window events need; the layout (orientation, countdown size,
// the place on the screen), the menu window and the overlay's commands come with the overlay
// itself. None reports an error: a failure of the shell is logged or dropped. Main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace mk::shell {
class Application;
}

namespace mk::overlay {

// Creates the window "overlay" (the page "overlay.html") when it does not exist, and shows it.
// A creation failure is logged as "Overlay window creation failed (non-fatal): {}".
void show_overlay(shell::Application& app);

// Closes the window "overlay-menu" when it exists, then hides the window "overlay".
void hide_overlay(shell::Application& app);

// Shows the window "main" from the tray when it exists, then hides the overlay. Errors are
// dropped.
void reveal_main(shell::Application& app);

// The menu window lost the focus: forgets which menu is open and, when one was, remembers its
// kind with the current monotonic time; then closes the window "overlay-menu" when it exists.
void menu_blur_close(shell::Application& app);

// The kind of the menu window that is open now; set by the menu window's opener. Any thread.
void set_menu_kind(std::optional<std::string> kind);
std::optional<std::string> menu_kind();

// The menu last closed because it lost the focus, and when. Any thread.
struct MenuBlurClosed {
  std::string kind;
  std::chrono::steady_clock::time_point at;
};
std::optional<MenuBlurClosed> menu_blur_closed();

}  // namespace mk::overlay

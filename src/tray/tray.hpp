// tray/tray.hpp: the tray icon, and hiding windows into it and showing them from it.
//
// For now the hide and show routines; the icon with its menu comes with the tray itself, and
// until then `init` reports that there is none (the program runs without a tray).
// Main thread only.
#pragma once

#include "core/error.hpp"

namespace mk::shell {
class Application;
class Window;
}  // namespace mk::shell

namespace mk::tray {

// Creates the tray icon with its menu and handlers. An error's text says why there is none.
Status init(shell::Application& app);

// Hides `window` and emits "window://hidden-to-tray" (payload null) to every page.
void hide_to_tray(shell::Application& app, shell::Window& window);

// Shows `window`, restores it when minimised, gives it the focus and emits "tray://shown"
// (payload null) to every page.
void show_from_tray(shell::Application& app, shell::Window& window);

}  // namespace mk::tray

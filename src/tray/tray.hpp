// tray/tray.hpp: the tray icon, and hiding windows into it and showing them from it.
//
// For now the hide and show routines; the icon with its menu comes with the tray itself, and
// until then `init` reports that there is none (the program runs without a tray). Without a tray
// icon nothing can be hidden into it: `hide_to_tray` minimizes instead, so that the window can
// always be found again.
// Main thread only, except `is_present` and `set_present`.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace mk::shell {
class Application;
class Window;
}  // namespace mk::shell

namespace mk::tray {

// Creates the tray icon with its menu and handlers. An error's text says why there is none.
Status init(shell::Application& app);

// Whether a tray icon is on the desktop now. The tray sets it once its icon is up and clears it
// when the icon goes (no status-notifier watcher any more); false until then. Any thread.
bool is_present();
void set_present(bool present);

enum class HideResult : std::uint8_t {
  Invalid = 0,
  Hidden,     // withdrawn into the tray
  Minimized,  // no tray icon: minimized instead
};

// With a tray icon: hides `window` and emits "window://hidden-to-tray" (payload null) to every
// page. Without one: minimizes it, logs that, and emits nothing.
HideResult hide_to_tray(shell::Application& app, shell::Window& window);

// Rebuilds the tray's menu, tooltip and icon from the application state. Main thread.
void update(shell::Application& app);

// Shows `window`, restores it when minimised, gives it the focus and emits "tray://shown"
// (payload null) to every page.
void show_from_tray(shell::Application& app, shell::Window& window);

}  // namespace mk::tray

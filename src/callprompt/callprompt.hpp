// callprompt/callprompt.hpp: the call prompt window ("call-prompt", the page "callprompt.html").
//
// A small borderless, transparent, always-on-top window in the top right corner of the primary
// monitor that never takes the focus. The call detector decides what it shows and when; this
// module creates, places, resizes, shows and hides it. Hiding never destroys it.
#pragma once

#include <atomic>
#include <optional>

#include "shell/types.hpp"

namespace mk::shell {
class Application;
}

namespace mk::callprompt {

// Whether the prompt's menu is open, that is, whether the window has its tall size.
extern std::atomic<bool> MENU_OPEN;

inline constexpr shell::Size kShortSize{376, 80};
inline constexpr shell::Size kTallSize{376, 208};

// The window's top-left corner in logical pixels: 16 from the right edge of the primary monitor
// (its physical width over its scale, the monitor's own offset not added; at least 0; 100 when
// unknown), 16 from the top, or 156 for a Zoom call, whose own toolbar sits there.
shell::Point place(const std::optional<shell::MonitorInfo>& primary, bool zoom_active);

// Creates the window, or re-places an existing one at its short size; shows it unless it is
// visible. A refusal of the shell is logged: "callprompt: window creation failed (non-fatal): {}".
// Main thread.
void show(shell::Application& app);
// Hides the window if it exists. Any thread: the shell carries it to the main thread.
void hide(shell::Application& app);
// Switches the existing window between its short and tall size; nothing when it does not exist.
// Two calls with the same value resize once. Any thread.
void set_menu_open(shell::Application& app, bool open);

}  // namespace mk::callprompt

// tray/tray.hpp: the tray icon with its menu, and hiding windows into it and showing them from it.
//
// The tray keeps no state of its own: every refresh reads the application state through the
// `Source` that the setup step hands to `init`, and rebuilds menu, image and tooltip whole. The
// icon is a StatusNotifierItem of our own, or the X system tray's (tray/tray_icon.hpp); a plain
// click on it is `handle_tray_icon_event`. While the desktop shows no icon, `hide_to_tray`
// minimizes instead, so a window can always be found again.
//
// Threads: `update`, `is_present` and `set_present` from any thread; the rest on the main thread.
// The handlers' decisions (`dispatch_menu_event`, `dispatch_icon_event`, `decide_quit`) take the
// state and the actions as values, so they run without a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "rt/busy.hpp"
#include "tray/menu.hpp"

namespace mk::shell {
class Application;
class Window;
}  // namespace mk::shell

namespace mk::tray {

// An update install as the quit guard sees it.
struct UpdateInstall {
  bool installing = false;
  std::uint64_t started_at = 0;  // unix seconds
};

// What the tray reads of the application state. Every hook may be called from any thread.
struct Source {
  // The menu's inputs: flag, status, a copy of the locale, and the cooldown minutes.
  std::function<menu::Inputs()> read;
  std::function<UpdateInstall()> update_install;
  std::function<std::vector<busy::BusySnapshot>()> busy_snapshot;  // drops expired entries
  // The wall clock in unix seconds; none when it reads before 1970.
  std::function<std::optional<std::uint64_t>()> unix_now;
};

// What the handlers do; `actions_for` makes the real ones over the application.
struct Actions {
  std::function<void()> show_main;
  std::function<void(std::string event, nlohmann::json payload)> emit;
  std::function<void(int code)> exit;
};

// A mouse event on the icon.
struct IconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// An install younger than this holds the quit.
inline constexpr std::uint64_t kQuitGuardSecs = 300;

// Registers `source` with the application and shows the icon "main" with the start-up look (the
// Russian texts for a user who is not signed in, the idle image); the first `update` corrects it.
// The icon waits for a notification area that comes later; an error (no session bus and no X
// display) says why there can be none.
Status init(shell::Application& app, Source source);

// Whether a tray icon is on the desktop now: set while a watcher or a system tray holds it.
// Any thread.
bool is_present();
void set_present(bool present);

// Rebuilds menu, image and tooltip from the state: reads it on the calling thread and applies it
// on the main thread. Does nothing when there is no icon. Any thread.
void update(shell::Application& app);

// The menu callback: "toggle-record", "subscribe", "show", "quit"; other ids do nothing.
void handle_menu_event(shell::Application& app, std::string_view id);
// The icon callback: a released left click shows the main window and, when signed in, asks the
// page for the record panel; everything else is ignored.
void handle_tray_icon_event(shell::Application& app, const IconEvent& event);

// `show_from_tray` on the window "main" when it exists.
void show_main(shell::Application& app);

// The tray menu's quit: held by a young update install ("update://quit-blocked"), by a recording
// or an upload ("app://quit-needs-confirm" with "recording" or "uploading"); else exits with 0.
void request_quit(shell::Application& app);

enum class HideResult : std::uint8_t {
  Invalid = 0,
  Hidden,     // withdrawn into the tray
  Minimized,  // no tray icon: minimized instead
};

// With a tray icon: hides `window` and emits "window://hidden-to-tray" (payload null) to every
// page. Without one: minimizes it, logs that, and emits nothing.
HideResult hide_to_tray(shell::Application& app, shell::Window& window);

// Shows `window`, restores it when minimised, gives it the focus and emits "tray://shown"
// (payload null) to every page.
void show_from_tray(shell::Application& app, shell::Window& window);

// The decisions behind the callbacks.
Actions actions_for(shell::Application& app);
void dispatch_menu_event(const Source& source, const Actions& actions, std::string_view id);
void dispatch_icon_event(const Source& source, const Actions& actions, const IconEvent& event);
void decide_quit(const Source& source, const Actions& actions);

// "recording" while recording or paused, else "uploading" when a recording is being finished or
// an order, draft upload or file import runs; else none.
std::optional<std::string_view> quit_hold_reason(std::uint8_t recording_status,
                                                 const std::vector<busy::BusySnapshot>& busy);

}  // namespace mk::tray

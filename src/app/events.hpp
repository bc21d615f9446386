// app/events.hpp: the handlers of the shell's window events and run events, and the exit request
// from outside.
//
// Window events: closing "main" hides it into the tray instead, or, when there is no tray icon
// to hide it into, asks to quit through the tray's quit path (`request_quit`); when "main" is
// resized, closed or gains or loses the focus, the recording overlay is shown while a recording
// runs or is paused and hidden otherwise; "overlay-menu" closes when it loses the focus, before
// the handler returns. Every other window is ignored.
//
// Run events: an exit request is vetoed, with "update://quit-blocked" to the pages, while an
// update install is marked and began 299 s ago or less (or the wall clock reads before 1970);
// from 300 s it goes on. At exit a recording that is still running is saved as a draft.
//
// SIGTERM, SIGINT and the end of the desktop session are exit requests like the tray's quit: they
// go through the same update guard and the same save at exit.
//
// Page events: "audio-level" reaches each listening window at most once per frame of its level
// bars (`kLevelFrame`) and not at all while the window is hidden; of what comes within a frame the
// page gets the loudest level of each side, so a short sound still shows (and ends the overlay's
// silence) although the recorder sends twice as often.
//
// Main thread. Events that arrive before the AppState is registered leave the overlay alone and
// never veto an exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <map>
#include <string>

#include "rt/busy.hpp"
#include "shell/event_pacer.hpp"
#include "shell/types.hpp"

namespace mk {
class AppState;
}
namespace mk::rt {
class Clock;
}

namespace mk::rt {
class Executor;
}

namespace mk::auth {
class TokenStore;
}

namespace mk::app {

// True while an exit request must wait for an update install (see the file comment).
bool update_blocks_exit(const AppState& state, const rt::Clock& clock);

// What the window-event handler does for one event.
struct WindowReaction {
  enum class Overlay : std::uint8_t { Leave = 0, Show, Hide };

  bool veto_close = false;  // keep the window
  bool hide_main = false;   // hide "main" into the tray
  bool quit = false;        // no tray to hide into: the tray's quit path instead
  Overlay overlay = Overlay::Leave;
  bool close_menu_on_blur = false;

  friend bool operator==(const WindowReaction&, const WindowReaction&) = default;
};

// The reaction to `event` of the window `label`, given the recording status (0 idle,
// 1 recording, 2 paused; nothing before the AppState exists) and whether a tray icon exists.
WindowReaction react_to_window_event(std::string_view label, const shell::WindowEvent& event,
                                     std::optional<std::uint8_t> recording_status,
                                     bool tray_present);

// The tray's quit path, also taken when "main" is closed with no tray icon: while an update
// install blocks quitting, emits "update://quit-blocked" and stops; with a reason to hold
// (`tray::quit_hold_reason`), logs "quit: held for confirmation ({})", shows "main" and emits
// "app://quit-needs-confirm" with the reason (the page confirms with `app_quit_confirmed`);
// otherwise asks the shell to exit with code 0 (the run-event handler's update guard and save at
// exit follow). Before the AppState exists it asks to exit at once.
void request_quit(shell::Application& app, const rt::Clock& clock);

// `executor`'s clock is the quit path's wall clock.
shell::WindowEventHandler window_event_handler(rt::Executor& executor);
// `executor` carries the save at exit, and its clock is the update guard's wall clock.
shell::RunEventHandler run_event_handler(rt::Executor& executor);
// Turns a signal or the end of the session into an exit request.
shell::ExitRequestHandler exit_request_handler();

// How often the pages draw their level bars.
inline constexpr std::chrono::milliseconds kLevelFrame{100};

// The paced event streams (see the file comment), for `shell::ApplicationOptions::event_pacing`.
std::map<std::string, shell::EventPacing, std::less<>> event_pacing();

// The longest the exit waits for the token file: a key lookup and a key store on the Secret
// Service (3 s each), then the file.
inline constexpr std::chrono::milliseconds kTokenWriteAtExit{7000};

// Waits up to `bound` for the token file writes queued before the call (a sign-in just before
// quitting), since the process ends without running destructors. False after the warning
// "Token file not written before exit" when the bound ran out.
bool finish_token_write_at_exit(auth::TokenStore& store,
                                std::chrono::milliseconds bound = kTokenWriteAtExit);

}  // namespace mk::app

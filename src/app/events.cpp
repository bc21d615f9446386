/*
 * Implements the shell's event handlers. Window events go through the pure
 * `react_to_window_event`, which returns a `WindowReaction`, and `window_event_handler` then
 * applies it on the main thread. The AppState is fetched anew on each event: without it the
 * overlay is left alone, `request_quit` exits at once, and no exit is vetoed. The update guard is
 * shared by the tray's quit path and the run-event handler, and each uses the executor's clock. At
 * Exit the recording is finalized first, then the pending token write gets a bounded wait.
 */
#include "app/events.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/events.hpp"
#include "auth/token_store.hpp"
#include "commands/recording.hpp"
#include "core/logging.hpp"
#include "overlay/overlay.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

namespace mk::app {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder";
constexpr std::string_view kTrayLog = "mirekoda_recorder::tray";

// An install younger than this holds every exit request.
constexpr std::uint64_t kUpdateQuitGuardSecs = 300;

// nullopt gives Leave; status 1 or 2 gives Show; every other value, 0 included, gives Hide.
WindowReaction::Overlay overlay_for(std::optional<std::uint8_t> recording_status) {
  if (!recording_status) return WindowReaction::Overlay::Leave;
  return *recording_status == 1 || *recording_status == 2 ? WindowReaction::Overlay::Show
                                                          : WindowReaction::Overlay::Hide;
}

std::optional<std::uint8_t> recording_status(const shell::Application& app) {
  auto state = app.state<AppState>();
  if (!state) return std::nullopt;
  return state->recording_status.load();
}

}  // namespace

std::map<std::string, shell::EventPacing, std::less<>> event_pacing() {
  std::map<std::string, shell::EventPacing, std::less<>> out;
  out.emplace(
      std::string(audio::recorder::AudioLevelPayload::kEvent),
      shell::EventPacing{
          .interval = kLevelFrame,
          .merge = [](nlohmann::ordered_json& waiting, const nlohmann::ordered_json& next) {
            // Each side keeps the louder numeric level. With waiting mic 0.2, a next 0.5 replaces
            // it, while a next 0.1 leaves 0.2. A non-numeric or missing side in `next` is skipped,
            // and other keys of `next` are not copied.
            for (const char* side : {"mic", "system"}) {
              const auto a = waiting.find(side);
              const auto b = next.find(side);
              if (b == next.end() || !b->is_number()) continue;
              if (a == waiting.end() || !a->is_number() || b->get<double>() > a->get<double>()) {
                waiting[side] = *b;
              }
            }
          }});
  return out;
}

bool update_blocks_exit(const AppState& state, const rt::Clock& clock) {
  if (!state.update_installing.load()) return false;
  std::optional<std::uint64_t> now = rt::unix_seconds(clock);
  // With no usable wall clock, the exit stays blocked.
  if (!now) return true;
  std::uint64_t started = state.update_install_started_at.load();
  // This clamps to 0 when the start lies in the future, which keeps the block. Started at 1000:
  // now 1299 gives 299 and blocks; 1300 gives 300 and lets the exit go on.
  std::uint64_t elapsed = *now > started ? *now - started : 0;
  return elapsed < kUpdateQuitGuardSecs;
}

WindowReaction react_to_window_event(std::string_view label, const shell::WindowEvent& event,
                                     std::optional<std::uint8_t> recording_status,
                                     bool tray_present) {
  WindowReaction r;
  if (label == "main") {
    switch (event.kind) {
      case shell::WindowEventKind::CloseRequested:
        // The close is vetoed even when quitting, so the quit runs through `request_quit` and can
        // still be held for confirmation.
        r.veto_close = true;
        // Hidden with no tray icon, the window could not be found again and nothing would offer
        // a quit: closing it quits instead.
        r.hide_main = tray_present;
        r.quit = !tray_present;
        r.overlay = overlay_for(recording_status);
        break;
      case shell::WindowEventKind::Resized:
      case shell::WindowEventKind::Focused:
        r.overlay = overlay_for(recording_status);
        break;
      default:
        break;
    }
  } else if (label == "overlay-menu") {
    // Only a focus loss counts; gaining the focus leaves the menu open.
    r.close_menu_on_blur = event.kind == shell::WindowEventKind::Focused && !event.focused;
  }
  return r;
}

void request_quit(shell::Application& app, const rt::Clock& clock) {
  MK_ASSERT_MAIN_THREAD();
  auto state = app.state<AppState>();
  if (!state) {
    app.exit(0);
    return;
  }
  if (update_blocks_exit(*state, clock)) {
    app.emit("update://quit-blocked", nullptr);
    return;
  }
  // A hold reason comes from the recording status or a busy task; with none, the app exits with
  // code 0.
  std::vector<busy::BusySnapshot> busy = state->busy_registry->snapshot();
  std::optional<std::string_view> reason =
      tray::quit_hold_reason(state->recording_status.load(), busy);
  if (!reason) {
    app.exit(0);
    return;
  }
  MK_LOG_INFO(kTrayLog, "quit: held for confirmation ({})", *reason);
  // "main" is shown first, so the page that hears the confirmation request is visible.
  if (shell::Window* main = app.window("main")) tray::show_from_tray(app, *main);
  app.emit("app://quit-needs-confirm", std::string(*reason));
}

shell::WindowEventHandler window_event_handler(rt::Executor& executor) {
  return [&executor](shell::Application& app, shell::Window& window, shell::WindowEvent& event) {
    MK_ASSERT_MAIN_THREAD();
    WindowReaction r =
        react_to_window_event(window.label(), event, recording_status(app), tray::is_present());
    if (r.veto_close) event.prevent_close();
    if (r.hide_main) {
      if (shell::Window* main = app.window("main")) tray::hide_to_tray(app, *main);
    }
    if (r.overlay == WindowReaction::Overlay::Show) overlay::show_overlay(app);
    if (r.overlay == WindowReaction::Overlay::Hide) overlay::hide_overlay(app);
    if (r.quit) {
      MK_LOG_INFO(kLog, "main window closed with no tray icon: quitting through the tray's quit");
      request_quit(app, executor.clock());
    }
    if (r.close_menu_on_blur) {
      // Already on the main thread: the menu closes before the handler returns. Closing a window
      // inside its own focus signal is safe: the shell frees it only after the signal returns.
      overlay::menu_blur_close(app);
    }
  };
}

shell::RunEventHandler run_event_handler(rt::Executor& executor) {
  return [&executor](shell::Application& app, shell::RunEvent& event) {
    MK_ASSERT_MAIN_THREAD();
    // Only the update guard vetoes here; confirmation for a running recording belongs to
    // `request_quit`.
    if (event.kind == shell::RunEventKind::ExitRequested) {
      auto state = app.state<AppState>();
      if (state && update_blocks_exit(*state, executor.clock())) {
        app.emit("update://quit-blocked", nullptr);
        event.prevent_exit();
      }
    } else if (event.kind == shell::RunEventKind::Exit) {
      commands::recording::finalize_recording_on_exit(app, executor);
      if (auto state = app.state<AppState>(); state && state->token_store) {
        (void)finish_token_write_at_exit(*state->token_store);
      }
    }
  };
}

bool finish_token_write_at_exit(auth::TokenStore& store, std::chrono::milliseconds bound) {
  if (store.flush(bound)) return true;
  MK_LOG_WARN(kLog, "Token file not written before exit");
  return false;
}

shell::ExitRequestHandler exit_request_handler() {
  // Every cause, signal or session end, becomes the same exit with code 0.
  return [](shell::Application& app, shell::ExitCause) { app.exit(0); };
}

}  // namespace mk::app

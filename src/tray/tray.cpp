/*
 * Wires the application to one process-wide tray icon and turns its clicks into application
 * actions. `init` stores the `Source` in the application state and creates the icon once; `update`
 * later fetches that `Source` through `app.state<Source>()` and posts a rebuilt menu, image and
 * tooltip to the main thread. The menu, icon and quit entry points fetch the same `Source`, fall
 * back to an empty one when none is registered, and pass it with `actions_for`'s real actions into
 * the dispatch functions, which hold every decision. Presence lives in an atomic flag that the
 * icon's presence callback sets and `hide_to_tray` reads.
 */
#include "tray/tray.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "core/logging.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "tray/icons.hpp"
#include "tray/tray_icon.hpp"

namespace mk::tray {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::tray";

// Written by the icon's `on_presence` through `set_present` and read by `hide_to_tray`; atomic
// because `is_present` and `set_present` may run on any thread.
std::atomic<bool> g_present{false};
// Set once the icon exists; it is never removed, so `update` may test it from any thread.
std::atomic<bool> g_has_icon{false};
// Never destroyed: the icon lives until the process ends, and its teardown must not run from a
// static destructor after the main loop and the bus are gone. Main thread.
TrayIcon* g_icon = nullptr;

// Statuses 1 and 2 count as an ongoing recording for both toggle-record and the quit guard; every
// other value, 0 included, is inactive.
bool active(std::uint8_t status) { return status == 1 || status == 2; }

// A `Source` without a `read` hook, such as the empty fallback the handlers build, yields
// default-constructed `Inputs`.
menu::Inputs read(const Source& source) { return source.read ? source.read() : menu::Inputs{}; }

}  // namespace

Status init(shell::Application& app, Source source) {
  MK_ASSERT_MAIN_THREAD();
  // Runs before the early return, so a repeated `init` still registers its `Source` while the
  // existing icon is kept.
  app.manage(std::make_shared<Source>(std::move(source)));
  if (g_icon != nullptr) return {};
  // Only the locale is set; every other input keeps its default until the first `update` replaces
  // the whole look.
  const menu::Inputs start_up{.locale = "ru"};
  // A click on the icon is a released left click.
  const IconEvent click{};
  // On failure `MK_TRY` returns the error and `g_icon` stays null, so a later `init` tries again.
  // The handlers capture `app` by reference, so the Application must live as long as the icon.
  MK_TRY(std::unique_ptr<TrayIcon> icon,
         TrayIcon::create(
             app.info().identifier, Icon::Idle, menu::build(start_up), menu::tooltip(start_up),
             TrayIcon::Handlers{
                 .on_menu = [&app](const std::string& id) { handle_menu_event(app, id); },
                 .on_activate = [&app, click] { handle_tray_icon_event(app, click); },
                 .on_presence =
                     [](bool present) {
                       set_present(present);
                       MK_LOG_INFO(kLog, "tray: the icon is {} the desktop",
                                   present ? "on" : "off");
                     },
             }));
  // Sets the flag from the icon directly, because `on_presence` fires only on a change and stays
  // silent when nothing is present at start.
  set_present(icon->present());
  g_icon = icon.release();
  // Stored after `g_icon` is set; other threads test only this flag and touch `g_icon` solely
  // inside the task posted to the main thread.
  g_has_icon.store(true);
  return {};
}

bool is_present() { return g_present.load(); }
void set_present(bool present) { g_present.store(present); }

void update(shell::Application& app) {
  if (!g_has_icon.load()) return;
  std::shared_ptr<Source> source = app.state<Source>();
  if (!source) return;
  // The state is read and the menu, image and tooltip are built here on the calling thread; the
  // lambda captures them by value, so the main thread applies this snapshot even if the state
  // changes meanwhile.
  menu::Inputs in = read(*source);
  shell::run_on_main([menu = menu::build(in), icon = icon_for_status(in.recording_status),
                      tip = menu::tooltip(in)] {
    if (g_icon == nullptr) return;
    g_icon->set_menu(menu);
    g_icon->set_icon(icon);
    g_icon->set_tooltip(tip);
  });
}

Actions actions_for(shell::Application& app) {
  return Actions{
      .show_main = [&app] { show_main(app); },
      .emit = [&app](std::string event,
                     nlohmann::json payload) { app.emit(std::move(event), payload); },
      .exit = [&app](int code) { app.exit(code); },
  };
}

void dispatch_menu_event(const Source& source, const Actions& actions, std::string_view id) {
  if (id == "toggle-record") {
    // Toggling with status 1 or 2 shows the window and asks to stop; any other status starts an
    // instant recording without showing the window.
    if (active(read(source).recording_status)) {
      actions.show_main();
      actions.emit("tray://stop-recording", nullptr);
    } else {
      actions.emit("tray://instant-record", nullptr);
    }
  } else if (id == "subscribe") {
    actions.show_main();
    actions.emit("open-billing-subscription", nullptr);
  } else if (id == "show") {
    actions.show_main();
  } else if (id == "quit") {
    decide_quit(source, actions);
  }
}

void dispatch_icon_event(const Source& source, const Actions& actions, const IconEvent& event) {
  // Only a released left click counts; a double click, a right click or a pressed button returns
  // at once.
  if (event.kind != IconEvent::Kind::Click || event.button != IconEvent::Button::Left ||
      event.state != IconEvent::ButtonState::Up) {
    return;
  }
  actions.show_main();
  if (read(source).authenticated) actions.emit("tray://open-record-panel", nullptr);
}

std::optional<std::string_view> quit_hold_reason(std::uint8_t recording_status,
                                                 const std::vector<busy::BusySnapshot>& busy) {
  // A recording outranks any busy entry. Otherwise the first busy entry of one of the four listed
  // kinds gives "uploading"; other kinds are skipped, and an empty list gives none.
  if (active(recording_status)) return "recording";
  for (const auto& entry : busy) {
    switch (entry.kind) {
      case busy::BusyKind::RecordingFinalize:
      case busy::BusyKind::OrderSubmit:
      case busy::BusyKind::DraftUpload:
      case busy::BusyKind::FileImport:
        return "uploading";
      default:
        break;
    }
  }
  return std::nullopt;
}

void decide_quit(const Source& source, const Actions& actions) {
  UpdateInstall install = source.update_install ? source.update_install() : UpdateInstall{};
  if (install.installing) {
    std::optional<std::uint64_t> now = source.unix_now ? source.unix_now() : std::nullopt;
    // With the install started at 1000 and a clock of 1200, elapsed is 200 and below the
    // 300-second guard, so the quit is blocked; at 1400 it is 400 and the check passes. A clock at
    // or before the start gives 0 and blocks, as does a missing clock.
    std::uint64_t elapsed = now && *now > install.started_at ? *now - install.started_at : 0;
    if (!now || elapsed < kQuitGuardSecs) {
      actions.emit("update://quit-blocked", nullptr);
      return;
    }
  }
  // Taken in every case: it also drops the expired entries.
  std::vector<busy::BusySnapshot> busy =
      source.busy_snapshot ? source.busy_snapshot() : std::vector<busy::BusySnapshot>{};
  std::optional<std::string_view> reason = quit_hold_reason(read(source).recording_status, busy);
  if (!reason) {
    actions.exit(0);
    return;
  }
  MK_LOG_INFO(kLog, "quit: held for confirmation ({})", *reason);
  actions.show_main();
  // The page receives the reason string, "recording" or "uploading", as the payload and decides
  // whether to quit.
  actions.emit("app://quit-needs-confirm", std::string(*reason));
}

void handle_menu_event(shell::Application& app, std::string_view id) {
  MK_ASSERT_MAIN_THREAD();
  std::shared_ptr<Source> source = app.state<Source>();
  // With no registered `Source` the empty fallback reads as not recording, so toggle-record starts
  // a recording and quit finds no reason to hold.
  dispatch_menu_event(source ? *source : Source{}, actions_for(app), id);
}

void handle_tray_icon_event(shell::Application& app, const IconEvent& event) {
  MK_ASSERT_MAIN_THREAD();
  std::shared_ptr<Source> source = app.state<Source>();
  dispatch_icon_event(source ? *source : Source{}, actions_for(app), event);
}

void request_quit(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  std::shared_ptr<Source> source = app.state<Source>();
  decide_quit(source ? *source : Source{}, actions_for(app));
}

void show_main(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  if (shell::Window* main = app.window("main")) show_from_tray(app, *main);
}

HideResult hide_to_tray(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  if (!is_present()) {
    // A window withdrawn with no tray icon could only come back through a second start.
    window.minimize();
    MK_LOG_INFO(kLog, "tray: no tray icon, window {} minimized instead of hidden", window.label());
    return HideResult::Minimized;
  }
  // The event goes out only after the window is hidden, and only on this branch; the minimize
  // branch emits nothing.
  window.hide();
  app.emit("window://hidden-to-tray", nullptr);
  return HideResult::Hidden;
}

void show_from_tray(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  window.show();
  // Shown first, then restored from the minimized state, so `focus` acts on a visible, restored
  // window.
  if (window.is_minimized()) window.unminimize();
  window.focus();
  app.emit("tray://shown", nullptr);
}

}  // namespace mk::tray

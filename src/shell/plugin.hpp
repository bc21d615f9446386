// shell/plugin.hpp: the shell's plugins, small classes that add page commands ("plugin:<name>|
// <command>") and follow the application's life.
//
// The shell registers its core plugins itself: "event" (listen, unlisten, emit, emit_to),
// "window" (hide, start_dragging, internal_toggle_maximize and the readers of a window and the
// monitors), "app" (version, name, identifier, shell_version, bundle_type and the app-level
// listeners), "webview" (its four readers), "path", "image", "menu" (menus held as resources,
// shown as GTK pop-up menus and menu bars; a chosen item is the event "menu://item-clicked"
// {id, checked?} to the page of its window), "tray" (the pages make no tray icons: it finds none
// and makes none) and "resources" (close). The application adds the others (shell/plugins/):
// autostart, opener, shell (open), dialog, window-state, single instance, updater, file drop.
//
//   class Ping final : public shell::Plugin {
//    public:
//     std::string_view name() const override { return "ping"; }
//     bool handle(shell::PluginCall& call) override {
//       if (call.command != "ping") return false;
//       call.reply.resolve("pong");
//       return true;
//     }
//   };
//
// Every hook runs on the main thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/command.hpp"
#include "shell/types.hpp"

namespace mk::shell {

// One admitted call of a plugin command.
struct PluginCall {
  Application& app;
  CallOrigin origin;
  std::string key;      // "plugin:event|listen"
  std::string command;  // "listen"
  nlohmann::json args;  // the page's argument object ({} when it passed nothing)
  CommandScope scope;   // from the capability check
  Reply reply;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plugin's name in command keys ("opener" in "plugin:opener|open_url"); unique.
  virtual std::string_view name() const = 0;

  // A page command. Returns false when the plugin has no such command (the shell then rejects
  // with "Command {key} not found"); otherwise answers through `call.reply`, now or later.
  virtual bool handle(PluginCall& call) {
    (void)call;
    return false;
  }

  // The loop is starting: before the configured windows are created.
  virtual void on_start(Application& app) { (void)app; }
  // A window was created (before it is first shown).
  virtual void on_window_created(Application& app, Window& window) {
    (void)app;
    (void)window;
  }
  // A window event, before the application's window-event handler sees it.
  virtual void on_window_event(Application& app, Window& window, const WindowEvent& event) {
    (void)app;
    (void)window;
    (void)event;
  }
  // A run event, after the application's run-event handler (an ExitRequested that it vetoed is
  // not passed on).
  virtual void on_run_event(Application& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
};

}  // namespace mk::shell

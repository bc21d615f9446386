// shell/application.hpp: the desktop shell: GTK, the main loop, the windows, the pages' command
// channel and events, the plugins.
//
// One Application per process. Build it on the thread that becomes the main thread, add the
// plugins, then hand that thread to `run`:
//
//   shell::ApplicationOptions o;
//   o.info = {.name = "Mirekoda Recorder", .version = "0.13.0", .identifier =
//   "ru.mirekoda.recorder"}; o.data_dir = data_dir;                       // the web view's storage
//   lives in data_dir/webview o.assets = std::make_shared<EmbeddedAssets>(...); o.windows =
//   {main_window_config};            // created when `run` starts o.command_sink =
//   [&](shell::CommandCall call) { return dispatcher.dispatch(std::move(call)); };
//   o.capability_check = [&](const shell::CallOrigin& from, std::string_view key) { ... };
//   o.navigation_policy = nav_guard::policy(...);
//   o.on_window_event = on_window_event;
//   o.on_exit_request = [](shell::Application& app, shell::ExitCause) { tray::quit(app); };
//   o.setup = [hidden](shell::Application& app) { return run::setup(app, hidden); };
//   MK_TRY(auto app, shell::Application::create(std::move(o)));
//   app->add_plugin(std::make_unique<shell::plugins::Opener>());
//   return app->run(on_run_event);
//
// Threads: the methods marked "any thread" queue their work to the main thread through
// `run_on_main` and return at once; every other method is main-thread only and asserts it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/assets.hpp"
#include "shell/command.hpp"
#include "shell/event_pacer.hpp"
#include "shell/plugin.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace mk::shell {

class Automation;

// Names the application and its version for pages and plugins.
struct AppInfo {
  std::string name;        // "Mirekoda Recorder": product name, autostart entry name
  std::string version;     // "0.13.0"
  std::string identifier;  // "ru.mirekoda.recorder": the single-instance and autostart names
};

// Main thread. Runs once when the loop starts, after the configured windows exist and before
// the Ready event. An error ends the process: "Failed to setup app: {}" on standard error and
// exit status 1.
using SetupHook = std::function<Status(Application&)>;

// Call first in `main`, before any thread starts (it sets an environment variable): WebKit paints
// the pages' tiles on the CPU instead of through GL, and still composites them. Our pages are
// small and mostly still; without a GPU, GL painting runs on a software GL driver whose caches
// cost the web process about 70 MiB. A value the user set is kept.
void paint_pages_on_cpu();

struct ApplicationOptions {
  AppInfo info;
  // The application data folder; the shell keeps the web views' storage (local storage,
  // caches) in its "webview" folder and plugins keep their files here.
  std::filesystem::path data_dir;
  std::shared_ptr<const AssetProvider> assets;  // required
  std::vector<WindowConfig> windows;            // created when the loop starts
  // The icon of every window (the window system shows it in the title bar and the task list);
  // none when empty or not width * height * 4 bytes long.
  WindowIcon default_icon;
  CommandSink command_sink;          // own commands; none: all "not found"
  CapabilityCheck capability_check;  // none: every "plugin:" call is refused
  // None: only the shell's own pages and about:blank load; everything else is cancelled.
  NavigationPolicy navigation_policy;
  WindowEventHandler on_window_event;
  ExitRequestHandler on_exit_request;  // none: exit(0)
  SetupHook setup;
  // Steady event streams by name (sound levels), paced per window: see shell/event_pacer.hpp.
  // Every other event reaches every listening window as it comes.
  std::map<std::string, EventPacing, std::less<>> event_pacing;
};

class Application {
 public:
  // Initialises GTK (fails when there is no display), makes the shared web context with its
  // data folder and the page scheme, records the calling thread as the main thread and installs
  // the handlers of SIGTERM and SIGINT and the end-of-session watch (all three go to
  // `on_exit_request`). Call once per process.
  static Result<std::unique_ptr<Application>> create(ApplicationOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Adds a plugin; before `run`/`start`. Plugins see events in the order they were added, after
  // the core plugins. Main thread.
  void add_plugin(std::unique_ptr<Plugin> plugin);
  // The plugin of that name, or null. Main thread.
  Plugin* plugin(std::string_view name) const;
  template <class P>
  P* plugin() const {
    for (const auto& p : plugins_) {
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    }
    return nullptr;
  }

  // Starts (see `start`) and runs the main loop until an exit that nobody vetoed. Returns the
  // exit code; for a restart, replaces the process with a new start of the same program and
  // arguments instead of returning. Main thread.
  int run(RunEventHandler on_run_event, std::vector<std::string> argv = {});
  // What `run` does before the loop: plugins' on_start, the configured windows, the setup hook
  // (an error is returned, not fatal), the Ready event. For tests that iterate the loop
  // themselves. Main thread; once.
  Status start(RunEventHandler on_run_event);

  // Asks to end with `code`: an ExitRequested run event that the handler may veto, then Exit
  // and the end of the loop. Any thread.
  void exit(int code);
  // Like exit(0), but `run` starts the program again once the loop has ended: the file at the
  // program's path, which an installed update has replaced. Any thread.
  void restart();
  // An exit request from outside, as SIGTERM would make it: goes to `on_exit_request`. Any
  // thread.
  void request_exit(ExitCause cause);

  // Windows. Main thread.
  // Makes a window from `config`; fails when the label is taken or not valid.
  Result<Window*> create_window(const WindowConfig& config);
  Window* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Every monitor of the display, and the primary one (none when the window system names none).
  // Physical pixels. Main thread.
  std::vector<MonitorInfo> monitors() const;
  std::optional<MonitorInfo> primary_monitor() const;
  // Runs `fn` on the main thread with the window labelled `label`, if it still exists then.
  // Any thread.
  void with_window(std::string label, std::function<void(Window&)> fn);
  // Whether the window labelled `label` is visible and focused, as its GTK signals last reported;
  // none when no such window exists. Any thread: reads atomics and never waits for the main
  // thread, so a pool task may ask while the main thread waits for that task.
  std::optional<WindowState> window_state(std::string_view label) const;
  // Internal: the flags a new window's signals keep current, and their removal when it dies.
  void track_window_flags(const std::string& label, std::shared_ptr<WindowFlags> flags);
  void untrack_window_flags(const std::string& label, const WindowFlags* flags);

  // Events to the pages. `payload` travels as JSON data (never spliced into script text) to the
  // listeners that pages registered with `window.__MK__.listen(event, handler)`; each handler
  // receives {event, id, payload}. Any thread; the payload is serialized on the calling thread.
  void emit(std::string event, const nlohmann::json& payload);
  void emit_to(std::string label, std::string event, const nlohmann::json& payload);
  // `emit` for a payload whose object keys must reach the pages in the order it holds them.
  void emit_ordered(std::string event, const nlohmann::ordered_json& payload);
  // `emit_to` for a payload whose object keys must reach the page in the order it holds them.
  void emit_ordered_to(std::string label, std::string event, const nlohmann::ordered_json& payload);

  const AppInfo& info() const { return options_.info; }
  const WindowIcon& default_icon() const { return options_.default_icon; }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  // The one web context that every window shares. Main thread.
  WebKitWebContext* web_context() const;

  // The state manager: one shared value per type, for the commands. `manage` returns false (and
  // keeps the old value) when a value of that type is registered already. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    return state_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The test automation hook, or null unless the environment variable MK_TEST_AUTOMATION is "1".
  Automation* automation() const;

  // Internal: the pieces in application.cpp and the core plugins reach each other through this.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Application(ApplicationOptions options);

  ApplicationOptions options_;
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<Plugin>> plugins_;  // main thread

  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;  // guarded by state_mu_

  mutable std::mutex window_flags_mu_;
  std::map<std::string, std::shared_ptr<WindowFlags>, std::less<>>
      window_flags_;  // guarded by window_flags_mu_
};

}  // namespace mk::shell

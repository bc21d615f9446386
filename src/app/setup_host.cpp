// The setup step's host over the real services.
#include <utility>

#include "api/client.hpp"
#include "app/glib_log.hpp"
#include "app/managed_state.hpp"
#include "app/setup.hpp"
#include "app/startup_tasks.hpp"
#include "auth/token_store.hpp"
#include "calldetect/calldetect.hpp"
#include "callprompt/callprompt.hpp"
#include "commands/recording/env.hpp"
#include "commands/recording/reconcile.hpp"
#include "cooldown/cooldown.hpp"
#include "cooldown/timer.hpp"
#include "core/crash.hpp"
#include "core/logging.hpp"
#include "notify/desktop.hpp"
#include "notify/notify.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/autostart.hpp"
#include "state/app_state.hpp"
#include "state/tray_source.hpp"
#include "storage/drafts.hpp"
#include "storage/migrations.hpp"
#include "tray/tray.hpp"

namespace mk::app {
namespace {

// The lambda captures the application by reference, so the returned function is valid only while
// app lives.
EmitFn emit_to_all(shell::Application& app) {
  return [&app](std::string event, nlohmann::json payload) { app.emit(std::move(event), payload); };
}

}  // namespace

Result<std::filesystem::path> ShellSetupHost::app_data_dir() {
  // An empty data-folder path counts as no data folder.
  if (app_.data_dir().empty()) return AppError::internal("no data folder for the application");
  return app_.data_dir();
}

void ShellSetupHost::init_logging(const std::filesystem::path& logs_dir) {
  // logging::init runs before glib_log::install, the order that install requires.
  logging::init(logs_dir);
  glib_log::install();
}

void ShellSetupHost::install_crash_hook(const std::filesystem::path& data_dir) {
  crash::install_panic_hook(data_dir);
}

std::shared_ptr<auth::TokenStore> ShellSetupHost::create_token_store(
    const std::filesystem::path& token_file) {
  return std::make_shared<auth::TokenStore>(token_file);
}

bool ShellSetupHost::token_store_has_tokens(const auth::TokenStore& store) {
  return store.has_tokens();
}

bool ShellSetupHost::token_store_needs_retry(const auth::TokenStore& store) {
  return store.needs_startup_retry();
}

void ShellSetupHost::start_secret_store_retry(std::shared_ptr<auth::TokenStore> store) {
  // The retry's events go out through emit_to_all, and its work runs on the executor.
  spawn_secret_store_retry(SecretStoreRetry::of(std::move(store)), emit_to_all(app_), executor_);
}

std::shared_ptr<api::ApiClient> ShellSetupHost::create_api_client(
    std::shared_ptr<auth::TokenStore> store) {
  return std::make_shared<api::ApiClient>(std::move(store));
}

rt::Subscription<std::monostate> ShellSetupHost::subscribe_session_expiry(
    const api::ApiClient& client) {
  return client.session_expired()->subscribe();
}

void ShellSetupHost::start_session_expired_listener(rt::Subscription<std::monostate> subscription) {
  // Setup hands the state to the shell a few steps later, before any backend call can expire.
  StateFn state = [&app = app_] { return managed_state<AppState>(app); };
  // StateFn looks the state up on each call rather than now, because setup has not managed it yet;
  // a call before manage_state panics.
  spawn_session_expired_listener(std::move(subscription), std::move(state), emit_to_all(app_),
                                 executor_);
}

void ShellSetupHost::migrate_legacy_drafts(const std::filesystem::path& data_dir) {
  storage::drafts::migrate_legacy_drafts(data_dir);
}

Result<storage::paths::PathsLoad> ShellSetupHost::load_paths_history(
    const std::filesystem::path& data_dir, const std::filesystem::path& default_root) {
  return storage::paths::PathsHistory::load_or_init(data_dir, default_root);
}

std::shared_ptr<storage::drafts::DraftStore> ShellSetupHost::create_draft_store(
    const std::filesystem::path& root) {
  return std::make_shared<storage::drafts::DraftStore>(root);
}

void ShellSetupHost::manage_state(std::shared_ptr<AppState> state) {
  app_.manage(std::move(state));
}

void ShellSetupHost::install_notifications() {
  // The hooks hold a weak pointer so they do not keep the state alive; once it is gone, locale
  // gives nullopt.
  auto state = managed_state<AppState>(app_);
  std::weak_ptr<AppState> weak = state;
  notify::Hooks hooks;
  // When there is no window named "main", the hook gives nullopt.
  hooks.main_window = [&app = app_]() -> std::optional<notify::MainWindow> {
    auto main = app.window_state("main");
    if (!main) return std::nullopt;
    return notify::MainWindow{.visible = main->visible, .focused = main->focused};
  };
  hooks.locale = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->locale->get();
  };
  // The application name is copied into the hook when it is installed.
  hooks.show_desktop = [name = app_.info().name](const std::string& title,
                                                 const std::string& body) {
    return notify::show_desktop_notification(name, title, body);
  };
  hooks.emit = [&app = app_](const nlohmann::ordered_json& payload) {
    app.emit_ordered("record-notification", payload);
  };
  // Work handed to offload runs through the executor's spawn_blocking.
  hooks.offload = [&executor = executor_](std::function<void()> fn) {
    executor.spawn_blocking(std::move(fn));
  };
  // The notifications are installed over the state's draft store, with the hooks moved in.
  notify::install(*state->draft_store, std::move(hooks));
}

void ShellSetupHost::spawn_hidden_poller() {
  auto state = managed_state<AppState>(app_);
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  notify::HiddenPollerHooks hooks;
  hooks.executor = &executor_;
  hooks.drafts = state->draft_store;
  hooks.signed_in = [weak] {
    auto s = weak.lock();
    return s && s->authenticated.load();
  };
  // Only a main window that exists and is not visible counts as hidden.
  hooks.main_hidden = [&app = app_] {
    // No main window, or no reading of it, counts as visible: nobody to poll for.
    auto main = app.window_state("main");
    return main.has_value() && !main->visible;
  };
  // The outcome of resolving pending drafts is discarded, and the hook always reports success.
  hooks.reconcile = [&app = app_, &executor = executor_]() -> Status {
    (void)commands::recording::resolve_pending_drafts(commands::recording::env_for(app, executor));
    return ok_status();
  };
  notify::spawn_hidden_poller(std::move(hooks));
}

void ShellSetupHost::spawn_call_detector() {
  auto state = managed_state<AppState>(app_);
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  calldetect::DetectorHooks hooks;
  hooks.executor = &executor_;
  hooks.clock = &executor_.clock();
  // The data folder is copied from the state when the detector is spawned.
  hooks.data_dir = state->data_dir;
  hooks.signed_in = [weak] {
    auto s = weak.lock();
    return s && s->authenticated.load();
  };
  hooks.recording_active = [weak] {
    // Only recording_status 1 or 2 counts as active; a state that is gone counts as not recording.
    auto s = weak.lock();
    if (!s) return false;
    const std::uint8_t status = s->recording_status.load();
    return status == 1 || status == 2;
  };
  // When the state is gone, the remaining cooldown reads as 0.
  hooks.cooldown_remaining_ms = [weak]() -> std::uint64_t {
    auto s = weak.lock();
    return s ? s->recording_cooldown->remaining_ms() : 0;
  };
  hooks.cooldown_applies = [weak] {
    auto s = weak.lock();
    // Whether the cooldown applies is asked of the subscription limits for the current default
    // target organization; a state that is gone gives false.
    return s && s->subscription_limits.cooldown_applies_for(s->default_target_org->get());
  };
  hooks.emit = [&app = app_](std::string_view event, const nlohmann::ordered_json& payload) {
    app.emit_ordered(std::string(event), payload);
  };
  // Both go through the one main-thread queue, so shows and hides keep the actions' order.
  hooks.show_prompt = [&app = app_] { shell::run_on_main([&app] { callprompt::show(app); }); };
  hooks.hide_prompt = [&app = app_] { shell::run_on_main([&app] { callprompt::hide(app); }); };
  hooks.main_visible_and_focused = [&app = app_] {
    auto main = app.window_state("main");
    return main.has_value() && main->visible && main->focused;
  };
  // The timer's monotonic wait did not count the sleep: it reads the time left again at once.
  hooks.on_wake = [cooldown = state->recording_cooldown] { cooldown->wake(); };
  // The detector's handle is managed in the shell, which is where the timer's cooldown_ended hook
  // finds it.
  app_.manage(calldetect::spawn(std::move(hooks)));
}

void ShellSetupHost::spawn_cooldown_timer(std::shared_ptr<cooldown::RecordingCooldown> cooldown) {
  cooldown::TimerHooks hooks;
  // Tray refreshes are queued onto the main thread.
  hooks.refresh_tray = [&app = app_] { shell::run_on_main([&app] { tray::update(app); }); };
  hooks.emit = [&app = app_](std::string_view event, const nlohmann::ordered_json& payload) {
    app.emit_ordered(std::string(event), payload);
  };
  // The detector's handle is looked up on each call, so cooldown_ended works only once the
  // detector has been spawned and managed.
  hooks.cooldown_ended = [&app = app_] {
    // The detector registers its handle when it starts; without one there is nobody to tell.
    if (auto detector = app.state<calldetect::CallDetectorHandle>()) {
      detector->send(calldetect::CooldownEnded{});
    }
  };
  // The timer takes shared ownership of the cooldown object, which the state also holds.
  cooldown::spawn_timer(executor_, std::move(cooldown), std::move(hooks));
}

Status ShellSetupHost::enable_autostart() {
  // A missing plugin becomes an error Status; run_setup then logs a warning and leaves the marker
  // unwritten.
  auto* autostart = app_.plugin<shell::plugins::Autostart>();
  if (autostart == nullptr) return AppError::internal("the start-at-login plugin is not there");
  return autostart->enable();
}

void ShellSetupHost::start_fallback_notice(const std::filesystem::path& previous,
                                           const std::filesystem::path& current) {
  spawn_fallback_notice(previous, current, emit_to_all(app_), executor_);
}

Status ShellSetupHost::init_tray() {
  // The tray source reads the managed state and the executor's clock.
  return tray::init(app_, tray_source(managed_state<AppState>(app_), executor_.clock()));
}

std::optional<tray::HideResult> ShellSetupHost::hide_main_to_tray() {
  shell::Window* main = app_.window("main");
  if (main == nullptr) return std::nullopt;
  // hide_to_tray decides between Hidden and Minimized; run_setup logs each case differently.
  return tray::hide_to_tray(app_, *main);
}

}  // namespace mk::app

// app/setup.hpp: the setup step: everything the running system shares, built once when the
// shell's event loop starts.
//
// In order: the data folder's `logs` folder and logging, the crash hook, the `recordings`
// folder, removal of the scratch folder `upload_extract`, the token store (and the secret-store
// retry when needed), the backend client (and the session-expired listener), the migration of
// legacy drafts, the recordings-folder history, the drafts store (inactive until sign-in), the
// application state handed to the shell, the notifications and the hidden-window poller, the call
// detector (its handle handed to the shell), the cooldown timer, start at login on the first
// launch (marker `.autostart_initialized`), the fallback notice, the tray; with "--hidden" the
// main window goes into the tray. Each step is framed by its log line ("=== Setup started ===" to
// "=== Setup complete ===").
//
// `run_setup` holds the order and the rules; everything it does to the world beyond the data
// folder goes through a `SetupHost`, so tests can watch the order with fakes. The program's host
// is `ShellSetupHost`. Main thread; the event loop waits for it, so no page command runs before
// the AppState is in the shell.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "core/error.hpp"
#include "rt/broadcast.hpp"
#include "storage/paths.hpp"
#include "tray/tray.hpp"

namespace mk {
class AppState;
}
namespace mk::auth {
class TokenStore;
}
namespace mk::api {
class ApiClient;
}
namespace mk::storage::drafts {
class DraftStore;
}
namespace mk::cooldown {
class RecordingCooldown;
}
namespace mk::shell {
class Application;
}

namespace mk::rt {
class Executor;
}

namespace mk::app {

// The marker of the first launch's switch to start at login.
inline constexpr const char* kAutostartMarker = ".autostart_initialized";

class SetupHost {
 public:
  virtual ~SetupHost() = default;

  // The application data folder.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual void init_logging(const std::filesystem::path& logs_dir) = 0;
  virtual void install_crash_hook(const std::filesystem::path& data_dir) = 0;

  virtual std::shared_ptr<auth::TokenStore> create_token_store(
      const std::filesystem::path& token_file) = 0;
  virtual bool token_store_has_tokens(const auth::TokenStore& store) = 0;
  virtual bool token_store_needs_retry(const auth::TokenStore& store) = 0;
  virtual void start_secret_store_retry(std::shared_ptr<auth::TokenStore> store) = 0;

  virtual std::shared_ptr<api::ApiClient> create_api_client(
      std::shared_ptr<auth::TokenStore> store) = 0;
  virtual rt::Subscription<std::monostate> subscribe_session_expiry(
      const api::ApiClient& client) = 0;
  virtual void start_session_expired_listener(rt::Subscription<std::monostate> subscription) = 0;

  virtual void migrate_legacy_drafts(const std::filesystem::path& data_dir) = 0;
  virtual Result<storage::paths::PathsLoad> load_paths_history(
      const std::filesystem::path& data_dir, const std::filesystem::path& default_root) = 0;
  virtual std::shared_ptr<storage::drafts::DraftStore> create_draft_store(
      const std::filesystem::path& root) = 0;

  virtual void manage_state(std::shared_ptr<AppState> state) = 0;
  virtual void install_notifications() = 0;
  virtual void spawn_hidden_poller() = 0;
  // Starts the call detector and hands its handle to the shell.
  virtual void spawn_call_detector() = 0;
  virtual void spawn_cooldown_timer(std::shared_ptr<cooldown::RecordingCooldown> cooldown) = 0;

  virtual Status enable_autostart() = 0;
  virtual void start_fallback_notice(const std::filesystem::path& previous,
                                     const std::filesystem::path& current) = 0;
  virtual Status init_tray() = 0;
  // Hides the window "main" into the tray (minimizes it when there is no tray icon); nothing when
  // there is no such window.
  virtual std::optional<tray::HideResult> hide_main_to_tray() = 0;
};

// The setup step. Fails with "Failed to get app data dir: {}" when there is no data folder, with
// the file-system error when `recordings` cannot be created, and with the history's error.
Status run_setup(SetupHost& host, bool hidden);

// The program's host: the real services, over the shell's application.
class ShellSetupHost final : public SetupHost {
 public:
  ShellSetupHost(shell::Application& app, rt::Executor& executor)
      : app_(app), executor_(executor) {}

  Result<std::filesystem::path> app_data_dir() override;
  void init_logging(const std::filesystem::path& logs_dir) override;
  void install_crash_hook(const std::filesystem::path& data_dir) override;
  std::shared_ptr<auth::TokenStore> create_token_store(
      const std::filesystem::path& token_file) override;
  bool token_store_has_tokens(const auth::TokenStore& store) override;
  bool token_store_needs_retry(const auth::TokenStore& store) override;
  void start_secret_store_retry(std::shared_ptr<auth::TokenStore> store) override;
  std::shared_ptr<api::ApiClient> create_api_client(
      std::shared_ptr<auth::TokenStore> store) override;
  rt::Subscription<std::monostate> subscribe_session_expiry(const api::ApiClient& client) override;
  void start_session_expired_listener(rt::Subscription<std::monostate> subscription) override;
  void migrate_legacy_drafts(const std::filesystem::path& data_dir) override;
  Result<storage::paths::PathsLoad> load_paths_history(
      const std::filesystem::path& data_dir, const std::filesystem::path& default_root) override;
  std::shared_ptr<storage::drafts::DraftStore> create_draft_store(
      const std::filesystem::path& root) override;
  void manage_state(std::shared_ptr<AppState> state) override;
  void install_notifications() override;
  void spawn_hidden_poller() override;
  void spawn_call_detector() override;
  void spawn_cooldown_timer(std::shared_ptr<cooldown::RecordingCooldown> cooldown) override;
  Status enable_autostart() override;
  void start_fallback_notice(const std::filesystem::path& previous,
                             const std::filesystem::path& current) override;
  Status init_tray() override;
  std::optional<tray::HideResult> hide_main_to_tray() override;

 private:
  shell::Application& app_;
  rt::Executor& executor_;
};

// The shell's setup hook: `run_setup` with a `ShellSetupHost`.
Status setup(shell::Application& app, rt::Executor& executor, bool hidden);

}  // namespace mk::app

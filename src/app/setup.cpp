/*
 * Builds the program's shared services in a fixed order. `run_setup` drives each step through a
 * `SetupHost`. It stops early on three failures only: no data folder, no recordings folder, or no
 * paths history. Every other failure is logged as a warning. The local file helpers serve the
 * scratch-folder purge and the first-launch autostart marker, and `setup` binds the whole step to
 * the real `ShellSetupHost`.
 */
#include "app/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"

namespace mk::app {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder";

// Removes what lies at `dir` (a folder with its content, or a link), as a folder removal would:
// anything else is "not a directory". Nothing there is no error.
std::error_code remove_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link named upload_extract is unlinked itself and
  // its target left untouched.
  auto link = std::filesystem::symlink_status(dir, ec);
  if (ec) return ec;
  if (link.type() == std::filesystem::file_type::symlink) {
    std::filesystem::remove(dir, ec);
    return ec;
  }
  if (link.type() != std::filesystem::file_type::directory) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  std::filesystem::remove_all(dir, ec);
  return ec;
}

// Creates (or empties) a file; the system's error on failure.
std::error_code write_empty_file(const std::filesystem::path& p) {
  // The mode 0666 is narrowed by the process umask; O_TRUNC empties an existing file, and
  // O_CLOEXEC keeps the descriptor out of spawned children.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  ::close(fd);
  return {};
}

// True when the file system can report the metadata of something at `p`.
bool something_at(const std::filesystem::path& p) {
  std::error_code ec;
  // A path counts as present only when its type is readable and is not not_found; a dangling link
  // counts as present, while an unreadable path counts as absent.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

Status run_setup(SetupHost& host, bool hidden) {
  auto data_dir_found = host.app_data_dir();
  if (!data_dir_found) {
    return AppError::internal(
        fmt::format("Failed to get app data dir: {}", data_dir_found.error().message()));
  }
  const std::filesystem::path data_dir = std::move(data_dir_found).value();

  // The log files hold the user's id and the addresses of requests: the folder is the user's
  // alone.
  (void)fs::create_dirs(data_dir / "logs", 0700);
  // Logging is set up first, so every later step's messages and warnings reach the log; the
  // outcome of creating the logs folder is not checked.
  host.init_logging(data_dir / "logs");
  MK_LOG_INFO(kLog, "=== Setup started ===");
  MK_LOG_INFO(kLog, "App data dir: {}", debug_quote(data_dir.string()));
  host.install_crash_hook(data_dir);

  const std::filesystem::path recordings = data_dir / "recordings";
  // A recordings folder that cannot be created ends setup before any service exists.
  if (std::error_code ec = fs::create_private_dirs(recordings); ec) {
    return AppError::internal(os_error_text(ec));
  }
  MK_LOG_INFO(kLog, "Directories created");

  const std::filesystem::path scratch = data_dir / "upload_extract";
  // A failed purge of the scratch folder only warns, and setup goes on.
  if (something_at(scratch)) {
    if (std::error_code ec = remove_folder(scratch); ec) {
      MK_LOG_WARN(kLog, "Failed to purge upload_extract/: {}", os_error_text(ec));
    } else {
      MK_LOG_INFO(kLog, "Purged stale upload_extract/");
    }
  }

  MK_LOG_INFO(kLog, "Creating TokenStore...");
  std::shared_ptr<auth::TokenStore> tokens = host.create_token_store(data_dir / "tokens.enc");
  MK_LOG_INFO(kLog, "TokenStore created, has_tokens={}", host.token_store_has_tokens(*tokens));
  // The retry is started only when the store asks for it, and it shares the same store the client
  // receives next.
  if (host.token_store_needs_retry(*tokens)) host.start_secret_store_retry(tokens);

  MK_LOG_INFO(kLog, "Creating ApiClient...");
  std::shared_ptr<api::ApiClient> client = host.create_api_client(tokens);
  MK_LOG_INFO(kLog, "ApiClient created");
  // The listener looks the state up only when it needs it; the state is handed to the shell a few
  // steps further down.
  host.start_session_expired_listener(host.subscribe_session_expiry(*client));

  // The legacy drafts are migrated before the paths history is loaded and the draft store is
  // created over recordings.
  host.migrate_legacy_drafts(data_dir);
  // MK_TRY ends setup here with the history's error when loading fails.
  MK_TRY(storage::paths::PathsLoad paths, host.load_paths_history(data_dir, recordings));
  MK_LOG_INFO(kLog, "PathsHistory loaded; did_fallback={}", paths.did_fallback);

  std::shared_ptr<storage::drafts::DraftStore> drafts = host.create_draft_store(recordings);
  MK_LOG_INFO(kLog, "DraftStore created (inactive until login)");

  // tokens is copied because the retry may also hold it, while the client and the drafts store
  // move into the state.
  std::shared_ptr<AppState> state =
      AppState::create(std::move(client), tokens, std::move(drafts), data_dir, paths.history);
  // From this point managed_state<AppState> succeeds; the hooks installed below look the state up
  // and rely on this order.
  host.manage_state(state);
  MK_LOG_INFO(kLog, "State managed");

  host.install_notifications();
  host.spawn_hidden_poller();
  host.spawn_call_detector();
  // The timer gets the same cooldown object that the call detector's hooks read through the state.
  host.spawn_cooldown_timer(state->recording_cooldown);
  MK_LOG_INFO(kLog, "Call detector spawned");

  // Once the marker is there, start-up never touches the start-at-login setting again.
  const std::filesystem::path marker = data_dir / kAutostartMarker;
  // The marker is written only after enabling succeeds, so a failed enable, or a failed marker
  // write, leaves the next launch to try again.
  if (!something_at(marker)) {
    if (Status enabled = host.enable_autostart(); !enabled) {
      MK_LOG_WARN(kLog, "Failed to enable autostart on first launch: {}",
                  enabled.error().message());
    } else if (std::error_code ec = write_empty_file(marker); ec) {
      MK_LOG_WARN(kLog, "Failed to write autostart marker: {}", os_error_text(ec));
    } else {
      MK_LOG_INFO(kLog, "Autostart enabled on first launch");
    }
  }

  if (paths.did_fallback) {
    // previous comes from the load result and current from the history as it now stands.
    host.start_fallback_notice(paths.previous, paths.history->current());
  }

  // A missing tray is not fatal: setup only warns and goes on.
  if (Status tray = host.init_tray(); !tray) {
    MK_LOG_WARN(kLog, "System tray unavailable: {}. На GNOME требуется AppIndicator-расширение.",
                tray.error().message());
  } else {
    MK_LOG_INFO(kLog, "System tray initialized");
  }

  // When there is no main window, hide_main_to_tray gives nullopt and nothing is logged.
  if (hidden) {
    std::optional<tray::HideResult> hid = host.hide_main_to_tray();
    if (hid == tray::HideResult::Hidden) {
      MK_LOG_INFO(kLog, "Launched with --hidden, window hidden into tray");
    } else if (hid == tray::HideResult::Minimized) {
      // With no tray icon a hidden window could not be found again.
      MK_LOG_INFO(kLog, "Launched with --hidden and no tray icon, window minimized");
    }
  }

  MK_LOG_INFO(kLog, "=== Setup complete ===");
  return ok_status();
}

Status setup(shell::Application& app, rt::Executor& executor, bool hidden) {
  ShellSetupHost host(app, executor);
  return run_setup(host, hidden);
}

}  // namespace mk::app

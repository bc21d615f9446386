// state/app_state.hpp: the one application state of the process.
//
// The setup step builds it once with `AppState::create` and hands it to the shell; from then on
// every page command, background task and window or tray handler borrows it, from many threads at
// once, until the process exits. There is no lock over the whole state: each field that changes
// after creation carries its own lock or is an atomic cell, and the fields are used directly.
//
// Locks: `locale` and `default_target_org` are reader-writer cells that a failed writer poisons
// ("locale lock poisoned", "default_target_org lock poisoned"). The session slots are timed
// mutexes (the exit path waits at most 2 s for the recording slot). The busy-guard slots are plain
// mutexes. The recording commands take `recording_busy_guard` and the limits' recording-workspace
// lock while they hold the `recording_session` lock, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "core/rw_cell.hpp"
#include "mcp/server.hpp"
#include "rt/busy.hpp"
#include "rt/clock.hpp"
#include "state/subscription_limits.hpp"

namespace mk::auth {
class TokenStore;
}
namespace mk::storage {
namespace drafts {
class DraftStore;
}
namespace paths {
class PathsHistory;
}
using drafts::DraftStore;
using paths::PathsHistory;
}  // namespace mk::storage
namespace mk::audio {
class RecordingSession;
class PreviewSession;
}  // namespace mk::audio
namespace mk::cooldown {
class RecordingCooldown;
}

namespace mk {

// A slot that holds at most one running session. Take `mu` (a timed lock, so a waiter can give
// up) for as long as the session is looked at or swapped; an empty pointer means no session.
template <class Session>
struct SessionSlot {
  std::timed_mutex mu;
  std::shared_ptr<Session> session;  // guarded by mu
};

// A slot for the guard of one long operation. Its takers use the content as they find it.
struct BusyGuardSlot {
  std::mutex mu;
  std::optional<busy::BusyGuard> guard;  // guarded by mu
};

class AppState {
 public:
  // Builds the state. `api_client` must not be null; the other services may be (tests). The
  // cooldown record is loaded from `recording_cooldown.json` in `data_dir`, and its saved server
  // offset seeds the client's server clock only when no other source set the clock first. `clock`
  // is the time source of the update rule and the subscription limits and must outlive the state.
  // Cannot fail.
  static std::shared_ptr<AppState> create(std::shared_ptr<api::ApiClient> api_client,
                                          std::shared_ptr<auth::TokenStore> token_store,
                                          std::shared_ptr<storage::DraftStore> draft_store,
                                          std::filesystem::path data_dir,
                                          std::shared_ptr<storage::PathsHistory> paths_history,
                                          rt::Clock& clock = rt::system_clock());

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // True while an update install or download forbids starting a recording: the install flag is
  // set and the install began less than 300 s ago, or a download was marked less than 600 s ago.
  // A clock that reads before 1970 blocks whenever the flag is set or a mark exists.
  bool update_blocks_recording() const;
  // The signed-in user's workspace list as the backend gave it: tells the subscription limits which
  // workspace is the user's personal space.
  void note_workspaces(const std::vector<api::models::Organization>& workspaces);

  // The time source given at creation (the update guard's wall clock).
  rt::Clock& clock() const { return clock_; }

  // Shared services, never replaced.
  const std::shared_ptr<api::ApiClient> api_client;
  const std::shared_ptr<auth::TokenStore> token_store;
  const std::shared_ptr<storage::DraftStore> draft_store;  // switches users inside itself
  SessionSlot<audio::RecordingSession> recording_session;
  SessionSlot<audio::PreviewSession> preview_session;
  const std::filesystem::path data_dir;
  const std::shared_ptr<storage::PathsHistory> paths_history;
  // The page's interface language; the tray and the MCP server keep their own references.
  const std::shared_ptr<RwCell<std::string>> locale;
  // The workspace picked as the default recording target; none for the personal space.
  const std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org;
  SubscriptionLimits subscription_limits;
  const std::shared_ptr<cooldown::RecordingCooldown> recording_cooldown;
  mcp::McpServer mcp_server;  // not listening until asked
  const std::shared_ptr<busy::BusyRegistry> busy_registry;
  BusyGuardSlot recording_busy_guard;  // kind recording while a recording runs
  BusyGuardSlot update_busy_guard;     // kind app_update while an update installs

  // Atomic cells, each independent of the others.
  std::atomic<std::uint64_t> preview_seq{0};                // highest preview request; only raised
  std::atomic<std::uint64_t> update_install_started_at{0};  // unix s; 0 if the clock was unreadable
  std::atomic<std::uint64_t> update_download_marked_at{0};  // unix s; 0 = no mark
  std::atomic<std::uint8_t> recording_status{0};            // 0 idle, 1 recording, 2 paused
  std::atomic<bool> authenticated{false};                   // as the page last reported it
  std::atomic<bool> update_installing{false};

 private:
  AppState(mcp::McpServer mcp, std::shared_ptr<cooldown::RecordingCooldown> cooldown,
           std::shared_ptr<api::ApiClient> api_client,
           std::shared_ptr<auth::TokenStore> token_store,
           std::shared_ptr<storage::DraftStore> draft_store, std::filesystem::path data_dir,
           std::shared_ptr<storage::PathsHistory> paths_history, rt::Clock& clock);

  rt::Clock& clock_;
};

}  // namespace mk

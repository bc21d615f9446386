/*
 * Builds the process's single AppState and derives its update guard. `create` claims the client's
 * server clock for the cooldown file's saved offset when no other source set it first, wraps the
 * loaded record in a cooldown object that shares that clock, and passes every service to the
 * private constructor. `update_blocks_recording` reads the update atomics against the injected
 * clock, so the blocking windows can be tested with a fake time source.
 */
#include "state/app_state.hpp"

#include <utility>

#include "cooldown/cooldown.hpp"
#include "core/crash.hpp"
#include "storage/drafts.hpp"

namespace mk {
namespace {

// How long each update signal blocks recording. A flag or mark that is still set stops blocking
// once it is older than its window.
constexpr std::uint64_t kInstallBlockSecs = 300;
constexpr std::uint64_t kDownloadBlockSecs = 600;

// now - t, or 0 when t lies in the future.
std::uint64_t age_secs(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

}  // namespace

std::shared_ptr<AppState> AppState::create(std::shared_ptr<api::ApiClient> api_client,
                                           std::shared_ptr<auth::TokenStore> token_store,
                                           std::shared_ptr<storage::DraftStore> draft_store,
                                           std::filesystem::path data_dir,
                                           std::shared_ptr<storage::PathsHistory> paths_history,
                                           rt::Clock& clock) {
  // The server clock is read through `api_client` just below, so a null client stops the process
  // here instead of at that dereference.
  if (!api_client) crash::panic("AppState needs a backend client");

  // The MCP server and the cooldown path are built from `data_dir` before it is moved into the
  // constructor; moving it first would leave these reading an empty path.
  mcp::McpServer mcp(data_dir);
  auto cooldown_path = data_dir / "recording_cooldown.json";
  const std::shared_ptr<api::ServerClock>& server_clock = api_client->server_clock();

  auto record = cooldown::load_file(cooldown_path);
  // An offset measured by the client is fresher than the one saved by the last run.
  if (record.server_offset_ms &&
      server_clock->exchange_source(api::ServerClock::kSourceNone,
                                    api::ServerClock::kSourceCooldownFile)) {
    // Runs only when the source changed from none to the cooldown file. If the client had already
    // measured an offset, the exchange fails and the client's offset stays.
    server_clock->offset_ms.store(*record.server_offset_ms);
  }
  // The cooldown gets the same server clock, so its timing uses whichever offset won above.
  auto cooldown = std::make_shared<cooldown::RecordingCooldown>(
      std::move(record), std::move(cooldown_path), server_clock);

  return std::shared_ptr<AppState>(new AppState(
      std::move(mcp), std::move(cooldown), std::move(api_client), std::move(token_store),
      std::move(draft_store), std::move(data_dir), std::move(paths_history), clock));
}

// The locale starts as "ru" and the default target as none. The busy registry uses the same clock
// as the limits and the update guard.
AppState::AppState(mcp::McpServer mcp, std::shared_ptr<cooldown::RecordingCooldown> cooldown,
                   std::shared_ptr<api::ApiClient> api_client,
                   std::shared_ptr<auth::TokenStore> token_store,
                   std::shared_ptr<storage::DraftStore> draft_store, std::filesystem::path data_dir,
                   std::shared_ptr<storage::PathsHistory> paths_history, rt::Clock& clock)
    : api_client(std::move(api_client)),
      token_store(std::move(token_store)),
      draft_store(std::move(draft_store)),
      data_dir(std::move(data_dir)),
      paths_history(std::move(paths_history)),
      locale(std::make_shared<RwCell<std::string>>("locale lock poisoned", "ru")),
      default_target_org(
          std::make_shared<RwCell<std::optional<std::string>>>("default_target_org lock poisoned")),
      subscription_limits(clock),
      recording_cooldown(std::move(cooldown)),
      mcp_server(std::move(mcp)),
      busy_registry(busy::BusyRegistry::create(clock)),
      clock_(clock) {}

// A null draft store passes no user, which makes the limits forget the personal space's id.
void AppState::note_workspaces(const std::vector<api::models::Organization>& workspaces) {
  // The drafts store knows who is signed in; without one nobody's personal space is known.
  subscription_limits.note_workspaces(workspaces,
                                      draft_store ? draft_store->user_id() : std::nullopt);
}

bool AppState::update_blocks_recording() const {
  const auto now = rt::unix_seconds(clock_);
  if (update_installing.load()) {
    // For example, now=1000 and started=800 give age 200, which is under 300, so it blocks. A
    // start value in the future gives age 0 and also blocks. An install past its window falls
    // through to the download check.
    if (!now || age_secs(*now, update_install_started_at.load()) < kInstallBlockSecs) return true;
  }
  const std::uint64_t marked_at = update_download_marked_at.load();
  // A stored zero is the no-mark value, so no download mark means no block.
  if (marked_at == 0) return false;
  return !now || age_secs(*now, marked_at) < kDownloadBlockSecs;
}

}  // namespace mk

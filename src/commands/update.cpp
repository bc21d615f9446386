// The update policy, the install guard and the download mark.
#include "commands/update.hpp"

#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "api/update.hpp"
#include "commands/table.hpp"
#include "core/logging.hpp"
#include "core/semver.hpp"
#include "rt/busy.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace update {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::update";
// The lifetime given to the app_update busy entry: 300 seconds, converted to busy::Duration when
// the guard begins.
constexpr std::chrono::seconds kGuardTtl{300};

// True when both texts parse and `a` is below `b`.
bool lower(std::string_view a, std::string_view b) {
  // Both texts must parse, otherwise the answer is false, so a malformed version never offers an
  // update. lower("0.13.0", "0.14.0") is true; lower("0.13.0", "bad") is false.
  auto va = semver::parse(a);
  auto vb = semver::parse(b);
  return va && vb && semver::compare(*va, *vb) < 0;
}

// Busy kinds that an update would break: a recording being finished, and every upload.
bool blocks_install(busy::BusyKind kind) {
  // The Recording and AppUpdate kinds, and every kind not listed, fall to the default and do not
  // block here; begin_install checks the recording session and status on its own.
  switch (kind) {
    case busy::BusyKind::RecordingFinalize:
    case busy::BusyKind::DraftUpload:
    case busy::BusyKind::OrderSubmit:
    case busy::BusyKind::FileImport:
      return true;
    default:
      return false;
  }
}

}  // namespace

VersionPolicy compute_policy(std::string_view current,
                             std::optional<api::models::VersionPolicyResponse> answer) {
  // With no answer both flags keep their false defaults and all three versions equal `current`, so
  // nothing is offered; notes stay empty and pubDate stays null.
  if (!answer) {
    return VersionPolicy{.currentVersion = std::string(current),
                         .latestVersion = std::string(current),
                         .minVersion = std::string(current)};
  }
  VersionPolicy p;
  // For example, current 0.13.0 with latest 0.14.0 and min 0.12.0 gives updateAvailable true and
  // mandatory false.
  p.updateAvailable = lower(current, answer->latest_version);
  p.mandatory = lower(current, answer->min_version);
  p.currentVersion = std::string(current);
  // The answer is held by value, so its strings are moved out rather than copied.
  p.latestVersion = std::move(answer->latest_version);
  p.minVersion = std::move(answer->min_version);
  p.notes = std::move(answer->notes);
  p.pubDate = std::move(answer->pub_date);
  return p;
}

VersionPolicy check_policy(AppState& state) {
  auto answer = api::get_version_policy(*state.api_client, kPlatform, kCurrentVersion);
  if (!answer.ok()) {
    // Fail open: the page gets a policy that offers nothing, and the cause goes only to the log.
    MK_LOG_WARN(kLog, "version-policy check failed (fail-open): {}", answer.error().debug());
    return compute_policy(kCurrentVersion, std::nullopt);
  }
  return compute_policy(kCurrentVersion, std::move(answer).value());
}

void set_install_guard(AppState& state, bool installing) {
  // The start time is stored only when setting; clearing leaves the last start time in place and
  // lowers just the flag.
  if (installing) state.update_install_started_at.store(rt::unix_seconds_or_zero(state.clock()));
  state.update_installing.store(installing);
  // The slot's mutex serialises replacing or dropping the busy entry between callers.
  std::lock_guard lock(state.update_busy_guard.mu);
  if (installing) {
    // The new entry exists before the old guard is dropped: never two, never none.
    auto guard = busy::BusyGuard::begin(state.busy_registry, busy::BusyKind::AppUpdate,
                                        std::chrono::duration_cast<busy::Duration>(kGuardTtl));
    state.update_busy_guard.guard = std::move(guard);
  } else {
    state.update_busy_guard.guard.reset();
  }
}

Status begin_install(AppState& state) {
  // The recording slot lock is held across the check and set_install_guard, so both happen under
  // one hold of that lock.
  std::lock_guard slot(state.recording_session.mu);
  // What holds the install: the recording itself, else the first work an update would break.
  std::optional<busy::BusyKind> holder;
  // A live session, or any nonzero recording status, counts as recording.
  if (state.recording_session.session || state.recording_status.load() != 0) {
    holder = busy::BusyKind::Recording;
  } else {
    // Only the first blocking entry in the snapshot's order is named. If a draft upload and a file
    // import run together, the error names whichever the registry lists first.
    for (const busy::BusySnapshot& e : state.busy_registry->snapshot()) {
      if (!blocks_install(e.kind)) continue;
      holder = e.kind;
      break;
    }
  }
  if (holder) {
    const std::string_view held_by = busy::busy_kind_name(*holder);
    MK_LOG_WARN(kLog, "update install refused: {} in progress", held_by);
    // The page tells the user what the update waits for: an upload is not a recording.
    return AppError::api(
        ApiErrorCode("update.recording_active").with_param("busy", std::string(held_by)));
  }
  set_install_guard(state, true);
  return ok_status();
}

void set_in_progress(AppState& state, bool updating) {
  set_install_guard(state, updating);
  // Ending the update also clears the download mark; starting it leaves any mark as it is.
  if (!updating) state.update_download_marked_at.store(0);
}

void set_downloading(AppState& state, bool downloading) {
  if (!downloading) {
    state.update_download_marked_at.store(0);
    return;
  }
  // Never 0: 0 means no mark, and an unreadable clock still marks.
  const std::uint64_t now = rt::unix_seconds_or_zero(state.clock());
  state.update_download_marked_at.store(now == 0 ? 1 : now);
}

Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& dir) {
  struct statfs st {};
  // On failure the error carries errno's system message, read right after the call.
  if (::statfs(dir.c_str(), &st) != 0) {
    return AppError::internal(fmt::format(
        "available_space: {}", std::error_code(errno, std::system_category()).message()));
  }
  // f_bavail counts in units of f_frsize; when that is 0, f_bsize is used instead. For example,
  // 1000 free blocks of 4096 bytes give 4096000.
  const auto unit = st.f_frsize != 0 ? static_cast<std::uint64_t>(st.f_frsize)
                                     : static_cast<std::uint64_t>(st.f_bsize);
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

}  // namespace update

namespace {

Answer update_check_policy(Call& call) {
  MK_TRY(auto state, call.state());
  return json::write_record(update::check_policy(*state));
}

Answer update_begin_install(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(update::begin_install(*state));
  return nullptr;
}

Answer update_set_in_progress(Call& call, bool updating) {
  MK_TRY(auto state, call.state());
  update::set_in_progress(*state, updating);
  return nullptr;
}

Answer update_set_downloading(Call& call, bool downloading) {
  MK_TRY(auto state, call.state());
  update::set_downloading(*state, downloading);
  return nullptr;
}

Answer update_available_disk_bytes(Call& call) {
  // Needs no app state, only the data folder. An empty path fails before statfs is called.
  const std::filesystem::path& dir = call.app().data_dir();
  if (dir.empty()) return AppError::internal("app_data_dir: no application data folder");
  MK_TRY(std::uint64_t bytes, update::available_disk_bytes(dir));
  return nlohmann::ordered_json(bytes);
}

// set_in_progress and set_downloading run in Mode::AtOnce; every other command here runs in
// Mode::Task.
const CommandRow kUpdateRows[] = {
    {.name = "update_check_policy", .mode = Mode::Task, .handler = bind<update_check_policy>},
    {.name = "update_begin_install", .mode = Mode::Task, .handler = bind<update_begin_install>},
    {.name = "update_set_in_progress",
     .mode = Mode::AtOnce,
     .handler = bind<update_set_in_progress, "updating">},
    {.name = "update_set_downloading",
     .mode = Mode::AtOnce,
     .handler = bind<update_set_downloading, "downloading">},
    {.name = "update_available_disk_bytes",
     .mode = Mode::Task,
     .handler = bind<update_available_disk_bytes>},
};

}  // namespace

std::span<const CommandRow> update_rows() { return kUpdateRows; }

}  // namespace mk::commands

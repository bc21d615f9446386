// commands/update.hpp: the update policy, the install guard and the download mark.
//
// The page drives the shell's updater itself; these are the core's side of it: whether an update
// is offered (and mandatory), the guard that keeps quitting and recording away while an install
// runs, the mark that keeps recording away while a download runs, and the free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/models/update.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk {
class AppState;
}

namespace mk::commands::update {

// The running version, as in the user agent, and the platform the backend is asked about.
inline constexpr std::string_view kCurrentVersion = "0.13.0";
inline constexpr std::string_view kPlatform = "linux";

// The page's record: keys in this order.
struct VersionPolicy {
  bool updateAvailable = false;
  bool mandatory = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string minVersion;
  std::string notes;
  std::optional<std::string> pubDate;  // written as null when none

  friend bool operator==(const VersionPolicy&, const VersionPolicy&) = default;
};
MK_RECORD(VersionPolicy, MK_FIELD(updateAvailable), MK_FIELD(mandatory), MK_FIELD(currentVersion),
          MK_FIELD(latestVersion), MK_FIELD(minVersion), MK_FIELD(notes), MK_FIELD(pubDate))

// Pure. Without an answer: no update, not mandatory, all versions `current`. With one: strict
// semantic versions (core/semver.hpp, build metadata as the last key); a text that does not parse
// offers nothing; the answer's texts are copied as received.
VersionPolicy compute_policy(std::string_view current,
                             std::optional<api::models::VersionPolicyResponse> answer);

// Asks the backend and fails open: a failure is a warning and the record without an answer.
// Blocks (the blocking pool).
VersionPolicy check_policy(AppState& state);

// Sets or clears the install guard: the flag, its start time (when set) and the one busy entry
// of kind app_update (replaced, never doubled, when set again).
void set_install_guard(AppState& state, bool installing);

// Under the recording slot lock: refuses ("update.recording_active", its parameter "busy" naming
// what holds the install: "recording", or the busy kind) while a recording session exists, the
// status is recording or paused, or a recording_finalize, draft_upload, order_submit or
// file_import entry is busy; else sets the install guard.
Status begin_install(AppState& state);

// The page's end of the update work (false also clears the download mark) or its start.
void set_in_progress(AppState& state, bool updating);

// Marks a download (the wall clock in unix seconds, never 0) or clears the mark.
void set_downloading(AppState& state, bool downloading);

// Bytes available to unprivileged users on the file system that holds `dir`.
Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& dir);

}  // namespace mk::commands::update

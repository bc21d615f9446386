// cooldown/cooldown.hpp: the pause between recordings that a plan limit imposes.
//
// The record of `recording_cooldown.json`, its reading and writing, and `RecordingCooldown`: the
// pause's state under one lock, its time left on two clocks, and the operations the recorder and
// the recording commands call as a recording nears and reaches its limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/server_clock.hpp"
#include "audio/events.hpp"
#include "core/json.hpp"
#include "rt/clock.hpp"
#include "rt/sync.hpp"

namespace mk::cooldown {

// The record kept in `recording_cooldown.json`.
struct CooldownFile {
  std::optional<std::string> recording_id;       // the recording that armed or started the pause
  bool armed = false;                            // a recording is expected to run into its limit
  std::int64_t until_utc_ms = 0;                 // server-corrected end of the pause; 0 = no pause
  std::optional<std::int64_t> server_offset_ms;  // the server clock's offset at the last save

  friend bool operator==(const CooldownFile&, const CooldownFile&) = default;
};
// Written compactly in this key order; "recording_id" and "server_offset_ms" are written as null
// when absent and read as absent when null or missing.
MK_RECORD(CooldownFile, MK_FIELD(recording_id), MK_FIELD(armed), MK_FIELD(until_utc_ms),
          MK_FIELD(server_offset_ms))

// Reads the record at `path`. A missing or unreadable file, or text that is not exactly this
// record (not an object, a duplicate or missing "armed" / "until_utc_ms", a value of the wrong
// type, trailing text) gives the empty record, silently. Never fails.
CooldownFile load_file(const std::filesystem::path& path);

// Writes the record compactly to a temporary file beside `path` ("json" extension replaced by
// "json.tmp") and renames it over `path`. No sync. "IO error: {}" on failure.
Status save_file(const std::filesystem::path& path, const CooldownFile& file);

// The length of the pause, and the part of it at whose end a start no longer counts as inside it.
inline constexpr std::int64_t kCooldownMs = 600'000;
inline constexpr std::int64_t kLastMinuteMs = 60'000;

// "recording-cooldown-changed" {remaining_ms, started}; failures of `emit` are the caller's.
inline constexpr std::string_view kChangedEvent = "recording-cooldown-changed";

// Where the cooldown reads the time: the wall clock, and a clock that keeps counting while the
// machine sleeps (CLOCK_BOOTTIME in the program; tests pass their own).
struct TimeSource {
  const rt::Clock* wall = &rt::system_clock();
  std::function<std::uint64_t()> boot_ms;  // empty: CLOCK_BOOTTIME
};

// One per process, shared by the application state. Does not seed the server clock: whoever
// loads the record at start-up does that.
class RecordingCooldown {
 public:
  RecordingCooldown(CooldownFile file, std::filesystem::path path,
                    std::shared_ptr<api::ServerClock> clock, TimeSource time = {});

  RecordingCooldown(const RecordingCooldown&) = delete;
  RecordingCooldown& operator=(const RecordingCooldown&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<api::ServerClock>& server_clock() const { return clock_; }
  // A copy of the record as it stands.
  CooldownFile file() const;

  // Where the change event goes ("recording-cooldown-changed").
  using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

  // Milliseconds left of the running pause; 0 when none runs.
  std::uint64_t remaining_ms() const;
  // The recording `recording_id` is expected to run into its limit in `time_left_ms`.
  void arm(const std::string& recording_id, std::uint64_t time_left_ms);
  void disarm(const std::string& recording_id);
  // When a pause is armed for `recording_id`: starts it (600000 ms), saves and emits.
  audio::CooldownOutcome finish(const Emit& emit, const std::string& recording_id);
  // When the armed or running pause belongs to `recording_id`: drops it, saves and emits.
  void discard(const Emit& emit, const std::string& recording_id);
  // Whether a recording that started at `start_unix_ms` (server-corrected) began inside the
  // running pause of another recording.
  bool started_in_cooldown(const std::string& recording_id, std::int64_t start_unix_ms) const;

  // The change notification the timer waits on. `arm`, `disarm`, `finish` and `discard` wake it
  // once their lock is released; a wake-up that finds nobody waiting is kept for the next wait.
  void wait_changed();
  // The same, for at most `timeout`; true when woken, false on time-out.
  bool wait_changed_for(std::chrono::steady_clock::duration timeout);
  // Wakes the waiter without a change of state: after a resume from sleep, whose time a
  // monotonic wait did not count, the time left must be read again.
  void wake();

 private:
  // Server-corrected wall milliseconds, and the offset in use (0 while none is known).
  std::int64_t offset_ms() const;
  std::int64_t local_now_ms() const;
  std::uint64_t boot_now_ms() const;
  std::uint64_t remaining_locked() const;
  // Stores the offset in the record and writes the file; a failure is logged and kept in memory.
  void save_locked();
  void clear_locked();

  struct Core {
    CooldownFile file;
    std::optional<std::uint64_t> until_boot_ms;  // set only by a pause started in this run
  };

  const std::filesystem::path path_;
  const std::shared_ptr<api::ServerClock> clock_;
  const TimeSource time_;
  mutable std::mutex mu_;
  Core core_;  // guarded by mu_
  rt::Notify changed_;
};

// Sends "recording-cooldown-changed" {remaining_ms, started} through `emit` (every window of the
// application); an empty `emit` sends nothing.
void emit_changed(const RecordingCooldown::Emit& emit, std::uint64_t remaining_ms, bool started);

}  // namespace mk::cooldown

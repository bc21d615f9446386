/*
 * Keeps a recording cooldown in a JSON file so that it survives restarts, and measures it against
 * two clocks. arm marks the recording that may start it, finish starts it from that moment, and
 * disarm or discard clear it; each change is saved under the mutex, and waiters on changed_ are
 * woken only after the lock is released. remaining_ms combines a wall-clock deadline, corrected by
 * the server clock offset, with a boot-clock deadline that is held only in memory, so setting the
 * wall clock forward cannot cut short a cooldown started in this process.
 */
#include "cooldown/cooldown.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <utility>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::cooldown {

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::cooldown";

// Saturating signed arithmetic: the file's times come from outside and may be anything.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // When an addition overflows, the sign of b tells the direction: only a positive b can push the
  // sum past the top.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Only a negative b can push a difference past the top, e.g. sat_sub(INT64_MAX, -1) gives
    // INT64_MAX.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}
std::int64_t to_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// Milliseconds of CLOCK_BOOTTIME; when it cannot be read, of a base taken at the first failure.
std::uint64_t boot_clock_ms() {
  // CLOCK_BOOTTIME keeps counting while the machine is suspended.
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
  }
  // The fallback base is taken at the first failed read, so values from it start near zero.
  static const auto base = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - base)
          .count());
}

}  // namespace

void emit_changed(const RecordingCooldown::Emit& emit, std::uint64_t remaining_ms, bool started) {
  if (!emit) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["remaining_ms"] = remaining_ms;
  payload["started"] = started;
  emit(kChangedEvent, payload);
}

// Invalid UTF-8 or a record that does not parse yields a default CooldownFile, so a damaged file
// means no cooldown rather than an error.
CooldownFile load_file(const std::filesystem::path& path) {
  std::string text;
  if (fs::read_file(path, text)) return {};
  // The record reader passes over unknown keys without checking their texts; a file with
  // invalid UTF-8 anywhere is refused as a whole, as before.
  if (!utf8::is_valid(text)) return {};
  auto file = json::read_value<CooldownFile>(text);
  if (!file.ok()) return {};
  return std::move(file).value();
}

// Starts without a boot-clock deadline, so a cooldown loaded from the file is judged by the wall
// clock alone.
RecordingCooldown::RecordingCooldown(CooldownFile file, std::filesystem::path path,
                                     std::shared_ptr<api::ServerClock> clock, TimeSource time)
    : path_(std::move(path)),
      clock_(std::move(clock)),
      time_(std::move(time)),
      core_{std::move(file), std::nullopt} {}

CooldownFile RecordingCooldown::file() const {
  std::lock_guard lock(mu_);
  return core_.file;
}

// Writes the whole record to a sibling file, cooldown.json becoming cooldown.json.tmp, and then
// renames it over path, so the file at path holds either the old or the new record, never a
// partial one.
Status save_file(const std::filesystem::path& path, const CooldownFile& file) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  const std::string text = json::to_json_text(file);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return AppError::io(std::error_code(errno, std::generic_category()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return AppError::io(std::error_code(errno, std::generic_category()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return AppError::io(ec);
  return ok_status();
}

// Zero while the server clock has no source, so the local wall clock is then used unchanged.
std::int64_t RecordingCooldown::offset_ms() const {
  if (clock_ == nullptr || clock_->source.load() == api::ServerClock::kSourceNone) return 0;
  return clock_->offset_ms.load();
}

std::int64_t RecordingCooldown::local_now_ms() const {
  return to_signed(rt::unix_millis_or_zero(*time_.wall));
}

std::uint64_t RecordingCooldown::boot_now_ms() const {
  return time_.boot_ms ? time_.boot_ms() : boot_clock_ms();
}

// The wall part is clamped to 0..kCooldownMs. When a boot deadline exists the larger part wins: if
// the wall clock is moved forward past the deadline, wall_left falls to 0 but boot_left still
// holds the time that is really left.
std::uint64_t RecordingCooldown::remaining_locked() const {
  const CooldownFile& f = core_.file;
  if (f.until_utc_ms == 0) return 0;
  const std::int64_t wall_left = sat_sub(f.until_utc_ms, sat_add(local_now_ms(), offset_ms()));
  std::uint64_t result =
      static_cast<std::uint64_t>(std::clamp<std::int64_t>(wall_left, 0, kCooldownMs));
  if (core_.until_boot_ms) {
    const std::uint64_t boot_now = boot_now_ms();
    // Both clocks agree the end has come (the wall part within 5000 ms of it), so the small
    // remaining wall time is dropped.
    if (wall_left <= 5000 && *core_.until_boot_ms <= boot_now) return 0;
    const std::uint64_t boot_left =
        *core_.until_boot_ms > boot_now ? *core_.until_boot_ms - boot_now : 0;
    result = std::max(result, std::min<std::uint64_t>(boot_left, kCooldownMs));
  }
  return result;
}

// Stores the current server offset with the record, or none while the clock has no source; a
// failed save is only logged, and the in-memory state keeps the change.
void RecordingCooldown::save_locked() {
  core_.file.server_offset_ms.reset();
  if (clock_ != nullptr && clock_->source.load() != api::ServerClock::kSourceNone) {
    core_.file.server_offset_ms = clock_->offset_ms.load();
  }
  auto saved = save_file(path_, core_.file);
  if (!saved.ok()) MK_LOG_WARN(kLog, "cooldown: file not saved: {}", saved.error().message());
}

void RecordingCooldown::clear_locked() {
  core_.file.recording_id.reset();
  core_.file.armed = false;
  core_.file.until_utc_ms = 0;
  core_.until_boot_ms.reset();
}

std::uint64_t RecordingCooldown::remaining_ms() const {
  std::lock_guard lock(mu_);
  return remaining_locked();
}

// The deadline is placed time_left_ms plus kCooldownMs after the server-corrected now, so the file
// already holds where the cooldown would end if the recording ran to its limit.
void RecordingCooldown::arm(const std::string& recording_id, std::uint64_t time_left_ms) {
  {
    std::lock_guard lock(mu_);
    core_.file.recording_id = recording_id;
    core_.file.armed = true;
    core_.file.until_utc_ms = sat_add(
        sat_add(sat_add(local_now_ms(), offset_ms()), to_signed(time_left_ms)), kCooldownMs);
    core_.until_boot_ms.reset();
    save_locked();
  }
  changed_.notify_one();
  MK_LOG_INFO(kLog, "cooldown: armed by {} (limit in {}ms)", recording_id, time_left_ms);
}

void RecordingCooldown::disarm(const std::string& recording_id) {
  {
    std::lock_guard lock(mu_);
    if (!core_.file.armed || core_.file.recording_id != recording_id) return;
    clear_locked();
    save_locked();
  }
  changed_.notify_one();
  MK_LOG_INFO(kLog, "cooldown: disarmed (limit raised) for {}", recording_id);
}

audio::CooldownOutcome RecordingCooldown::finish(const Emit& emit,
                                                 const std::string& recording_id) {
  {
    std::lock_guard lock(mu_);
    if (!core_.file.armed || core_.file.recording_id != recording_id) return {};
    core_.file.armed = false;
    // finish recomputes the wall deadline from the present moment, replacing arm's estimate, and
    // starts a boot deadline of the same length.
    core_.file.until_utc_ms = sat_add(sat_add(local_now_ms(), kCooldownMs), offset_ms());
    core_.until_boot_ms = sat_add(boot_now_ms(), static_cast<std::uint64_t>(kCooldownMs));
    save_locked();
  }
  changed_.notify_one();
  const std::uint64_t left = remaining_ms();
  MK_LOG_INFO(kLog, "cooldown: started after {}, {}ms", recording_id, left);
  emit_changed(emit, left, true);
  return {.started = true, .remaining_ms = left};
}

void RecordingCooldown::discard(const Emit& emit, const std::string& recording_id) {
  {
    std::lock_guard lock(mu_);
    // Unlike disarm, this does not require armed, so a cancelled recording also clears a cooldown
    // it has already started.
    if (core_.file.recording_id != recording_id) return;
    clear_locked();
    save_locked();
  }
  changed_.notify_one();
  MK_LOG_INFO(kLog, "cooldown: discarded with cancelled {}", recording_id);
  emit_changed(emit, 0, false);
}

bool RecordingCooldown::started_in_cooldown(const std::string& recording_id,
                                            std::int64_t start_unix_ms) const {
  std::lock_guard lock(mu_);
  const CooldownFile& f = core_.file;
  // A start counts only when it lies from until_utc_ms - kCooldownMs up to, but not including,
  // until_utc_ms - kLastMinuteMs; the recording that set the cooldown, an armed file or no
  // deadline never count.
  if (f.recording_id == recording_id || f.armed || f.until_utc_ms == 0) return false;
  return start_unix_ms >= sat_sub(f.until_utc_ms, kCooldownMs) &&
         start_unix_ms < sat_sub(f.until_utc_ms, kLastMinuteMs);
}

void RecordingCooldown::wait_changed() { changed_.wait(); }

bool RecordingCooldown::wait_changed_for(std::chrono::steady_clock::duration timeout) {
  return changed_.wait_for(timeout);
}

void RecordingCooldown::wake() { changed_.notify_one(); }

}  // namespace mk::cooldown

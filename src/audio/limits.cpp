/*
 * Decides on each evaluation whether a recording must stop, and keeps the countdown and warnings
 * shown to the pages in step with that decision. evaluate takes the recorded time and the current
 * file size. It checks for a stalled file, derives a deadline from the shared free-disk cell,
 * picks the earlier of that deadline and the plan limit, then checks the fixed size and duration
 * caps. Values from other threads come in through LimitCells, and the size is published back
 * there. A countdown is announced once recorded time enters the lead window before the limit, and
 * it is cleared through the host when no limit applies or the limit moves so that recorded time
 * lies before its window.
 */
#include "audio/limits.hpp"

#include <limits>

#include "core/logging.hpp"

namespace mk::audio::recorder {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::recorder";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Recorded ms at which `free_bytes` (0 = unknown) run out at the MP3 byte rate; 0 = none.
std::uint64_t disk_deadline(std::uint64_t recorded_ms, std::uint64_t free_bytes) {
  // Free bytes of 0 mean the cell holds no reading, so no deadline applies.
  if (free_bytes == 0) return 0;
  // The reserve is kept free; with free space at or below it, usable is 0 and the deadline is the
  // current recorded time.
  const std::uint64_t usable = free_bytes > kDiskReserveBytes ? free_bytes - kDiskReserveBytes : 0;
  // usable × 1000 / 24000 without overflow: usable / 24 loses nothing of the integer result.
  const std::uint64_t left_ms = usable / (kMp3BytesPerSecond / 1000);
  // Saturates at the uint64 maximum instead of wrapping around.
  const std::uint64_t deadline = left_ms > kU64Max - recorded_ms ? kU64Max : recorded_ms + left_ms;
  // 0 means no deadline, so an exhausted disk at 0 ms recorded yields 1 and still counts as a
  // deadline.
  return deadline == 0 ? 1 : deadline;
}

}  // namespace

std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::User:
      return "user";
    case StopReason::SystemSleep:
      return "system_sleep";
    case StopReason::WriteFailed:
      return "write_failed";
    case StopReason::PlanLimit:
      return "plan_limit";
    case StopReason::DiskSpace:
      return "disk_space";
    case StopReason::FileSizeLimit:
      return "file_size_limit";
    case StopReason::DurationLimit:
      return "duration_limit";
    case StopReason::Invalid:
      break;
  }
  // Invalid, and any value outside the enum, map to an empty string.
  return "";
}

RecordingLimits::RecordingLimits(std::string recording_id, LimitCells cells, RecorderHost& host)
    : id_(std::move(recording_id)), cells_(std::move(cells)), host_(host) {}

std::optional<StopReason> RecordingLimits::evaluate(std::uint64_t recorded_ms,
                                                    std::uint64_t size_bytes) {
  // The size is published before any check, so readers see it even when this call stops the
  // recording.
  cells_.file_size_bytes->store(size_bytes);

  // A file that stopped growing: a full disk, a broken mount, an encoder failing every block.
  const std::uint64_t since_growth =
      recorded_ms > last_growth_ms_ ? recorded_ms - last_growth_ms_ : 0;
  // Stops when the size has not grown for longer than the stall window; last_size_ and
  // last_growth_ms_ move only at the end of a call that returns no stop.
  if (size_bytes <= last_size_ && since_growth > kWriteStallMs) {
    MK_LOG_ERROR(kLog, "Sustained write failure (file not growing {}ms) — aborting capture",
                 kWriteStallMs);
    cells_.output_failed->store(true);
    return StopReason::WriteFailed;
  }

  const std::uint64_t free_bytes = cells_.free_disk_bytes->load();
  // The deadline is recomputed only on the first call or when the free-space reading changes, so
  // between readings it stays fixed while recorded time moves toward it.
  if (!evaluated_ || free_bytes != disk_basis_) {
    disk_deadline_ms_ = disk_deadline(recorded_ms, free_bytes);
    disk_basis_ = free_bytes;
  }

  const std::uint64_t plan_ms = cells_.plan.max_recording_ms->load();
  const bool free_plan = cells_.plan.free_plan->load();
  std::optional<Limit> limit;
  // When both limits apply the earlier one wins; on a tie the plan limit is chosen, because the
  // comparison is strict.
  if (plan_ms != 0 && disk_deadline_ms_ != 0) {
    limit = disk_deadline_ms_ < plan_ms ? Limit{disk_deadline_ms_, true} : Limit{plan_ms, false};
  } else if (plan_ms != 0) {
    limit = Limit{plan_ms, false};
  } else if (disk_deadline_ms_ != 0) {
    limit = Limit{disk_deadline_ms_, true};
  }

  if (!limit) {
    clear_countdown();
  } else {
    // Reaching the chosen limit stops the recording before the size and duration caps are checked.
    if (recorded_ms >= limit->ms)
      return limit->is_disk ? StopReason::DiskSpace : StopReason::PlanLimit;
    const std::uint64_t window_start =
        limit->ms > kCountdownLeadMs ? limit->ms - kCountdownLeadMs : 0;
    // An unchanged countdown is not sent again, which also keeps the cooldown from being armed
    // again.
    if (countdown_ && same_as_announced(*limit)) {
      // Still the countdown on show.
    } else if (recorded_ms < window_start) {
      clear_countdown();
    } else {
      announce(*limit, recorded_ms, free_plan);
    }
  }

  // The hard caps come before the warnings, so a call that crosses a cap returns a stop without a
  // warning.
  if (size_bytes >= kSizeLimitBytes) return StopReason::FileSizeLimit;
  if (recorded_ms >= kDurationLimitMs) return StopReason::DurationLimit;
  if (size_bytes >= kSizeWarningBytes && !size_warned_) {
    size_warned_ = true;
    emit(host_, RecordingWarningPayload{.id = id_,
                                        .kind = "file_size",
                                        .message = "File size approaching 1.5 GB limit",
                                        .remaining_minutes = std::nullopt});
  }
  if (recorded_ms >= kDurationWarningMs && !duration_warned_) {
    duration_warned_ = true;
    emit(host_, RecordingWarningPayload{.id = id_,
                                        .kind = "duration",
                                        .message = "Recording approaching 5 hour limit",
                                        .remaining_minutes = std::nullopt});
  }

  evaluated_ = true;
  if (size_bytes > last_size_) {
    last_size_ = size_bytes;
    last_growth_ms_ = recorded_ms;
  }
  return std::nullopt;
}

bool RecordingLimits::same_as_announced(const Limit& limit) const {
  if (countdown_->is_disk != limit.is_disk) return false;
  // Plan limits must match exactly; disk deadlines shift with every new free-space reading, so a
  // move within the slack keeps the current countdown.
  if (!limit.is_disk) return countdown_->ms == limit.ms;
  const std::uint64_t moved =
      limit.ms > countdown_->ms ? limit.ms - countdown_->ms : countdown_->ms - limit.ms;
  return moved <= kDiskCountdownSlackMs;
}

void RecordingLimits::announce(const Limit& limit, std::uint64_t recorded_ms, bool free_plan) {
  const bool upgrade = !limit.is_disk && free_plan;
  // The time left is positive here, because announce runs only while recorded_ms is below
  // limit.ms.
  if (upgrade) host_.arm_cooldown(id_, limit.ms - recorded_ms);
  emit(host_, CountdownPayload{.id = id_,
                               .limit_ms = limit.ms,
                               .reason = limit.is_disk ? "disk" : "plan",
                               .upgrade_available = upgrade});
  countdown_ = limit;
}

void RecordingLimits::clear_countdown() {
  // With no countdown on show nothing is disarmed or sent, so repeated calls emit no duplicate
  // events.
  if (!countdown_) return;
  host_.disarm_cooldown(id_);
  emit(host_, CountdownClearedPayload{.id = id_});
  countdown_.reset();
}

}  // namespace mk::audio::recorder

// audio/limits.hpp: the limits of a running recording and its five-minute countdown.
//
// After every pump of the timeline the processing loop calls `RecordingLimits::evaluate` once
// with the recorded time (pauses excluded) and the encoder's byte count. The evaluation publishes
// the file size, notices a file that stopped growing, works out when the free disk space runs out,
// counts down the last five minutes before the plan's longest recording or that disk deadline
// (arming the recording cooldown for a free-plan limit), stops at the file-size and duration
// ceilings and warns once before each.
//
//   RecordingLimits limits(id, cells, host);
//   if (auto reason = limits.evaluate(recorded_ms, sink.bytes_written())) stop(*reason);
//
// Processing thread only. The shared cells are read with one atomic load per evaluation, so a
// plan change or a new free-space reading takes effect at the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/events.hpp"

namespace mk {

// The plan's two cells as the recorder reads them; `SubscriptionLimits` owns and writes them.
struct PlanLimitHandles {
  std::shared_ptr<std::atomic<std::uint64_t>> max_recording_ms;  // 0 = no limit
  std::shared_ptr<std::atomic<bool>> free_plan;
};

}  // namespace mk

namespace mk::audio::recorder {

// Why a recording's capture ended; the text is what "recording-stopped" carries.
enum class StopReason : std::uint8_t {
  Invalid = 0,
  User,
  SystemSleep,
  WriteFailed,
  PlanLimit,
  DiskSpace,
  FileSizeLimit,
  DurationLimit,
};
// "user", "system_sleep", "write_failed", "plan_limit", "disk_space", "file_size_limit",
// "duration_limit".
std::string_view stop_reason_text(StopReason reason);

inline constexpr std::uint64_t kWriteStallMs = 3000;
inline constexpr std::uint64_t kDiskReserveBytes = 500'000'000;
inline constexpr std::uint64_t kMp3BytesPerSecond = 24'000;  // 192 kbit/s
inline constexpr std::uint64_t kCountdownLeadMs = 300'000;
inline constexpr std::uint64_t kSizeWarningBytes = 1'400'000'000;
inline constexpr std::uint64_t kSizeLimitBytes = 1'500'000'000;
inline constexpr std::uint64_t kDurationWarningMs = 17'640'000;  // 4 h 54 min
inline constexpr std::uint64_t kDurationLimitMs = 17'940'000;    // 4 h 59 min
// A disk deadline that moved by no more than this is still the countdown on show: the free space
// is re-read while the file grows, and every reading would otherwise announce a "new" limit.
inline constexpr std::uint64_t kDiskCountdownSlackMs = 1000;

// The session's cells the evaluation reads and writes.
struct LimitCells {
  std::shared_ptr<std::atomic<std::uint64_t>> file_size_bytes;  // written every evaluation
  std::shared_ptr<std::atomic<bool>> output_failed;             // set on a write stall
  PlanLimitHandles plan;                                        // read
  std::shared_ptr<std::atomic<std::uint64_t>> free_disk_bytes;  // read; 0 = unknown
};

class RecordingLimits {
 public:
  // `host` must outlive the limits.
  RecordingLimits(std::string recording_id, LimitCells cells, RecorderHost& host);

  // One evaluation: nothing to go on, or the reason to stop (WriteFailed, PlanLimit, DiskSpace,
  // FileSizeLimit or DurationLimit).
  std::optional<StopReason> evaluate(std::uint64_t recorded_ms, std::uint64_t size_bytes);

  bool countdown_on_show() const noexcept { return countdown_.has_value(); }
  // Recorded ms at which the free space runs out; 0 = none.
  std::uint64_t disk_deadline_ms() const noexcept { return disk_deadline_ms_; }

 private:
  struct Limit {
    std::uint64_t ms = 0;
    bool is_disk = false;
  };

  bool same_as_announced(const Limit& limit) const;
  void announce(const Limit& limit, std::uint64_t recorded_ms, bool free_plan);
  void clear_countdown();

  const std::string id_;
  const LimitCells cells_;
  RecorderHost& host_;

  bool evaluated_ = false;
  std::uint64_t last_size_ = 0;
  std::uint64_t last_growth_ms_ = 0;
  std::uint64_t disk_deadline_ms_ = 0;
  std::uint64_t disk_basis_ = 0;
  std::optional<Limit> countdown_;  // the limit the countdown on show announced
  bool size_warned_ = false;
  bool duration_warned_ = false;
};

}  // namespace mk::audio::recorder

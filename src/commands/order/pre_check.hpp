// commands/order/pre_check.hpp: the verdict on each file the user picked for an import — size,
// duration, a picture track — before anything is sent.
//
// Blocks its thread (the blocking pool); the probes of one call run a bounded number at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::commands::order {

enum class PreCheckStatus : std::uint8_t { Ok, RejectedSize, RejectedDuration, RejectedProbe };
MK_ENUM(PreCheckStatus, MK_VARIANT(Ok, "ok"), MK_VARIANT(RejectedSize, "rejected_size"),
        MK_VARIANT(RejectedDuration, "rejected_duration"),
        MK_VARIANT(RejectedProbe, "rejected_probe"))

struct PreCheckResult {
  std::string path;  // as the page sent it
  std::uint64_t size_bytes = 0;
  std::optional<double> duration_seconds;  // finite only
  bool has_video = false;
  PreCheckStatus status = PreCheckStatus::RejectedProbe;
  std::optional<std::string> probe_fail_reason;  // "exit", "timeout", "crash"
  std::optional<std::int32_t> probe_exit_code;

  friend bool operator==(const PreCheckResult&, const PreCheckResult&) = default;
};
MK_RECORD(PreCheckResult, MK_FIELD(path), MK_FIELD(size_bytes), MK_FIELD(duration_seconds),
          MK_FIELD(has_video), MK_FIELD(status), MK_FIELD(probe_fail_reason),
          MK_FIELD(probe_exit_code))

inline constexpr std::uint64_t kMaxExaminedBytes = 21474836480ULL;  // 20 GiB
inline constexpr std::uint64_t kMaxAudioOnlyBytes = 1610612736ULL;  // 1.5 GiB
inline constexpr double kMaxDurationSeconds = 18000.0;              // 5 h

// The verdict on one file.
PreCheckResult pre_check_one(const std::string& path);
// As `pre_check_one`, killing the probe tool after `probe_limit` (tests use a short one).
PreCheckResult pre_check_one(const std::string& path,
                             std::chrono::steady_clock::duration probe_limit);

// How many probes one call runs at once: about twice the cores.
std::size_t pre_check_parallelism();

// The verdicts in the order of `paths`.
std::vector<PreCheckResult> order_pre_check(const std::vector<std::string>& paths);

}  // namespace mk::commands::order

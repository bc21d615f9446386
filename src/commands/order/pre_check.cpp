// The import pre-check: one probe per file, a bounded number at a time, verdicts in order.
#include "commands/order/pre_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <thread>
#include <variant>

#include "core/fs.hpp"
#include "core/granted_paths.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "media/probe.hpp"

namespace mk::commands::order {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::order";

}  // namespace

PreCheckResult pre_check_one(const std::string& path) {
  return pre_check_one(path, media::probe::kProbeLimit);
}

PreCheckResult pre_check_one(const std::string& path,
                             std::chrono::steady_clock::duration probe_limit) {
  const auto started = std::chrono::steady_clock::now();
  PreCheckResult r;
  r.path = path;
  // Only a file the user picked or dropped in this session (its granted bytes, also behind a
  // repaired non-UTF-8 name). Anything else is refused before the disk is asked, so the page
  // learns nothing of it, not even whether it exists.
  const std::optional<std::filesystem::path> local =
      granted_paths::resolve(path, granted_paths::Kind::Opened);
  if (!local) {
    MK_LOG_WARN(kLog, "pre_check_one: {} was not picked in this session — refused",
                debug_quote(path));
    r.status = PreCheckStatus::RejectedProbe;
    return r;
  }

  struct stat st {};
  if (::stat(local->c_str(), &st) != 0) {
    r.status = PreCheckStatus::RejectedProbe;
    return r;
  }
  // A device, a pipe or a file of /proc has no length worth judging and is not probed.
  if (!fs::is_data_file(*local)) {
    r.status = PreCheckStatus::RejectedProbe;
    return r;
  }
  r.size_bytes = static_cast<std::uint64_t>(st.st_size);
  if (r.size_bytes > kMaxExaminedBytes) {
    r.status = PreCheckStatus::RejectedSize;
    return r;
  }

  const media::probe::ProbeResult probed = media::probe::probe(*local, probe_limit);
  if (const auto* failed = std::get_if<media::probe::ProbeError>(&probed)) {
    using Kind = media::probe::ProbeError::Kind;
    switch (failed->kind) {
      case Kind::SidecarUnavailable:
        // A probe that could not run proves nothing about the file: refuse rather than pass.
        r.status = PreCheckStatus::RejectedProbe;
        r.probe_fail_reason = "unavailable";
        return r;
      case Kind::Rejected:
        r.status = PreCheckStatus::RejectedProbe;
        r.probe_fail_reason = "exit";
        r.probe_exit_code = failed->exit_code;
        return r;
      case Kind::Crashed:
        r.probe_fail_reason = failed->reason;
        r.probe_exit_code = failed->exit_code;
        if (failed->not_started) {
          r.status = PreCheckStatus::RejectedProbe;
          return r;
        }
        MK_LOG_WARN(kLog,
                    "pre_check_one: ffprobe {} (code={}) — degrading, will let server validate",
                    failed->reason, json::debug_text(failed->exit_code));
        r.status = PreCheckStatus::Ok;
        return r;
    }
    return r;
  }

  const auto& info = std::get<media::probe::ProbeInfo>(probed);
  const std::optional<double> d = info.duration_seconds;
  r.duration_seconds = d && std::isfinite(*d) ? d : std::nullopt;
  r.has_video = info.has_video;
  if (d && *d > kMaxDurationSeconds) {
    r.status = PreCheckStatus::RejectedDuration;
  } else if (r.size_bytes > kMaxAudioOnlyBytes && !info.has_video) {
    r.status = PreCheckStatus::RejectedSize;
  } else {
    r.status = PreCheckStatus::Ok;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    MK_LOG_INFO(kLog, "pre_check_one ok: {} bytes={} duration={} video={} elapsed_ms={}", path,
                r.size_bytes, json::debug_text(d), info.has_video ? "true" : "false",
                elapsed.count());
  }
  return r;
}

std::size_t pre_check_parallelism() {
  return std::max<std::size_t>(2,
                               2 * static_cast<std::size_t>(std::thread::hardware_concurrency()));
}

std::vector<PreCheckResult> order_pre_check(const std::vector<std::string>& paths) {
  std::vector<std::optional<PreCheckResult>> slots(paths.size());
  std::atomic<std::size_t> next{0};
  // Each worker takes the next position until none is left; a file whose check throws leaves its
  // slot empty and the others keep their order.
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      try {
        slots[i] = pre_check_one(paths[i]);
      } catch (const std::exception& e) {
        MK_LOG_WARN(kLog, "pre_check_one failed for {}: {}", paths[i], e.what());
      }
    }
  };

  const std::size_t workers = std::min(pre_check_parallelism(), paths.size());
  std::vector<std::thread> helpers;
  if (workers > 1) helpers.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread works too
    }
  }
  work();
  for (auto& t : helpers) t.join();

  std::vector<PreCheckResult> out;
  out.reserve(paths.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace mk::commands::order

// support/media_files.hpp: small real media files made by the ffmpeg beside the test program, and
// the descriptors and threads the process holds while a step runs (header only; the users link
// mk_test_temp_dir for the include path and mk_media for the tool runner).
//
//   ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "sine=d=1", (dir / "a.mp3").string()}));
//   testing::ProcessPeaks peaks;
//   auto results = testing::watch_peaks(peaks, [&] { return order_pre_check(paths); });
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "media/sidecar.hpp"

namespace mk::testing {

// Runs the real ffmpeg beside the program with `args` (quiet, overwriting); true when it made its
// file.
inline bool make_media(std::vector<std::string> args) {
  auto cmd = media::sidecar::command_for("ffmpeg");
  if (!cmd) return false;
  cmd->args = {"-nostdin", "-v", "error", "-y"};
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  auto ran = media::sidecar::run(*cmd, media::sidecar::RunOptions{});
  return ran.ok() && ran.value().exit_code == 0;
}

// How many entries `folder` holds ("/proc/self/fd": open descriptors, "/proc/self/task": threads).
inline std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

struct ProcessPeaks {
  std::size_t fds_before = 0;
  std::size_t threads_before = 0;
  std::size_t peak_fds = 0;  // the sampler's own directory handle included
  std::size_t peak_threads = 0;
  std::size_t fds_after = 0;
};

// Runs `step` while a thread samples the process's descriptors and threads every millisecond; its
// result.
template <class Step>
auto watch_peaks(ProcessPeaks& peaks, Step&& step) {
  peaks.fds_before = entries_in("/proc/self/fd");
  peaks.threads_before = entries_in("/proc/self/task");
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak_fds{0};
  std::atomic<std::size_t> peak_threads{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak_fds = std::max(peak_fds.load(), entries_in("/proc/self/fd"));
      peak_threads = std::max(peak_threads.load(), entries_in("/proc/self/task"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto result = step();
  done = true;
  sampler.join();
  peaks.peak_fds = peak_fds.load();
  peaks.peak_threads = peak_threads.load();
  peaks.fds_after = entries_in("/proc/self/fd");
  return result;
}

}  // namespace mk::testing

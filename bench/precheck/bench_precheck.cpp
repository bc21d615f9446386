// precheck_bench: the import pre-check over many small real media files (a WAV, an MP4 with a
// picture track and an MP3, made here by the ffmpeg beside the program, under many names), probed
// by the real ffprobe beside the program.
//
// Prints, per round: the wall time, the peak of this process's open descriptors and threads while
// the files are probed (sampled from a thread every millisecond), and what is left after.
//
//   build/bench/precheck/precheck_bench [files=200] [rounds=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "commands/order/pre_check.hpp"
#include "media/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

bool ffmpeg(std::vector<std::string> args) {
  auto cmd = mk::media::sidecar::command_for("ffmpeg");
  if (!cmd) return false;
  cmd->args = {"-nostdin", "-v", "error", "-y"};
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  auto ran = mk::media::sidecar::run(*cmd, mk::media::sidecar::RunOptions{});
  return ran.ok() && ran.value().exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  const fs::path dir = fs::temp_directory_path() / fmt::format("precheck_bench.{}", ::getpid());
  fs::create_directories(dir);
  const char* kinds[] = {"tone.wav", "clip.mp4", "voice.mp3"};
  if (!ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", (dir / kinds[0]).string()}) ||
      !ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "mpeg4",
               (dir / kinds[1]).string()}) ||
      !ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=3", "-c:a", "libmp3lame",
               (dir / kinds[2]).string()})) {
    std::fprintf(stderr, "ffmpeg beside the program could not make the media\n");
    fs::remove_all(dir);
    return 1;
  }
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    const fs::path p = dir / fmt::format("{}-{}", i, kinds[i % 3]);
    fs::create_hard_link(dir / kinds[i % 3], p);
    paths.push_back(p.string());
  }

  fmt::print("pre-check of {} files, {} probes at once ({} hardware threads)\n", files,
             mk::commands::order::pre_check_parallelism(), std::thread::hardware_concurrency());
  int failures = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::size_t fds_before = entries_in("/proc/self/fd");
    const std::size_t threads_before = entries_in("/proc/self/task");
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
    const auto start = Clock::now();
    const auto results = mk::commands::order::order_pre_check(paths);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();

    int ok = 0;
    for (const auto& r : results) ok += r.status == mk::commands::order::PreCheckStatus::Ok;
    failures += static_cast<int>(paths.size()) - ok;
    fmt::print(
        "round {}: {:.3f} s ({:.1f} ms per file), {} ok of {}; open descriptors {} before, peak {} "
        "(+{}), {} after; threads {} before, peak {}\n",
        round, seconds, seconds * 1000.0 / files, ok, results.size(), fds_before, peak_fds.load(),
        peak_fds.load() - fds_before, entries_in("/proc/self/fd"), threads_before,
        peak_threads.load());
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

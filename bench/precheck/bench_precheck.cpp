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
#include "support/media_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  const fs::path dir = fs::temp_directory_path() / fmt::format("precheck_bench.{}", ::getpid());
  fs::create_directories(dir);
  const char* kinds[] = {"tone.wav", "clip.mp4", "voice.mp3"};
  if (!mk::testing::make_media(
          {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", (dir / kinds[0]).string()}) ||
      !mk::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                                "-c:v", "mpeg4", (dir / kinds[1]).string()}) ||
      !mk::testing::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=3", "-c:a",
                                "libmp3lame", (dir / kinds[2]).string()})) {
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
    mk::testing::ProcessPeaks peaks;
    const auto start = Clock::now();
    const auto results = mk::testing::watch_peaks(
        peaks, [&] { return mk::commands::order::order_pre_check(paths); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int ok = 0;
    for (const auto& r : results) ok += r.status == mk::commands::order::PreCheckStatus::Ok;
    failures += static_cast<int>(paths.size()) - ok;
    fmt::print(
        "round {}: {:.3f} s ({:.1f} ms per file), {} ok of {}; open descriptors {} before, peak {} "
        "(+{}), {} after; threads {} before, peak {}\n",
        round, seconds, seconds * 1000.0 / files, ok, results.size(), peaks.fds_before,
        peaks.peak_fds, peaks.peak_fds - peaks.fds_before, peaks.fds_after, peaks.threads_before,
        peaks.peak_threads);
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

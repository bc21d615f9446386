// extract_bench: the sound of a 1-hour video (small picture, low rate; made once with ffmpeg and
// kept beside this program) extracted by `audio_extractor::extract` — probe, decision, the tool
// under its watchdog — next to the same ffmpeg command line started alone with posix_spawn. The
// runs alternate so that a change of load on the machine falls on both alike.
//
// Prints each run's seconds, the median of each side and their ratio (goal: within 5 %), and the
// probe's own time, which `extract` spends before the tool starts.
//
//   build/bench/extract/extract_bench [runs=5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/audio_extractor.hpp"
#include "media/probe.hpp"
#include "media/sidecar.hpp"
#include "rt/cancel.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ax = mk::media::audio_extractor;
namespace sidecar = mk::media::sidecar;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs `program` with `args`, stdin and output on /dev/null, and waits; its exit code or -1.
int spawn_and_wait(const fs::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  const std::string p = program.string();
  argv.push_back(const_cast<char*>(p.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, p.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto tools = sidecar::tools_dir();
  auto ffmpeg = sidecar::command_for("ffmpeg");
  if (!tools || !ffmpeg || !fs::exists(ffmpeg->program)) {
    std::fprintf(stderr, "no ffmpeg beside the program\n");
    return 1;
  }

  // The source, made once: 1 h of 32x24 video at 1 frame a second and a 44.1 kHz AAC tone.
  const fs::path video = *tools / "hour.mp4";
  if (!fs::exists(video)) {
    std::printf("making %s ...\n", video.c_str());
    std::fflush(stdout);
    const fs::path partial = *tools / "hour.partial.mp4";
    const auto t = Clock::now();
    const int code =
        spawn_and_wait(ffmpeg->program, {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=32x24:rate=1:duration=3600", "-f", "lavfi",
                                         "-i", "sine=frequency=440:duration=3600", "-c:v", "mpeg4",
                                         "-c:a", "aac", "-b:a", "96k", partial.string()});
    if (code != 0) {
      std::fprintf(stderr, "ffmpeg could not make the source (%d)\n", code);
      return 1;
    }
    fs::rename(partial, video);
    std::printf("made in %.1f s\n", seconds_since(t));
  }
  std::printf("source: %s, %.1f MB\n", video.c_str(),
              static_cast<double>(fs::file_size(video)) / 1e6);

  const fs::path work = fs::temp_directory_path() / fmt::format("mk-extract-bench-{}", ::getpid());
  const fs::path scratch = work / "upload_extract";
  fs::create_directories(scratch);
  const fs::path alone_out = work / "alone.m4a.extract.tmp";
  // The command line the extractor gives ffmpeg for AAC in an mp4 with video.
  const std::vector<std::string> alone_args = {"-nostdin",
                                               "-protocol_whitelist",
                                               "file",
                                               "-format_whitelist",
                                               std::string(sidecar::kMediaFormats),
                                               "-i",
                                               video.string(),
                                               "-vn",
                                               "-map",
                                               "0:a",
                                               "-c",
                                               "copy",
                                               "-f",
                                               "ipod",
                                               "-y",
                                               alone_out.string()};

  // One side of a run; false when it failed.
  double size_mb = 0;
  auto run_extract = [&](double& seconds) {
    const auto t = Clock::now();
    const auto r = ax::extract(video, scratch, mk::rt::CancellationToken{});
    seconds = seconds_since(t);
    if (r.action != ax::ExtractionAction::Extracted) {
      std::fprintf(stderr, "extract failed: %s\n", r.reason.value_or("").c_str());
      return false;
    }
    size_mb = static_cast<double>(r.new_size_bytes.value_or(0)) / 1e6;
    fs::remove_all(fs::path(r.new_path).parent_path());
    return true;
  };
  auto run_alone = [&](double& seconds) {
    const auto t = Clock::now();
    const int code = spawn_and_wait(ffmpeg->program, alone_args);
    seconds = seconds_since(t);
    fs::remove(alone_out);
    if (code != 0) std::fprintf(stderr, "ffmpeg alone failed (%d)\n", code);
    return code == 0;
  };

  std::vector<double> extracted, alone, probed;
  for (int i = 0; i < runs; ++i) {
    double te = 0, ta = 0;
    // Alternate which side goes first, so neither always meets a warm or a cold cache.
    const bool ok =
        i % 2 == 0 ? run_extract(te) && run_alone(ta) : run_alone(ta) && run_extract(te);
    if (!ok) return 1;
    // The probe alone: the part of `extract` that comes before the tool runs.
    const auto t = Clock::now();
    (void)mk::media::probe::probe(video);
    const double tp = seconds_since(t);
    extracted.push_back(te);
    alone.push_back(ta);
    probed.push_back(tp);
    std::printf("run %d: extract %.3f s (%.1f MB out), ffmpeg alone %.3f s, probe alone %.3f s\n",
                i + 1, te, size_mb, ta, tp);
  }
  fs::remove_all(work);

  const double me = median(extracted);
  const double ma = median(alone);
  const double mp = median(probed);
  std::printf("median: extract %.3f s, ffmpeg alone %.3f s, ratio %.3f (%+.1f %%)\n", me, ma,
              me / ma, (me / ma - 1) * 100);
  std::printf("median probe %.3f s; extract against probe + ffmpeg alone: ratio %.3f (%+.1f %%)\n",
              mp, me / (ma + mp), (me / (ma + mp) - 1) * 100);
  return 0;
}

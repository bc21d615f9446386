// Prints what a recording costs the whole process, recorded in real time (the timeline follows
// the monotonic clock, so it cannot be fed faster) through a private PulseAudio daemon:
//   - CPU seconds (user + system, every thread of this process: capture, processing, encoding,
//     the PulseAudio client) per recorded minute, and as a share of one core (goal: under 3%);
//   - the same by thread, each against LAME alone encoding the same length in the same run;
//   - the process's peak resident memory (goal: under 60 MiB without the web view);
//   - start-to-first-block latency: from calling `RecordingSession::start` until the processing
//     thread has the first system-audio block (and, from the level events, the first microphone
//     block), and how long `start` itself took.
// The recording has both sources and every stage on (echo cancellation, speech detector, look-
// ahead gain): a 1000 Hz tone into a null sink's monitor and a 300 Hz tone into the virtual
// microphone, played with low-latency players as a real sound card would deliver them.
//
//   build-*/bench/recorder/bench_recorder [--seconds 60]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/session.hpp"
#include "common/lame_floor.hpp"
#include "support/pulse_daemon.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Counts nothing but the moments the bench needs; every service call is a no-op.
class BenchHost final : public mk::audio::RecorderHost {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != "audio-level") return;
    std::lock_guard lock(mu_);
    if (!first_mic_ && payload["mic"].is_number() && payload["mic"].get<double>() > 0.0)
      first_mic_ = Clock::now();
  }
  void arm_cooldown(const std::string&, std::uint64_t) override {}
  void disarm_cooldown(const std::string&) override {}
  mk::audio::CooldownOutcome finish_cooldown(const std::string&) override { return {}; }
  void discard_cooldown(const std::string&) override {}
  void set_recording_idle() override {}
  void clear_recording_org() override {}
  void update_tray() override {}
  void hide_overlay() override {}
  void present_limit_finished(std::uint64_t, std::string_view,
                              mk::audio::CooldownOutcome) override {}

  std::optional<Clock::time_point> first_mic() {
    std::lock_guard lock(mu_);
    return first_mic_;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> first_mic_;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

// CPU seconds of each thread of this process so far, by thread name.
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 13) continue;  // utime and stime are the 12th and 13th after the name
    out[line.substr(open + 1, close - open - 1)] += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return out;
}

// Voluntary context switches (wake-ups after a wait) of each thread of this process so far, by
// thread name.
std::map<std::string, long> wakeups_by_thread() {
  std::map<std::string, long> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line, name;
    long switches = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
    out[name] += switches;
  }
  return out;
}

constexpr double kSystemToneHz = 1000;
constexpr double kMicToneHz = 300;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));

  auto pa = mk::test::PulseDaemon::start();
  if (!pa) {
    std::fprintf(stderr, "bench_recorder: PulseAudio did not start: %s\n",
                 mk::test::PulseDaemon::last_error().c_str());
    return 1;
  }
  const fs::path dir = mk::test::make_temp_dir("mk-bench-recorder");
  const auto sys_wav = mk::test::write_sine_wav(dir / "sys.wav", kSystemToneHz, 0.3, seconds + 20);
  const auto mic_wav = mk::test::write_sine_wav(dir / "mic.wav", kMicToneHz, 0.2, seconds + 20);
  // 20 ms buffers: the daemon's default 2 s makes a null sink's monitor start seconds late.
  pid_t sys_player = pa->play_into("spk_a", sys_wav, 20);
  pid_t mic_player = pa->play_into_mic(mic_wav, 20);
  // Both players running, and the daemon past its first 2 s: a fresh null sink renders that much
  // at once, and its monitor gives nothing more until the time is over, whatever a client asks
  // for. Starting sooner measures the daemon's start, not the capture's.
  std::this_thread::sleep_for(3s);

  auto host = std::make_shared<BenchHost>();
  mk::PlanLimitHandles plan{std::make_shared<std::atomic<std::uint64_t>>(0),
                            std::make_shared<std::atomic<bool>>(false)};
  auto free_disk = std::make_shared<std::atomic<std::uint64_t>>(0);
  mk::audio::RecordingOptions opts;
  opts.include_mic = true;
  opts.system_device_id = "default";
  opts.mic_device_id = pa->options().mic_source;

  mk::bench::LameFloor floor(seconds, kSystemToneHz, kMicToneHz, std::chrono::seconds(seconds));
  const double rss_before = peak_rss_mib();
  const double cpu_before = cpu_seconds();
  const auto t0 = Clock::now();
  auto session = mk::audio::RecordingSession::start(opts, dir / "drafts", host, plan, free_disk);
  const auto t_started = Clock::now();
  if (!session.ok()) {
    std::fprintf(stderr, "bench_recorder: start failed: %s\n", session.error().debug().c_str());
    return 1;
  }
  // The processing thread stamps every system block it takes into `last_system_audio_ms`.
  const std::uint64_t stamp0 = (*session)->last_system_audio_ms();
  std::optional<Clock::time_point> first_sys;
  while ((*session)->elapsed_ms() < static_cast<std::uint64_t>(seconds) * 1000) {
    if (!first_sys && (*session)->last_system_audio_ms() != stamp0) first_sys = Clock::now();
    std::this_thread::sleep_for(first_sys ? 50ms : 1ms);
  }
  const auto threads = cpu_by_thread();
  const auto wakeups = wakeups_by_thread();
  auto path = std::move(**session).stop();
  const auto t_end = Clock::now();
  const double lame_cpu = floor.join();
  // The floor's thread is the benchmark's, not the recording's.
  const double cpu = cpu_seconds() - cpu_before - lame_cpu;
  if (!path.ok()) {
    std::fprintf(stderr, "bench_recorder: stop failed: %s\n", path.error().debug().c_str());
    return 1;
  }

  const double recorded_min = seconds / 60.0;
  std::printf(
      "recording: %d s recorded in %.1f s, mic + system, echo cancellation, speech detector, "
      "look-ahead\n",
      seconds, ms_between(t0, t_end) / 1000.0);
  std::printf("file: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(*path)));
  std::printf(
      "CPU: %.2f s in total, %.2f s per recorded minute = %.2f%% of one core (goal < 3%%)\n", cpu,
      cpu / recorded_min, 100.0 * cpu / (seconds));
  std::printf("LAME alone, same length: %.2f s per minute; process / LAME = %.2fx\n",
              lame_cpu / recorded_min, cpu / lame_cpu);
  std::printf("  by thread (before stop), CPU s per recorded minute (x LAME alone):");
  for (const auto& [name, secs] : threads) {
    if (name == mk::bench::LameFloor::kThreadName) continue;
    std::printf(" %s %.2f (%.2fx);", name.c_str(), secs / recorded_min, secs / lame_cpu);
  }
  std::printf("\n");
  std::printf("  wake-ups per recorded second, by thread:");
  for (const auto& [name, n] : wakeups) {
    if (name == mk::bench::LameFloor::kThreadName) continue;
    std::printf(" %s %.0f;", name.c_str(), double(n) / seconds);
  }
  std::printf("\n");
  std::printf("peak resident memory: %.1f MiB (%.1f MiB before the recording; goal < 60 MiB)\n",
              peak_rss_mib(), rss_before);
  std::printf("start() returned after %.1f ms\n", ms_between(t0, t_started));
  if (first_sys) {
    std::printf("start to first system-audio block: %.1f ms\n", ms_between(t0, *first_sys));
  } else {
    std::printf("start to first system-audio block: none arrived\n");
  }
  if (auto m = host->first_mic()) {
    std::printf("start to first microphone block: %.1f ms (50 ms level-event resolution)\n",
                ms_between(t0, *m));
  }

  pa->stop_player(sys_player);
  pa->stop_player(mic_player);
  pa.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

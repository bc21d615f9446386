// Prints what the recorder's processing thread costs for its own work and for being paced by the
// clock, with no sound server: the processing loop of a recording (every stage on: echo
// cancellation, speech detector, look-ahead gain, residual ducking; MP3 into a temporary file)
// fed as the two capture threads feed it (a 1000 Hz tone as the microphone, a 440 Hz tone as the
// system audio, 1024-sample blocks two at a time), run twice at once in this process:
//   - paced: passes sleep in real time, as in a recording;
//   - unpaced: the same passes on a clock that moves by itself, so the loop never sleeps and its
//     stages run back to back with warm caches;
// each in CPU seconds per recorded minute, against LAME alone encoding the same length beside
// them (bench/common/lame_floor.hpp). Paced minus unpaced is what waking up every pass costs.
//
//   build/bench/recorder_loop/bench_recorder_loop [--seconds 60]
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.hpp"
#include "common/lame_floor.hpp"

namespace {

using namespace mk::audio;
using namespace mk::audio::recorder;
namespace fs = std::filesystem;

constexpr double kMicToneHz = 1000;
constexpr double kSystemToneHz = 440;
constexpr std::size_t kBlock = 1024;

class QuietHost final : public RecorderHost {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void arm_cooldown(const std::string&, std::uint64_t) override {}
  void disarm_cooldown(const std::string&) override {}
  CooldownOutcome finish_cooldown(const std::string&) override { return {}; }
  void discard_cooldown(const std::string&) override {}
  void set_recording_idle() override {}
  void clear_recording_org() override {}
  void update_tray() override {}
  void hide_overlay() override {}
  void present_limit_finished(std::uint64_t, std::string_view, CooldownOutcome) override {}
};

// The loop's clock. Each sleep hands the loop the blocks the captures would have read by then,
// and sets the stop cell once `seconds` have passed. Paced: the time is the real one and sleeps
// sleep. Unpaced: a sleep only moves the time on.
class FeedingClock final : public mk::rt::Clock {
 public:
  FeedingClock(bool paced, AudioSampleSender mic, AudioSampleSender sys, std::atomic<bool>& stop,
               double seconds)
      : paced_(paced), mic_(std::move(mic)), sys_(std::move(sys)), stop_(stop), seconds_(seconds) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    return paced_ ? std::chrono::steady_clock::now() : start_ + moved_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::steady_clock::duration d) const override {
    if (paced_) {
      std::this_thread::sleep_for(d);
    } else {
      moved_ += d;
    }
    const double elapsed_s = std::chrono::duration<double>(steady_now() - start_).count();
    // Two blocks at a time, as the capture threads send them.
    const auto due = static_cast<std::uint64_t>(elapsed_s * 48000) / (2 * kBlock) * (2 * kBlock);
    while (fed_ < due) {
      (void)mic_.try_send(TimestampedChunk{tone(kMicToneHz, 0.3), steady_now()});
      (void)sys_.try_send(TimestampedChunk{tone(kSystemToneHz, 0.3), steady_now()});
      fed_ += kBlock;
    }
    if (elapsed_s >= seconds_) stop_.store(true);
  }

 private:
  std::vector<float> tone(double hz, double amplitude) const {
    std::vector<float> out(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i)
      out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz *
                                                       static_cast<double>(fed_ + i) / 48000.0));
    return out;
  }

  const bool paced_;
  mutable AudioSampleSender mic_;
  mutable AudioSampleSender sys_;
  std::atomic<bool>& stop_;
  const double seconds_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::chrono::steady_clock::duration moved_{0};
  mutable std::uint64_t fed_ = 0;
};

// One recording's processing on the calling thread; its CPU seconds.
double record(bool paced, double seconds, const fs::path& output) {
  pthread_setname_np(pthread_self(), paced ? "loop-paced" : "loop-unpaced");
  auto cells = std::make_shared<SessionCells>();
  cells->mic_rate.store(48000);
  auto [mic_tx, mic_rx] = make_sample_channel();
  auto [sys_tx, sys_rx] = make_sample_channel();
  FeedingClock clock(paced, mic_tx, sys_tx, cells->stop, seconds);
  ProcessingInputs in;
  in.host = std::make_shared<QuietHost>();
  in.cells = cells;
  in.mic_rx = std::move(mic_rx);
  in.sys_rx = std::move(sys_rx);
  in.id = paced ? "paced" : "unpaced";
  in.output_path = output;
  in.mic_dropped = in.mic_rx.dropped();
  in.sys_dropped = in.sys_rx->dropped();
  in.plan = {std::make_shared<std::atomic<std::uint64_t>>(0),
             std::make_shared<std::atomic<bool>>(false)};
  in.include_mic = true;
  in.options = read_processing_options(true, true);
  in.clock = &clock;
  in.suspended = [] { return std::chrono::nanoseconds(0); };
  const double cpu0 = mk::bench::thread_cpu_seconds();
  const auto status = processing_loop(std::move(in));
  const double cpu = mk::bench::thread_cpu_seconds() - cpu0;
  if (!status.ok()) {
    std::fprintf(stderr, "bench_recorder_loop: %s\n", status.error().debug().c_str());
    std::exit(1);
  }
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));

  char dir_template[] = "/tmp/mk-bench-loop-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  mk::bench::LameFloor floor(seconds, kMicToneHz, kSystemToneHz, std::chrono::seconds(seconds));
  double paced = 0, unpaced = 0;
  std::thread paced_thread([&] { paced = record(true, seconds, dir / "paced.mp3"); });
  std::thread unpaced_thread([&] { unpaced = record(false, seconds, dir / "unpaced.mp3"); });
  paced_thread.join();
  unpaced_thread.join();
  const double lame = floor.join();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double minutes = seconds / 60.0;
  std::printf("processing loop, every stage on, %d s of two tones, no sound server:\n", seconds);
  std::printf(
      "  paced by the clock (as in a recording): %.2f CPU s per recorded minute = %.2fx "
      "LAME alone\n",
      paced / minutes, paced / lame);
  std::printf(
      "  unpaced (stages back to back):           %.2f CPU s per recorded minute = %.2fx "
      "LAME alone\n",
      unpaced / minutes, unpaced / lame);
  std::printf("  LAME alone, same length:                 %.2f CPU s per recorded minute\n",
              lame / minutes);
  std::printf("  waking up for each pass costs %.0f%% of the paced loop\n",
              100.0 * (paced - unpaced) / paced);
}

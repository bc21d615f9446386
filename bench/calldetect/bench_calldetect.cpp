// Prints what the call detector's loop costs:
//   - with no call, for MK_BENCH_SECONDS (default 10) of real time: the loop's turns (goal: none,
//     the loop has no periodic wake-up) and the CPU seconds of the process;
//   - a one-hour browser call on a hand-moved clock: a browser captures the microphone and plays
//     sound, its first two title probes find nothing and the third names the meeting; the clock
//     moves one second at a time, each move followed by one control message that lets the loop
//     look at it; then the microphone stops and the call ends. Printed: the turns by what woke the
//     loop (deadline turns are the loop's own wake-ups; control turns are the 3600 nudges), the
//     title probes, and the CPU seconds of the process for the whole hour.
//
//   MK_BENCH_SECONDS=30 build/bench/calldetect/bench_calldetect
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calldetect/calldetect.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "rt/thread.hpp"

namespace mk::calldetect {
namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Blocking work runs at once on the caller's thread; long work on its own thread.
class BenchExecutor final : public rt::Executor {
 public:
  explicit BenchExecutor(const rt::Clock& clock) : clock_(clock) {}
  ~BenchExecutor() override {
    for (auto& t : threads_) t.join();
  }
  void spawn_blocking(std::function<void()> fn) override {
    ++blocking_;
    fn();
  }
  void spawn_long(std::string name, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    threads_.push_back(rt::spawn_named(std::move(name), std::move(fn)));
  }
  void after(std::chrono::steady_clock::duration, std::function<void()>) override {}
  const rt::Clock& clock() const override { return clock_; }
  int blocking() const { return blocking_.load(); }

 private:
  const rt::Clock& clock_;
  std::atomic<int> blocking_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class QuietMic final : public MicActivityWatcher {
 public:
  explicit QuietMic(std::shared_ptr<SignalSender> out) : out_(std::move(out)) {}
  Status start(SignalSender signals) override {
    *out_ = std::move(signals);
    return {};
  }
  void rescan() override {}
  void stop() override {}

 private:
  std::shared_ptr<SignalSender> out_;
};

class QuietWake final : public WakeWatcher {
 public:
  Status start(SignalSender) override { return {}; }
  void stop() override {}
};

struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, long> by;

  long get(const std::string& k) {
    std::lock_guard lock(mu);
    return by[k];
  }
  void wait_above(const std::string& k, long n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return by[k] > n; });
  }
};

DetectorHooks hooks(rt::Executor& executor, const rt::Clock& clock,
                    std::shared_ptr<SignalSender> mic_out, std::shared_ptr<Turns> turns) {
  DetectorHooks h;
  h.executor = &executor;
  h.clock = &clock;
  h.data_dir = "/nonexistent";
  h.signed_in = [] { return true; };
  h.recording_active = [] { return false; };
  h.cooldown_remaining_ms = [] { return std::uint64_t{0}; };
  h.cooldown_applies = [] { return false; };
  h.emit = [](std::string_view, const nlohmann::ordered_json&) {};
  h.show_prompt = [] {};
  h.hide_prompt = [] {};
  h.main_visible_and_focused = [] { return false; };
  h.on_wake = [] {};
  h.mic_watcher = std::make_unique<QuietMic>(std::move(mic_out));
  h.wake_watcher = std::make_unique<QuietWake>();
  h.on_turn = [turns](std::string_view woken_by) {
    {
      std::lock_guard lock(turns->mu);
      ++turns->by[std::string(woken_by)];
    }
    turns->cv.notify_all();
  };
  return h;
}

void idle(int seconds) {
  BenchExecutor executor(rt::system_clock());
  auto turns = std::make_shared<Turns>();
  auto mic = std::make_shared<SignalSender>();
  auto handle = spawn(hooks(executor, rt::system_clock(), mic, turns));
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  long all = 0;
  {
    std::lock_guard lock(turns->mu);
    for (const auto& [k, v] : turns->by) all += v;
  }
  std::printf("no call, %d s of real time: loop turns %ld (goal 0), process CPU %.4f s\n", seconds,
              all, cpu);
  handle.reset();
}

void one_hour_browser_call() {
  rt::ManualClock clock;
  BenchExecutor executor(clock);
  auto turns = std::make_shared<Turns>();
  auto mic = std::make_shared<SignalSender>();
  DetectorHooks h = hooks(executor, clock, mic, turns);
  auto scans = std::make_shared<std::atomic<int>>(0);
  h.scan_windows = [scans](std::optional<std::uint32_t>, std::optional<BrowserKind>) {
    WindowScan scan;
    scan.titles = {"New Tab"};
    if (++*scans >= 3) scan.titles.push_back("Google Meet - abc-defg-hij");
    return scan;
  };
  auto handle = spawn(std::move(h));

  auto signal = [&](RawSignal s) {
    const long before = turns->get("signal");
    (void)mic->try_send(std::move(s));
    turns->wait_above("signal", before);
  };
  auto step = [&](std::chrono::steady_clock::duration d) {
    clock.advance(d);
    const long before = turns->get("control");
    handle->send(PromptShown{"bench"});
    turns->wait_above("control", before);
  };

  const double cpu0 = cpu_seconds();
  MicStarted mic_on;
  mic_on.name = "firefox";
  mic_on.pid = 4242;
  signal(mic_on);
  RenderStarted sound_on;
  sound_on.name = "firefox";
  sound_on.pid = 4242;
  signal(sound_on);
  for (int s = 0; s < 3600; ++s) step(1s);
  MicStopped mic_off;
  mic_off.name = "firefox";
  mic_off.pid = 4242;
  signal(mic_off);
  RenderStopped sound_off;
  sound_off.name = "firefox";
  sound_off.pid = 4242;
  signal(sound_off);
  for (int s = 0; s < 60; ++s) step(1s);
  const double cpu = cpu_seconds() - cpu0;

  std::printf(
      "one-hour browser call (manual clock, 1 s steps): deadline turns %ld, signal turns %ld "
      "(4 stream changes + title results), control turns %ld (nudges), title probes %d, process "
      "CPU %.3f s\n",
      turns->get("deadline"), turns->get("signal"), turns->get("control"), executor.blocking(),
      cpu);
  handle.reset();
}

}  // namespace
}  // namespace mk::calldetect

int main() {
  int seconds = 10;
  if (const char* s = std::getenv("MK_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  mk::calldetect::idle(seconds);
  mk::calldetect::one_hour_browser_call();
  return 0;
}

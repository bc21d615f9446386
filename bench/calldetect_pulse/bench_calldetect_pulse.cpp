// Prints what a volume storm costs the PulseAudio stream watcher: one playback stream on a private
// PulseAudio daemon gets N volume changes (a player's fade or a mixer dragged about), each a
// "change" event the watcher answers with an info request. Figures: the CPU seconds of the
// watcher's two threads ("calldetect-pulse" and its main loop "calldetect-pa"; goal: under 1 s
// for 10000 changes), the daemon's CPU for comparison, the wall time until the watcher has read
// the last answer, and the signals it sent (goal: none beyond the stream's one start).
//
//   build/bench/calldetect_pulse/bench_calldetect_pulse [--events 10000]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>

#include "calldetect/watchers.hpp"
#include "common/proc_stats.hpp"
#include "support/pulse_client.hpp"
#include "support/pulse_daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mk::calldetect::RawSignal;
using mk::calldetect::RenderStarted;

// The CPU seconds of this process's threads whose name starts with `prefix`.
double threads_cpu(const std::string& prefix) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    total += mk::bench::stat_cpu(task.path() / "stat").value_or(0);
  }
  return total;
}

// Waits for the started signal of the player named `binary`; counts the other signals on the way.
bool wait_started(mk::calldetect::SignalSender& signals, const std::string& binary, int& others) {
  for (;;) {
    auto got = signals.recv_for(120s);
    if (!got.value) return false;
    const auto* started = std::get_if<RenderStarted>(&*got.value);
    if (started && started->name == binary) return true;
    ++others;
  }
}

}  // namespace

struct Round {
  double watcher_cpu_s = 0;
  double daemon_cpu_s = 0;
  double wall_s = 0;
  std::uint64_t events = 0;  // sink input events a subscriber received
  int other_signals = 0;
  bool done = false;
};

// `changes` volume changes of `player`, queued all at once or each waiting for its answer; then
// a sentinel player whose start shows that the watcher has read every answer before it (the
// server answers in order).
Round storm(mk::test::PulseDaemon& pa, mk::test::PulseClient& client,
            mk::test::PulseClient& observer, mk::calldetect::SignalSender& signals,
            std::uint32_t player, int changes, bool paced, const std::string& sentinel) {
  Round r;
  const std::uint64_t events_before = observer.sink_input_events();
  const double watcher_before = threads_cpu("calldetect-");
  const double daemon_before = mk::bench::process_cpu(pa.pid()).value_or(0);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < changes; ++i) {
    // Every change differs from the one before, so each one is an event.
    client.set_sink_input_volume(player, 20000 + static_cast<std::uint32_t>(i % 2) * 20000,
                                 /*wait=*/paced);
  }
  client.sync();
  client.play("spk_a", {{"application.process.binary", sentinel}});
  r.done = wait_started(signals, sentinel, r.other_signals);
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.watcher_cpu_s = threads_cpu("calldetect-") - watcher_before;
  r.daemon_cpu_s = mk::bench::process_cpu(pa.pid()).value_or(0) - daemon_before;
  observer.sync();
  r.events = observer.sink_input_events() - events_before;
  return r;
}

void print(const char* title, int changes, const Round& r) {
  std::printf("%s: %d volume changes of one playback stream, %ju sink input events\n", title,
              changes, static_cast<std::uintmax_t>(r.events));
  std::printf("  watcher CPU (calldetect-pulse + calldetect-pa): %.3f s (goal: under 1 s)\n",
              r.watcher_cpu_s);
  if (r.events > 0) {
    std::printf("  per event: %.1f us of watcher CPU\n",
                r.watcher_cpu_s * 1e6 / static_cast<double>(r.events));
  }
  std::printf("  daemon CPU: %.3f s; wall time until the last answer was read: %.3f s\n",
              r.daemon_cpu_s, r.wall_s);
  std::printf("  signals besides the sentinel's start: %d (goal: 0)\n", r.other_signals);
}

int main(int argc, char** argv) {
  int changes = 10000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) changes = std::atoi(argv[i + 1]);
  }

  auto pa = mk::test::PulseDaemon::start();
  if (!pa) {
    std::fprintf(stderr, "bench_calldetect_pulse: PulseAudio did not start: %s\n",
                 mk::test::PulseDaemon::last_error().c_str());
    return 1;
  }
  auto client = mk::test::PulseClient::connect(pa->server());
  auto observer = mk::test::PulseClient::connect(pa->server());
  if (!client || !observer || !observer->count_sink_input_events()) {
    std::fprintf(stderr, "bench_calldetect_pulse: clients could not connect\n");
    return 1;
  }

  mk::calldetect::SignalSender signals;
  auto watcher = mk::calldetect::make_linux_mic_watcher(pa->server());
  if (!watcher->start(signals).ok()) return 1;

  const auto player = client->play("spk_a", {{"application.process.binary", "player"}});
  int others = 0;
  if (!player || !wait_started(signals, "player", others)) {
    std::fprintf(stderr, "bench_calldetect_pulse: the watcher did not see the player\n");
    return 1;
  }

  // The server merges changes of one stream that are still waiting to be sent, so a burst
  // reaches subscribers as fewer events; changes made one at a time each arrive.
  const Round paced = storm(*pa, *client, *observer, signals, player->index, changes, true, "s1");
  const Round burst = storm(*pa, *client, *observer, signals, player->index, changes, false, "s2");
  watcher->stop();

  if (!paced.done || !burst.done) {
    std::fprintf(stderr, "bench_calldetect_pulse: the watcher did not finish the storm\n");
    return 1;
  }
  print("one change at a time", changes, paced);
  print("all changes queued at once", changes, burst);
  return 0;
}

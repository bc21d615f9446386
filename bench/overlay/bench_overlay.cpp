// Prints what the recording overlay costs in the real program: signed in against the backend test
// server under a private Xvfb, recording a tone on each side of a private PulseAudio daemon, the
// main window hidden behind the overlay as the start leaves it. For MK_BENCH_SECONDS (default 60)
// of recording:
//   - CPU of the overlay's web process (the WebKitWebProcess that appeared below the program when
//     the overlay window was created) and of the program's main thread (/proc/<pid>/task/<pid>),
//     each as a per cent of one core, and their sum (goal: under 1 %);
//   - then the latency of "audio_list_devices" called from the overlay's page as its device menu
//     calls it, one call after another (p50/p99/max; goal: p99 under 50 ms), with the command's
//     mode from the table and a main-thread probe: "busy_snapshot", answered on the GTK main
//     thread, pinged every 10 ms while the list calls run and while they do not.
//
//   MK_BENCH_SECONDS=10 build/bench/overlay/bench_overlay
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "common/proc_stats.hpp"
#include "integration/e2e/recording_fixture.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using bench::descendants_named;
using bench::stat_cpu;

int bench_seconds() {
  const char* text = std::getenv("MK_BENCH_SECONDS");
  const int n = text ? std::atoi(text) : 60;
  return n > 0 ? n : 60;
}

std::optional<double> cpu_of(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) {
    const auto cpu = stat_cpu(fs::path("/proc") / std::to_string(p) / "stat");
    if (!cpu) return std::nullopt;
    sum += *cpu;
  }
  return sum;
}

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Spread spread(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

std::vector<double> numbers(const json& array) {
  std::vector<double> out;
  if (array.is_array()) {
    for (const auto& x : array) {
      if (x.is_number()) out.push_back(x.get<double>());
    }
  }
  return out;
}

const char* mode_of(std::string_view name) {
  for (const auto& row : commands::all_rows()) {
    if (row.name == name) {
      return row.mode == commands::Mode::AtOnce ? "AtOnce (GTK main thread)"
                                                : "Task (blocking pool, off the main thread)";
    }
  }
  return "not in the table";
}

// In the overlay's page: `calls` device-list calls one after another (each timed), while a
// probe pings the main thread every 10 ms; with `calls` 0 the probe runs for `idle_ms` alone.
std::string latency_script(int calls, int idle_ms) {
  return R"(
    const mk = window.__MK__;
    const list = [], ping = [];
    let running = true;
    const probe = (async () => {
      while (running) {
        const t0 = performance.now();
        await mk.invoke('busy_snapshot', {});
        ping.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 10));
      }
    })();
    const calls = )" +
         std::to_string(calls) + R"(;
    if (calls === 0) await new Promise((r) => setTimeout(r, )" +
         std::to_string(idle_ms) + R"());
    let failed = 0;
    for (let i = 0; i < calls; i++) {
      const t0 = performance.now();
      try { await mk.invoke('audio_list_devices', {}); } catch (e) { failed++; }
      list.push(performance.now() - t0);
    }
    running = false;
    await probe;
    return { list, ping, failed };
  )";
}

class OverlayBench : public RecordingEndToEnd {};

TEST_F(OverlayBench, OverlayDuringARecording) {
  const int seconds = bench_seconds();
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("bench-overlay-"));
  const pid_t program = program_->pid();
  const auto before_list = descendants_named(program, "WebKitWebProces");
  const std::set<pid_t> before(before_list.begin(), before_list.end());

  const std::string id = start_recording("bench-overlay-");
  ASSERT_FALSE(id.empty());
  auto& client = program_->client();
  bool drawn = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !drawn && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    auto v = client.eval("overlay",
                         "return document.querySelector('[data-testid=\"overlay-bar\"]')"
                         "?.dataset.indicator === 'recording';");
    drawn = v.ok() && v.value() == true;
  }
  ASSERT_TRUE(drawn) << "the overlay did not draw the recording";
  auto window = client.window("main");
  const bool main_visible = window.ok() && window.value().value("visible", false);

  std::vector<pid_t> overlay_web;
  for (pid_t p : descendants_named(program, "WebKitWebProces")) {
    if (!before.count(p)) overlay_web.push_back(p);
  }
  if (overlay_web.empty()) {
    std::printf("no new web process came with the overlay: measuring every web process\n");
    const auto all = descendants_named(program, "WebKitWebProces");
    overlay_web.assign(all.begin(), all.end());
  }
  const fs::path main_thread =
      fs::path("/proc") / std::to_string(program) / "task" / std::to_string(program) / "stat";

  // From the first published recorded time on, so the start's one-off work is left out; sleep
  // through the stretch, since asking the page meanwhile would count as the web process's work.
  wait_recorded(1);
  const auto t0 = std::chrono::steady_clock::now();
  const auto web0 = cpu_of(overlay_web);
  const auto main0 = stat_cpu(main_thread);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto web1 = cpu_of(overlay_web);
  const auto main1 = stat_cpu(main_thread);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(web0 && web1 && main0 && main1);
  const double web_pct = (*web1 - *web0) / wall * 100;
  const double main_pct = (*main1 - *main0) / wall * 100;

  auto idle = client.request(
      {{"op", "eval"}, {"window", "overlay"}, {"script", latency_script(0, 3000)}}, 120s);
  ASSERT_TRUE(idle.ok()) << idle.error().message();
  auto busy = client.request(
      {{"op", "eval"}, {"window", "overlay"}, {"script", latency_script(200, 0)}}, 300s);
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  const Spread list = spread(numbers(busy.value()["list"]));
  const Spread ping_busy = spread(numbers(busy.value()["ping"]));
  const Spread ping_idle = spread(numbers(idle.value()["ping"]));

  const auto stopped = client.eval(
      "overlay", "document.querySelector('[data-testid=\"overlay-stop\"]').click(); return true;");
  if (stopped.ok()) (void)wait_file(draft_dir(id) / "meta.json");

  std::printf("overlay during a recording: %.1f s measured, main window %s\n", wall,
              main_visible ? "shown" : "hidden");
  std::printf(
      "CPU, %% of one core: overlay web process %.2f %% (%zu process%s), main thread %.2f %%,"
      " together %.2f %% (goal < 1 %%)\n",
      web_pct, overlay_web.size(), overlay_web.size() == 1 ? "" : "es", main_pct,
      web_pct + main_pct);
  std::printf(
      "audio_list_devices from the overlay page, %zu calls in a row (%d failed): p50 %.1f ms,"
      " p99 %.1f ms, max %.1f ms (goal p99 < 50 ms)\n",
      list.n, busy.value().value("failed", 0), list.p50, list.p99, list.max);
  std::printf("audio_list_devices row: %s\n", mode_of("audio_list_devices"));
  std::printf(
      "main-thread probe (busy_snapshot every 10 ms): during the list calls p50 %.1f ms,"
      " p99 %.1f ms, max %.1f ms (%zu pings); without them p50 %.1f ms, p99 %.1f ms, max"
      " %.1f ms (%zu pings)\n",
      ping_busy.p50, ping_busy.p99, ping_busy.max, ping_busy.n, ping_idle.p50, ping_idle.p99,
      ping_idle.max, ping_idle.n);
}

}  // namespace
}  // namespace mk::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

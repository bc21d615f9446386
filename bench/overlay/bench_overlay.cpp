// Prints what the windows cost in the real program while it records: signed in against the
// backend test server under a private Xvfb, recording a tone on each side of a private PulseAudio
// daemon, the main window hidden behind the overlay as the start leaves it, the overlay shown and
// its level bars moving. Beside it, in the same run, WebKit's own MiniBrowser shows a static page,
// the floor that any WebKitGTK program pays, and in a second instance a page that draws what the
// overlay draws (two level bars ten times a second, a clock every second) without any program
// behind it: what WebKit itself costs for that picture. Both paint as WebKit does by default; a
// third shows the static page with its tiles painted on the CPU, as the program paints them
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1), the floor of that way of painting. For MK_BENCH_SECONDS
// (default 60) of recording:
//   - CPU seconds per recorded minute of each web process of the program (goal: at most 0.6
//     each), of both MiniBrowsers' web processes, and of the program's main thread;
//   - the resident memory of the program and all its children at its peak while recording (the
//     largest sum of one sampling, once a second), each process's part, and the same for
//     MiniBrowser (goal: at most MiniBrowser's + 150 MiB), and against the third MiniBrowser;
//   - then the latency of "audio_list_devices" called from the overlay's page as its device menu
//     calls it, one call after another (p50/p99/max; goal: p99 under 50 ms), with the command's
//     mode from the table and a main-thread probe: "busy_snapshot", answered on the GTK main
//     thread, pinged every 10 ms while the list calls run and while they do not.
//
//   MK_BENCH_SECONDS=20 build/bench/overlay/bench_overlay
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
using bench::process_cpu;
using bench::stat_cpu;
using bench::status_kib;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// What the overlay draws while it records, with nothing behind it: a translucent bar, a clock
// that changes every second and two level bars that move ten times a second.
constexpr const char* kBarsPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<title>Bars</title><style>
body { margin: 0; background: #111; }
#bar { display: flex; gap: 8px; align-items: center; box-sizing: border-box; width: 460px;
       height: 56px; padding: 0 10px; border-radius: 28px; background: #222; opacity: 0.8;
       color: #fff; font: 14px sans-serif; }
.m { position: relative; width: 40px; height: 5px; overflow: hidden; border-radius: 3px;
     background: #444; }
.f { position: absolute; inset: 0; transform-origin: left center;
     background: linear-gradient(90deg, #059669, #34d399); }
</style></head><body>
<div id="bar"><span id="t">00:00</span><span class="m"><span class="f" id="a"></span></span>
<span class="m"><span class="f" id="b"></span></span></div>
<script>
let n = 0;
const a = document.getElementById('a'), b = document.getElementById('b');
const t = document.getElementById('t');
setInterval(() => {
  n++;
  a.style.transform = 'scaleX(' + (0.5 + 0.4 * Math.sin(n / 3)).toFixed(2) + ')';
  b.style.transform = 'scaleX(' + (0.5 + 0.4 * Math.cos(n / 4)).toFixed(2) + ')';
  if (n % 10 === 0) t.textContent = '00:' + String((n / 10) % 60).padStart(2, '0');
}, 100);
</script></body></html>
)HTML";

int bench_seconds() {
  const char* text = std::getenv("MK_BENCH_SECONDS");
  const int n = text ? std::atoi(text) : 60;
  return n > 0 ? n : 60;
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

// The switch with which the program paints its pages' tiles on the CPU.
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// WebKit's own browser showing a page, ended (and reaped) with its owner.
class MiniBrowser {
 public:
  enum class Painting { WebKitDefault, OnTheCpu };

  MiniBrowser(const fs::path& page, Painting painting) {
    const std::string url = "file://" + page.string();
    char* argv[] = {const_cast<char*>(kMiniBrowser), const_cast<char*>(url.c_str()), nullptr};
    const std::string setting = std::string(kCpuPainting) + "=";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(setting)) env.emplace_back(*e);
    }
    if (painting == Painting::OnTheCpu) env.push_back(setting + "1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kMiniBrowser, &quiet, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~MiniBrowser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  MiniBrowser(const MiniBrowser&) = delete;
  MiniBrowser& operator=(const MiniBrowser&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A program and the WebKit processes below it, by role.
struct ProcessTree {
  pid_t root = -1;
  std::vector<pid_t> web;
  std::vector<pid_t> network;

  static ProcessTree of(pid_t root) {
    return {root, descendants_named(root, "WebKitWebProces"),
            descendants_named(root, "WebKitNetworkPr")};
  }
  std::vector<pid_t> all() const {
    std::vector<pid_t> out{root};
    out.insert(out.end(), web.begin(), web.end());
    out.insert(out.end(), network.begin(), network.end());
    return out;
  }
  // Resident MiB of the whole tree now.
  double rss_mib() const {
    double kib = 0;
    for (pid_t p : all()) kib += status_kib(p, "VmRSS");
    return kib / 1024;
  }
};

std::map<pid_t, double> cpu_now(const std::vector<pid_t>& pids) {
  std::map<pid_t, double> out;
  for (pid_t p : pids) out[p] = process_cpu(p).value_or(0);
  return out;
}

double mib(pid_t pid, const char* field) { return status_kib(pid, field) / 1024; }

class OverlayBench : public RecordingEndToEnd {};

TEST_F(OverlayBench, OverlayDuringARecording) {
  const int seconds = bench_seconds();
  const fs::path page = desktop_->root() / "static.html";
  {
    std::ofstream out(page);
    out << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Static</title></head>"
           "<body><h1>A static page</h1><p>Nothing here moves.</p></body></html>\n";
  }
  const fs::path bars_page = desktop_->root() / "bars.html";
  {
    std::ofstream out(bars_page);
    out << kBarsPage;
  }
  MiniBrowser floor(page, MiniBrowser::Painting::WebKitDefault);
  ASSERT_GT(floor.pid(), 0) << "MiniBrowser did not start: " << kMiniBrowser;
  MiniBrowser bars(bars_page, MiniBrowser::Painting::WebKitDefault);
  ASSERT_GT(bars.pid(), 0);
  MiniBrowser cpu_floor(page, MiniBrowser::Painting::OnTheCpu);
  ASSERT_GT(cpu_floor.pid(), 0);
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("bench-overlay-"));
  const pid_t program = program_->pid();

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
  auto overlay_window = client.window("overlay");
  const bool overlay_visible =
      overlay_window.ok() && overlay_window.value().value("visible", false);

  const ProcessTree ours = ProcessTree::of(program);
  const ProcessTree theirs = ProcessTree::of(floor.pid());
  const ProcessTree theirs_cpu = ProcessTree::of(cpu_floor.pid());
  const ProcessTree drawing = ProcessTree::of(bars.pid());
  ASSERT_FALSE(ours.web.empty()) << "no web process under the program";
  ASSERT_FALSE(theirs.web.empty()) << "no web process under MiniBrowser";
  ASSERT_FALSE(drawing.web.empty()) << "no web process under the second MiniBrowser";
  const fs::path main_thread =
      fs::path("/proc") / std::to_string(program) / "task" / std::to_string(program) / "stat";

  // From the first published recorded time on, so the start's one-off work is left out; only
  // /proc is read meanwhile, since asking the page would count as the web process's work.
  const std::uint64_t from_ms = wait_recorded(1);
  const auto web0 = cpu_now(ours.web);
  const auto floor0 = cpu_now(theirs.web);
  const auto bars0 = cpu_now(drawing.web);
  const auto main0 = stat_cpu(main_thread);
  double peak_ours = 0, peak_theirs = 0, peak_theirs_cpu = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(1s);
    peak_ours = std::max(peak_ours, ours.rss_mib());
    peak_theirs = std::max(peak_theirs, theirs.rss_mib());
    peak_theirs_cpu = std::max(peak_theirs_cpu, theirs_cpu.rss_mib());
  }
  const std::uint64_t to_ms = recorded();
  const auto web1 = cpu_now(ours.web);
  const auto floor1 = cpu_now(theirs.web);
  const auto bars1 = cpu_now(drawing.web);
  const auto main1 = stat_cpu(main_thread);
  ASSERT_TRUE(main0 && main1);
  const double minutes = static_cast<double>(to_ms - from_ms) / 60000.0;
  ASSERT_GT(minutes, 0);

  // The bars moved: the meters show a level of the tones.
  auto meters =
      client.eval("overlay",
                  "return ['mic', 'sys'].map(s => Number(document.querySelector("
                  "'[data-testid=\"overlay-meter-' + s + '\"]')?.dataset.percent ?? 0));");
  const std::string meter_text = meters.ok() ? meters.value().dump() : "unknown";

  std::printf(
      "windows during a recording: %.1f s recorded, main window %s, overlay %s, meters %s\n",
      minutes * 60, main_visible ? "shown" : "hidden", overlay_visible ? "shown" : "hidden",
      meter_text.c_str());
  auto per_minute = [&](const std::map<pid_t, double>& before,
                        const std::map<pid_t, double>& after) {
    double sum = 0;
    for (const auto& [pid, cpu] : after) sum += cpu - before.at(pid);
    return sum / minutes;
  };
  const double floor_cpu = per_minute(floor0, floor1);
  const double bars_cpu = per_minute(bars0, bars1);
  std::printf("CPU seconds per recorded minute (goal: at most 0.6 for each web process):\n");
  for (const auto& [pid, cpu] : web1) {
    const double own = (cpu - web0.at(pid)) / minutes;
    std::printf("  web process %d: %.2f s (%.2fx MiniBrowser drawing the same bars)\n", pid, own,
                bars_cpu > 0 ? own / bars_cpu : 0.0);
  }
  std::printf("  MiniBrowser's web process, static page (floor): %.2f s\n", floor_cpu);
  std::printf("  MiniBrowser's web process drawing two bars at 10 Hz and a clock: %.2f s\n",
              bars_cpu);
  std::printf("  program main thread: %.2f s\n", (*main1 - *main0) / minutes);

  auto parts = [](const ProcessTree& tree) {
    std::string out = fmt::format("program {:.0f}", mib(tree.root, "VmHWM"));
    for (pid_t p : tree.web) out += fmt::format(", web {:.0f}", mib(p, "VmHWM"));
    for (pid_t p : tree.network) out += fmt::format(", network {:.0f}", mib(p, "VmHWM"));
    return out;
  };
  std::printf(
      "resident memory at its peak while recording: program and children %.0f MiB (each "
      "process's own peak: %s)\n",
      peak_ours, parts(ours).c_str());
  auto against = [&](const char* floor_name, double floor_mib, const ProcessTree& tree) {
    std::printf("  %s and children %.0f MiB (%s)\n", floor_name, floor_mib, parts(tree).c_str());
    std::printf("    goal: at most its + 150 = %.0f MiB; %s by %.0f MiB\n", floor_mib + 150,
                peak_ours <= floor_mib + 150 ? "met" : "missed",
                std::abs(floor_mib + 150 - peak_ours));
  };
  const char* program_painting = std::getenv(kCpuPainting);
  std::printf("  (the program painted with %s=%s)\n", kCpuPainting,
              program_painting != nullptr ? program_painting : "1, its own default");
  against("MiniBrowser, WebKit's default painting", peak_theirs, theirs);
  against("MiniBrowser, tiles painted on the CPU", peak_theirs_cpu, theirs_cpu);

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

// The window-title scan over 50, 200 and 500 client windows of a private Xvfb with openbox: half
// of them shown by a process named "chrome", a quarter by this process, a quarter by another.
// For each window count and scan (this pid; this pid or a Chrome; every window), the median wall
// time and this process's CPU per scan and per 100 windows, with the property requests pipelined
// (what `window_titles` does) and one request and reply at a time.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "calldetect/x_scan.hpp"
#include "support/openbox.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

using mk::calldetect::BrowserKind;
using mk::calldetect::scan_client_windows;
using mk::calldetect::ScanPace;
using mk::calldetect::WindowScan;

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A child whose "comm" is "chrome"; it ends with this process.
pid_t spawn_chrome() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "chrome");
    char ready = 1;
    (void)!write(fds[1], &ready, 1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  char ready = 0;
  const bool ok = pid > 0 && read(fds[0], &ready, 1) == 1;
  close(fds[0]);
  return ok ? pid : -1;
}

struct Figures {
  double wall_ms;  // median
  double cpu_ms;   // mean
  std::size_t windows;
};

Figures measure(int reps, std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser,
                ScanPace pace) {
  std::vector<double> walls;
  std::size_t windows = 0;
  // Warm-up: openbox may still be placing windows made just before.
  for (int i = 0; i < 3; ++i) scan_client_windows(pid, browser, pace);
  const double cpu_start = cpu_ms();
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const WindowScan scan = scan_client_windows(pid, browser, pace);
    walls.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    windows = scan.titles.size() + scan.unnamed;
  }
  std::sort(walls.begin(), walls.end());
  return {walls[walls.size() / 2], (cpu_ms() - cpu_start) / reps, windows};
}

}  // namespace

int main() {
  mk::testing::TempDir dir;
  auto xvfb = mk::testing::Xvfb::start(dir.path());
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().message().c_str());
    return 1;
  }
  (*xvfb)->export_env();
  if (!mk::testing::Openbox::installed()) {
    std::fprintf(stderr, "openbox is not installed\n");
    return 1;
  }
  auto wm = mk::testing::Openbox::start();
  auto client = mk::testing::XcbClient::connect();
  if (!wm || !client) {
    std::fprintf(stderr, "openbox or the X connection failed\n");
    return 1;
  }
  auto& x = **client;
  const pid_t chrome = spawn_chrome();
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto other = static_cast<std::uint32_t>(getppid());

  // Wall times follow the machine's load (the X server shares it); CPU is this process's own.
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof(line), f)) fmt::print("load average: {}", line);
    std::fclose(f);
  }
  fmt::print("{:>7}  {:<22} {:<10} {:>8} {:>10} {:>10} {:>12}\n", "windows", "scan", "pace",
             "selected", "ms/scan", "cpu ms", "ms/100 win");
  std::size_t made = 0;
  for (const std::size_t count : {50u, 200u, 500u}) {
    for (; made < count; ++made) {
      const std::uint32_t pid = made % 2   ? static_cast<std::uint32_t>(chrome)
                                : made % 4 ? other
                                           : self;
      x.create_window({.net_wm_name = fmt::format("Tab {} - Google Chrome", made), .pid = pid});
    }
    if (!x.wait_client_list([&](const auto& list) { return list.size() >= count; })) {
      std::fprintf(stderr, "openbox did not list %zu windows\n", count);
      return 1;
    }
    const int reps = count <= 50 ? 40 : count <= 200 ? 20 : 10;
    const struct {
      const char* name;
      std::optional<std::uint32_t> pid;
      std::optional<BrowserKind> browser;
    } scans[] = {
        {"own pid", self, std::nullopt},
        {"own pid or a Chrome", self, BrowserKind::Chrome},
        {"every window", std::nullopt, std::nullopt},
    };
    for (const auto& scan : scans) {
      for (const auto pace : {ScanPace::Pipelined, ScanPace::OneByOne}) {
        const Figures f = measure(reps, scan.pid, scan.browser, pace);
        fmt::print("{:>7}  {:<22} {:<10} {:>8} {:>10.2f} {:>10.2f} {:>12.2f}\n", count, scan.name,
                   pace == ScanPace::Pipelined ? "pipelined" : "one-by-one", f.windows, f.wall_ms,
                   f.cpu_ms, f.wall_ms * 100.0 / static_cast<double>(count));
      }
    }
  }
  if (chrome > 0) {
    kill(chrome, SIGKILL);
    waitpid(chrome, nullptr, 0);
  }
  return 0;
}

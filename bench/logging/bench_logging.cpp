// Prints what a log call costs the calling thread, and what a burst of 200000 lines does to the
// caller and to memory, with the console writing to /dev/null and then with the console stalled
// (standard output a pipe that nobody reads, so its queue fills and drops).
//
//   build-*/bench/logging/bench_logging
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "mirekoda_recorder::bench";
constexpr int kCalls = 100000;
constexpr int kBurstLines = 200000;
constexpr int kBurstThreads = 4;

FILE* g_out = nullptr;  // the real standard output; fd 1 is redirected under the logger

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long current_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t count_lines(const std::filesystem::path& dir) {
  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    lines += std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  }
  return lines;
}

struct Percentiles {
  double p50_ns, p99_ns, max_ns;
};

Percentiles percentiles(std::vector<std::int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  return {double(ns[ns.size() / 2]), double(ns[ns.size() * 99 / 100]), double(ns.back())};
}

void measure_single_calls() {
  std::vector<std::int64_t> ns(kCalls);
  for (int i = 0; i < 2000; ++i) MK_LOG_INFO(kTarget, "warm-up {}", i);
  mk::logging::flush(10000);
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    MK_LOG_INFO(kTarget, "recorded block {} of draft {} ({} ms)", i, "d-42", 12.5);
    ns[i] = (Clock::now() - t0).count();
    // A pause every 64 calls keeps the queue short, as in ordinary use.
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  mk::logging::flush(10000);
  const Percentiles p = percentiles(ns);

  std::vector<std::int64_t> off(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    MK_LOG_DEBUG(kTarget, "filtered out {}", i);
    off[i] = (Clock::now() - t0).count();
  }
  const Percentiles q = percentiles(off);
  std::fprintf(g_out,
               "one INFO call (format + both queues), %d calls: median %.0f ns, p99 %.0f ns, "
               "max %.0f ns\n",
               kCalls, p.p50_ns, p.p99_ns, p.max_ns);
  std::fprintf(g_out, "one DEBUG call (filtered out): median %.0f ns, p99 %.0f ns\n", q.p50_ns,
               q.p99_ns);
}

// 200000 lines from kBurstThreads threads as fast as they can go; returns each call's cost.
void burst(const char* title, const std::filesystem::path& logs) {
  const std::size_t file_before = count_lines(logs);
  const long peak_before = peak_rss_kib();
  const long rss_before = current_rss_kib();
  std::vector<std::vector<std::int64_t>> costs(kBurstThreads);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kBurstThreads; ++t) {
    threads.emplace_back([t, &costs] {
      auto& ns = costs[t];
      ns.reserve(kBurstLines / kBurstThreads);
      for (int i = 0; i < kBurstLines / kBurstThreads; ++i) {
        const auto t0 = Clock::now();
        MK_LOG_INFO(kTarget, "burst thread {} line {} with some payload to make it realistic", t,
                    i);
        ns.push_back((Clock::now() - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long rss_after_burst = current_rss_kib();
  const long peak_after = peak_rss_kib();
  std::vector<std::int64_t> all;
  for (auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  const Percentiles p = percentiles(all);
  std::fprintf(g_out, "%s\n", title);
  std::fprintf(g_out,
               "  callers: %d lines from %d threads in %.1f ms; per call median %.0f ns, p99 "
               "%.0f ns, max %.0f ns\n",
               kBurstLines, kBurstThreads, burst_ms, p.p50_ns, p.p99_ns, p.max_ns);
  std::fprintf(g_out,
               "  memory: peak RSS %ld KiB before, %ld KiB after; RSS %ld KiB before, %ld KiB "
               "right after the burst\n",
               peak_before, peak_after, rss_before, rss_after_burst);
  mk::logging::flush(30000);
  const std::size_t file_lines = count_lines(logs) - file_before;
  std::fprintf(g_out, "  file copy: %zu lines written, %zu dropped\n", file_lines,
               kBurstLines - file_lines);
}

}  // namespace

int main() {
  g_out = fdopen(dup(STDOUT_FILENO), "w");
  std::setvbuf(g_out, nullptr, _IOLBF, 0);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);

  std::string pattern = (std::filesystem::temp_directory_path() / "mk-bench-log-XXXXXX").string();
  const std::filesystem::path root = mkdtemp(pattern.data());
  const std::filesystem::path logs = root / "logs";
  unsetenv("NO_COLOR");  // the console copy is coloured, as on a terminal
  mk::logging::init(logs);

  measure_single_calls();
  burst("burst, console to /dev/null:", logs);

  // Stall the console: standard output becomes a pipe that is read only after the burst.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  dup2(pipe_fds[1], STDOUT_FILENO);
  close(pipe_fds[1]);
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> console_lines{0};
  std::thread reader([&] {
    while (!draining.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[65536];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
      console_lines += std::count(buf, buf + n, '\n');
    }
  });
  burst("burst, console stalled (queue bounded at 128000 lines):", logs);
  draining = true;
  mk::logging::flush(30000);
  dup2(devnull, STDOUT_FILENO);  // closes the pipe's last write end, so the reader sees its end
  reader.join();
  std::fprintf(g_out, "  console copy: %zu lines written, %zu dropped\n", console_lines.load(),
               kBurstLines - console_lines.load());

  std::filesystem::remove_all(root);
  return 0;
}

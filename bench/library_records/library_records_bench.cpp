// Reads and writes the speeches of a long meeting as the library does for the page (the reply's
// text read into `std::vector<Speech>`, then written back as the page's JSON text), and prints
// the time of each step and the peak memory the read plus write adds, as a multiple of the
// input's size.
//
//   library_records_bench [runs=9]
//
// Times: the first (cold) run, whose fresh memory the kernel must hand over page by page, then
// the median of the warm runs, where the allocator keeps and reuses freed memory as a long-running
// program's heap does. Wall time and the thread's CPU time are both printed: on a machine shared
// with other work the wall time also holds the waits for a core. Memory: the peak of the bytes
// the program holds on the heap (counted by operator new and delete) over what it held before.
// Goal: the 15 MB transcript read plus written under 400 ms, extra memory under 5 times the input.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/models/transcript.hpp"
#include "fake_backend/transcript_gen.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using mk::api::models::Speech;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Times {
  double read_wall = 0, write_wall = 0, read_cpu = 0, write_cpu = 0;
  double both_wall() const { return read_wall + write_wall; }
  double both_cpu() const { return read_cpu + write_cpu; }
};

struct Outcome {
  Times times;
  std::size_t speeches = 0;
  std::size_t written = 0;
};

Outcome read_and_write(const std::string& input) {
  Outcome o;
  auto t0 = Clock::now();
  double c0 = thread_cpu_ms();
  auto read = mk::json::read_value<std::vector<Speech>>(input);
  o.times.read_wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  o.times.read_cpu = thread_cpu_ms() - c0;
  if (!read.ok()) {
    std::fprintf(stderr, "read failed: %s\n", read.error().text().c_str());
    std::exit(1);
  }
  t0 = Clock::now();
  c0 = thread_cpu_ms();
  const std::string written = mk::json::to_json_text(read.value());
  o.times.write_wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  o.times.write_cpu = thread_cpu_ms() - c0;
  o.speeches = read.value().size();
  o.written = written.size();
  return o;
}

template <class F>
double median_of(const std::vector<Times>& runs, F f) {
  std::vector<double> v;
  for (const auto& t : runs) v.push_back(f(t));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const char* label, const std::string& input, int runs) {
  const double mb = static_cast<double>(input.size()) / 1e6;
  const std::size_t live_before = g_live.load();
  g_peak.store(live_before);
  const Outcome cold = read_and_write(input);
  const double extra = static_cast<double>(g_peak.load() - live_before);

  std::vector<Times> warm;
  for (int i = 0; i < runs; ++i) warm.push_back(read_and_write(input).times);

  std::printf("%s: %.2f MB, %zu speeches, written %.2f MB\n", label, mb, cold.speeches,
              static_cast<double>(cold.written) / 1e6);
  std::printf(
      "  cold run       read %7.1f ms  write %6.1f ms  read+write %7.1f ms (CPU %7.1f ms)\n",
      cold.times.read_wall, cold.times.write_wall, cold.times.both_wall(), cold.times.both_cpu());
  std::printf(
      "  warm, median   read %7.1f ms  write %6.1f ms  read+write %7.1f ms (CPU %7.1f ms)\n",
      median_of(warm, [](const Times& t) { return t.read_wall; }),
      median_of(warm, [](const Times& t) { return t.write_wall; }),
      median_of(warm, [](const Times& t) { return t.both_wall(); }),
      median_of(warm, [](const Times& t) { return t.both_cpu(); }));
  std::printf("  extra peak heap %.1f MB = %.2f x input\n", extra / 1e6,
              extra / static_cast<double>(input.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // Freed memory stays with the program (no return to the kernel between runs).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const std::string meeting = mk::testing::make_speeches_json(std::chrono::hours(3), 6);
  // The stress transcript: the same generator, long enough for about 15 MB.
  const std::string stress = mk::testing::make_speeches_json(std::chrono::hours(30), 6, 2);
  std::printf("warm runs: %d\n", runs);
  run("3 h meeting", meeting, runs);
  run("15 MB stress transcript", stress, runs);
  return 0;
}

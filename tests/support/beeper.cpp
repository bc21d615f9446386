// mk_test_beeper: plays short tone beeps into a PulseAudio sink with a small buffer, as a call
// program plays, and prints when the sound server played each beep's first sample.
//
//   mk_test_beeper <sink> <freq_hz> <buffer_ms> <seconds> [<first_ms>]
//   -> "beep <k> <ns> <steady|disturbed>" per beep: the CLOCK_MONOTONIC instant (the test's
//      steady clock) at which the server played beep k's first sample, from the stream's own
//      timing information; "disturbed" when the stream's timing moved while the beep played.
//
// The first beep comes `first_ms` (default 0) after the start; beeps last 0.2 s; the pauses between
// them follow kGaps, so that no shift of a whole beep can match a recording to the wrong beeps. The
// instant of a beep comes from the latency the server reports once the stream has played past it: a
// sink that woke late, or a stall of the server, shows in the instants, not in the program's files.
// Each estimate can only come out late (this process may be preempted between asking and reading
// the clock), so the earliest of those made in the 500 ms after the beep began is printed.
// Estimates more than 10 ms apart mean the stream stalled or ran dry while the beep played (a
// machine loaded past its cores starves the player): its end no longer lies 200 ms after its start,
// and the beep is marked.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = kRate / 100;  // 10 ms a write
constexpr std::int64_t kBeepSamples = kRate / 5;
// Low enough that both sides beeping at once stay below the mixing chain's limiter, which would
// duck or split one side's beep while the other's plays.
constexpr double kAmplitude = 0.1;
// Onset to onset, in ms: about one a second, never a whole period alike.
constexpr int kGaps[] = {1000, 1130, 870, 1210, 940, 1070, 820, 1160};

volatile sig_atomic_t g_stop = 0;

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <sink> <freq_hz> <buffer_ms> <seconds> [<first_ms>]\n",
                 argv[0]);
    return 2;
  }
  const double freq = std::atof(argv[2]);
  const int buffer_ms = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const std::int64_t first = argc == 6 ? std::atoll(argv[5]) * kRate / 1000 : 0;

  // SIGTERM ends the beeps, not the process: what was written plays out and is reported.
  struct sigaction on_term {};
  on_term.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &on_term, nullptr);

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(buffer_ms * 1000ull, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "beeper", PA_STREAM_PLAYBACK, argv[1], "beeps", &spec,
                               nullptr, &attr, &err);
  if (s == nullptr) {
    std::fprintf(stderr, "beeper: %s\n", pa_strerror(err));
    return 1;
  }

  // Onsets in stream samples.
  std::vector<std::int64_t> onsets;
  const auto total = static_cast<std::int64_t>(seconds * kRate);
  for (std::int64_t at = first, k = 0; at < total;
       at += kGaps[k++ % std::size(kGaps)] * kRate / 1000)
    onsets.push_back(at);

  struct Pending {
    std::size_t k;
    std::int64_t earliest_ns;
    std::int64_t latest_ns;
  };
  const auto print = [](const Pending& p) {
    std::printf("beep %zu %lld %s\n", p.k, static_cast<long long>(p.earliest_ns),
                p.latest_ns - p.earliest_ns > 10'000'000 ? "disturbed" : "steady");
  };
  std::deque<Pending> unreported;
  std::size_t next_onset = 0;
  std::vector<float> block(kBlock);
  std::int64_t written = 0;
  // A stop waits for the end of the beep in progress, so that every beep played lasts 0.2 s.
  const auto in_beep = [&](std::int64_t p) {
    return next_onset > 0 && p - onsets[next_onset - 1] < kBeepSamples;
  };
  for (; written < total && !(g_stop && !in_beep(written)); written += kBlock) {
    for (int i = 0; i < kBlock; ++i) {
      const std::int64_t p = written + i;
      while (next_onset < onsets.size() && onsets[next_onset] <= p) {
        unreported.push_back({next_onset, INT64_MAX, INT64_MIN});
        ++next_onset;
      }
      const std::int64_t since = next_onset == 0 ? kBeepSamples : p - onsets[next_onset - 1];
      block[static_cast<std::size_t>(i)] =
          since < kBeepSamples
              ? static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * freq * p / kRate))
              : 0.0f;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
      std::fprintf(stderr, "beeper: write: %s\n", pa_strerror(err));
      return 1;
    }
    const std::int64_t end = written + kBlock;
    const pa_usec_t latency = pa_simple_get_latency(s, &err);
    if (latency == static_cast<pa_usec_t>(-1)) continue;
    // The sample at `end` plays `latency` from now; earlier ones as far before as they lie.
    const std::int64_t now = now_ns();
    for (Pending& p : unreported) {
      const std::int64_t played_ns = now + static_cast<std::int64_t>(latency) * 1000 -
                                     (end - onsets[p.k]) * 1'000'000'000 / kRate;
      if (played_ns > now - 50'000'000) break;  // not played for 50 ms yet: ask again later
      p.earliest_ns = std::min(p.earliest_ns, played_ns);
      p.latest_ns = std::max(p.latest_ns, played_ns);
    }
    while (!unreported.empty() && unreported.front().earliest_ns < now - 500'000'000) {
      print(unreported.front());
      std::fflush(stdout);
      unreported.pop_front();
    }
  }
  pa_simple_drain(s, &err);
  // Everything written has played: the rest of the beeps from the last estimates, or from now.
  const std::int64_t now = now_ns();
  for (Pending p : unreported) {
    const std::int64_t at = now - (written - onsets[p.k]) * 1'000'000'000 / kRate;
    p.earliest_ns = std::min(p.earliest_ns, at);
    p.latest_ns = std::max(p.latest_ns, at);
    print(p);
  }
  std::fflush(stdout);
  pa_simple_free(s);
  return 0;
}

/*
 * Checks the high-pass filter from outside: its settled gain at chosen frequencies, its DC
 * residue, its reset on non-finite input, and that splitting a signal into blocks changes no
 * output sample.
 */
#include "audio/dsp/highpass.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.hpp"

namespace mk::audio::dsp::highpass {
namespace {

using test::amplitude_db;
using test::rms;

// Gain in dB of a sine after the filter has settled (the last second of three).
double response_db(double freq_hz) {
  // Three seconds of a 0.5-amplitude sine are filtered in one call; only the last second is
  // compared, after the start-up transient has died away.
  HighPass filter;
  std::vector<float> x = test::sine(3 * test::kRateHz, freq_hz, 0.5);
  const std::vector<float> in = x;
  filter.process(x);
  const std::span<const float> tail(x.data() + 2 * test::kRateHz, test::kRateHz);
  const std::span<const float> tail_in(in.data() + 2 * test::kRateHz, test::kRateHz);
  // The ratio of output to input rms, in dB.
  return amplitude_db(rms(tail) / rms(tail_in));
}

TEST(HighPass, Response) {
  struct Row {
    const char* name;
    double freq_hz;
    double low_db, high_db;
  };
  // Each row gives the allowed range of the settled gain in dB.
  const Row rows[] = {
      {"speech band 1 kHz loses 0.39 dB", 1000.0, -0.45, -0.33},
      {"upper band 8 kHz within the ripple", 8000.0, -0.55, 0.05},
      {"passband edge 90 Hz", 90.0, -0.6, -0.4},
      {"3 dB point near 87 Hz", 87.0, -3.6, -2.4},
      {"mains hum 50 Hz", 50.0, -70.0, -66.0},
      {"below 48 Hz at least 77.8 dB down (40 Hz)", 40.0, -200.0, -77.8},
      {"below 48 Hz at least 77.8 dB down (20 Hz)", 20.0, -200.0, -77.8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const double got = response_db(r.freq_hz);
    EXPECT_GE(got, r.low_db);
    EXPECT_LE(got, r.high_db);
  }
}

TEST(HighPass, DcSettlesAtMinus80Db) {
  HighPass filter;
  // Ten seconds of constant 1.0 give the filter time to settle fully.
  std::vector<float> x(10 * test::kRateHz, 1.0f);
  filter.process(x);
  EXPECT_NEAR(x.back(), 1e-4, 2e-6);  // not 0: the stopband floor is −80 dB
}

TEST(HighPass, NonFiniteInputClearsTheState) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    HighPass filter;
    // The warm-up leaves non-zero state, so a missing reset would show.
    std::vector<float> warmup = test::uniform_noise(1000, 0.5, 7);
    filter.process(warmup);
    std::vector<float> x = {bad};
    filter.process(x);
    EXPECT_EQ(x[0], 0.0f);

    // What follows is filtered from the zero state, exactly as by a new filter.
    std::vector<float> after = test::uniform_noise(2000, 0.5, 8);
    std::vector<float> fresh_out = after;
    HighPass fresh;
    fresh.process(fresh_out);
    filter.process(after);
    // Bit-exact equality with a new filter shows that every state value was cleared.
    EXPECT_EQ(after, fresh_out);
  }
}

TEST(HighPass, BlocksCarryStateAndEmptyBlocksChangeNothing) {
  const std::vector<float> in = test::uniform_noise(4800, 0.5, 3);
  std::vector<float> whole = in;
  HighPass a;
  a.process(whole);

  std::vector<float> split = in;
  HighPass b;
  std::span<float> s(split);
  b.process(s.first(1000));
  // An empty block must not disturb the state.
  b.process(std::span<float>());
  b.process(s.subspan(1000, 1));
  b.process(s.subspan(1001));
  // Blocks of 1000, 0, 1 and the rest give exactly the one-block result.
  EXPECT_EQ(split, whole);
}

}  // namespace
}  // namespace mk::audio::dsp::highpass

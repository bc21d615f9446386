/*
 * Tests the look-ahead limiter one sample at a time. It checks a fixed 239-sample delay and a
 * ceiling of 0.8912509 (−1 dBFS). It checks that the gain falls before a peak leaves and recovers
 * slowly after it, and that the limiter reports the lowest gain it applied.
 */
#include "audio/dsp/limiter.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.hpp"

namespace mk::audio::dsp::limiter {
namespace {

constexpr float kCeiling = 0.8912509f;
// Samples between input and output; the first 239 outputs are silence.
constexpr std::size_t kDelay = 239;

TEST(Limiter, ConstantInputs) {
  struct Row {
    const char* name;
    float input;
    float settled;  // output from sample 239 on
  };
  const Row rows[] = {
      {"full scale is held at -1 dBFS", 1.0f, kCeiling},
      {"beyond full scale, negative", -3.0f, -kCeiling},
      {"below the ceiling passes unchanged", 0.5f, 0.5f},
      {"exactly the ceiling passes", kCeiling, kCeiling},
      {"not a number counts as silence", std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {"infinity counts as silence", std::numeric_limits<float>::infinity(), 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Limiter limiter;
    // 3000 samples run far past the delay, so the settled value is checked many times.
    for (std::size_t i = 0; i < 3000; ++i) {
      const float y = limiter.process(r.input);
      if (i < kDelay) {
        ASSERT_EQ(y, 0.0f) << "sample " << i;
      } else {
        ASSERT_NEAR(y, r.settled, 1e-6f) << "sample " << i;
      }
    }
  }
}

TEST(Limiter, SpikeIsLimitedAheadAndReleasedAfter) {
  constexpr float kCarrier = 0.1f;
  constexpr std::size_t kSpikeAt = 1000;
  Limiter limiter;
  std::vector<float> out;
  for (std::size_t i = 0; i < 40000; ++i)
    out.push_back(limiter.process(i == kSpikeAt ? 2.0f : kCarrier));

  // 2.0 × 0.4456254 leaves 239 samples after it entered.
  EXPECT_NEAR(out[kSpikeAt + kDelay], kCeiling, 1e-6f);
  // 0.8912509 / 2.0: the gain that takes the spike exactly to the ceiling.
  EXPECT_NEAR(limiter.min_applied(), 0.4456254f, 1e-6f);
  // The carrier is untouched until the spike enters, then turned down before the spike leaves.
  EXPECT_NEAR(out[kSpikeAt - 1], kCarrier, 1e-7f);
  EXPECT_LT(out[kSpikeAt], kCarrier);
  // The gain keeps falling across the delay and reaches its floor as the spike leaves.
  EXPECT_LT(out[kSpikeAt + kDelay - 1], out[kSpikeAt]);
  // Release: about 100 ms per e-fold once the 240-sample hold is over.
  const std::size_t hold_end = kSpikeAt + kDelay + 240;
  // 4800 samples, about one e-fold, still leave the carrier below 90 %.
  EXPECT_LT(out[hold_end + 4800], kCarrier * 0.9f);
  // After six e-folds the carrier is back within 1 %.
  EXPECT_NEAR(out[hold_end + 6 * 4800], kCarrier, kCarrier * 0.01f);
  for (float y : out) ASSERT_LE(std::fabs(y), kCeiling + 1e-6f);

  EXPECT_NEAR(limiter.take_min_applied(), 0.4456254f, 1e-6f);
  // take_min_applied resets the record to 1, no reduction.
  EXPECT_EQ(limiter.min_applied(), 1.0f);
}

TEST(Limiter, LoudNoiseNeverExceedsTheCeiling) {
  Limiter limiter;
  // Noise with amplitude 4.0, far past full scale, tests the look-ahead under heavy load.
  const std::vector<float> x = test::uniform_noise(48000, 4.0, 11);
  for (float v : x) ASSERT_LE(std::fabs(limiter.process(v)), kCeiling + 1e-6f);
}

}  // namespace
}  // namespace mk::audio::dsp::limiter

/*
 * Smoke-tests the echo processor and then the RnnDetector. Thirty 480-sample frames are used, with
 * capture set to half the pseudo-random render plus faint noise. Each frame must process without
 * error, stay finite and keep its energy within four times the input. A silent frame must then get
 * a probability between 0 and 1.
 */
#include "audio/dsp/webrtc_module.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace mk::audio::dsp {
namespace {

TEST(ApmEchoProcessor, SpikeSelfTest) {
  auto p = aec::ApmEchoProcessor::with_suppressor_relax(10.0f);
  ASSERT_NE(p, nullptr);
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto noise = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // state >> 40 keeps 24 bits, so the scale by 2^-24 gives [0, 1); the shift and the 0.2 factor
    // then give samples in [-0.1, 0.1).
    return (static_cast<float>(static_cast<std::int32_t>(state >> 40)) * 0x1p-24f - 0.5f) * 0.2f;
  };
  std::vector<float> render(480), capture(480);
  for (int f = 0; f < 30; ++f) {
    double e_in = 0, e_out = 0;
    for (int i = 0; i < 480; ++i) render[i] = noise();
    for (int i = 0; i < 480; ++i) {
      capture[i] = noise() * 0.01f + 0.5f * render[i];
      e_in += capture[i] * capture[i];
    }
    auto err = p->process(render, capture);
    ASSERT_FALSE(err) << *err;
    for (float x : capture) {
      ASSERT_TRUE(std::isfinite(x));
      e_out += x * x;
    }
    EXPECT_LE(e_out, 4 * e_in + 0.001);
  }
  agc::RnnDetector det;
  std::vector<float> frame(480, 0.0f);
  float pr = det.probability(frame);
  EXPECT_GE(pr, 0.0f);
  EXPECT_LE(pr, 1.0f);
}

}  // namespace
}  // namespace mk::audio::dsp

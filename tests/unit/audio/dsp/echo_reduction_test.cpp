// The real echo canceller inside the echo stage, on speech through a synthetic echo path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "audio/dsp/echo_stage.hpp"
#include "audio/dsp/webrtc_module.hpp"
#include "rt/clock.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp::aec {
namespace {

using test::db;
using test::energy;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 480;
constexpr std::size_t kLatency = EchoStage::kLatencySamples;

const char* const kNearText =
    "Yes, of course. The supplier confirmed the first batch for the end of the month, and the "
    "second batch should follow three weeks later. I will send the written confirmation today.";

struct Speech {
  std::vector<float> far;
  std::vector<float> near;
  std::vector<float> far_echo;  // the far end through the room, before the delay of the path
};

const Speech& speech() {
  static const Speech s = [] {
    Speech s{test::speech(test::kFarEndText, "en-us", 0.5f),
             test::speech(kNearText, "en-gb+f3", 0.4f),
             {}};
    s.far_echo = test::convolve(s.far, test::call_room_path(0));
    return s;
  }();
  return s;
}

struct EchoFigures {
  double far_only_reduction_db;
  double near_only_change_db;
  int near_lag_samples;  // where the near end lines up best in the output
};

// The lag within 1800 .. 2900 at which `out` correlates best with `in`.
int best_lag(std::span<const float> in, std::span<const float> out, std::size_t from,
             std::size_t to) {
  int best = 0;
  double best_c = -1e300;
  for (int lag = 1800; lag <= 2900; ++lag) {
    double c = 0;
    for (std::size_t i = from; i < to && i + lag < out.size(); ++i)
      c += double(in[i]) * out[i + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

// Far end alone (the echo in the microphone), then the near end alone, through the stage.
EchoFigures run_call(std::size_t echo_delay_ms) {
  const auto& sp = speech();
  const std::size_t far_len = sp.far.size();
  const std::size_t gap = kRate / 2;
  const std::size_t near_start = far_len + gap;
  const std::size_t total = near_start + sp.near.size() + kRate / 2;

  std::vector<float> far(total, 0.0f);
  std::copy(sp.far.begin(), sp.far.end(), far.begin());
  std::vector<float> echo(total, 0.0f);
  std::copy(sp.far_echo.begin(), sp.far_echo.end(), echo.begin() + echo_delay_ms * kRate / 1000);
  std::vector<float> near(total, 0.0f);
  std::copy(sp.near.begin(), sp.near.end(), near.begin() + near_start);
  const auto floor = test::noise(total, 3e-4f, 11);  // about -70 dBFS of room noise

  std::vector<float> mic(total);
  for (std::size_t i = 0; i < total; ++i) mic[i] = echo[i] + near[i] + floor[i];

  // A clock that stands still: a loaded machine must not trip the stage's speed guard here.
  rt::ManualClock clock;
  auto stage = EchoStage::start(apm_factory(10.0f), EchoStage::Options{true, &clock});
  EXPECT_TRUE(stage.ok()) << (stage.ok() ? "" : stage.error().text());
  if (!stage.ok()) return {};

  std::vector<float> out(mic), sys(far);
  for (std::size_t o = 0; o < total; o += kBlock) {
    const std::size_t n = std::min(kBlock, total - o);
    stage->run(std::span<float>(out).subspan(o, n), std::span<float>(sys).subspan(o, n));
  }
  const auto stats = stage->take_stats();
  EXPECT_EQ(stats.state, 1);
  EXPECT_EQ(stats.fails, 0u);

  // Input sample i leaves the stage at i + kLatency.
  auto out_energy = [&](std::size_t from, std::size_t to) {
    return energy(std::span<const float>(out).subspan(from + kLatency, to - from));
  };
  auto in_energy = [&](std::size_t from, std::size_t to) {
    return energy(std::span<const float>(mic).subspan(from, to - from));
  };
  // Far end alone, after 3 s of convergence.
  const std::size_t far_from = 3 * kRate;
  const std::size_t far_to = far_len;
  // Near end alone: its whole speech.
  const std::size_t near_from = near_start;
  const std::size_t near_to = near_start + sp.near.size();
  const double reduction = db(in_energy(far_from, far_to) / out_energy(far_from, far_to));
  const double change = db(out_energy(near_from, near_to) / in_energy(near_from, near_to));
  const int lag = best_lag(mic, out, near_from, near_from + kRate);
  std::printf(
      "echo delay %zu ms: far-end-only reduction %.1f dB, near-end-only change %+.2f dB, "
      "near end %d samples late, %.3f ms per frame (max %.3f)\n",
      echo_delay_ms, reduction, change, lag, stats.avg_frame_ms, stats.max_frame_ms);
  return {reduction, change, lag};
}

TEST(EchoReduction, SpeechThroughEchoPath) {
  ASSERT_GT(speech().far.size(), 10 * kRate) << "espeak-ng gave no speech (is it installed?)";
  ASSERT_GT(speech().near.size(), 3 * kRate);
  for (std::size_t delay_ms : {50u, 150u, 300u}) {
    SCOPED_TRACE(::testing::Message() << "echo delay " << delay_ms << " ms");
    const auto f = run_call(delay_ms);
    EXPECT_GE(f.far_only_reduction_db, 20.0);
    EXPECT_LE(std::abs(f.near_only_change_db), 1.0);
    // The module's own latency matches the capture delay of pass-through frames, so switching
    // between processed and unprocessed frames does not shift the microphone.
    EXPECT_NEAR(f.near_lag_samples, static_cast<int>(kLatency), 2);
  }
}

}  // namespace
}  // namespace mk::audio::dsp::aec

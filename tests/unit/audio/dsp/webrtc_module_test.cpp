/*
 * Runs the echo processor over a synthetic echo and the speech detector over synthetic speech and
 * noise, all in frames of kFrame samples. The echo test feeds 300 frames whose capture is the
 * render scaled by 0.3, and expects no error, finite output and a delay estimate. The speech test
 * scores each signal with gated_share, which replays a speech gate's rule over the detector's
 * per-frame probabilities, and checks that the share falls in a range set for that signal.
 */
#include "audio/dsp/webrtc_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/log_capture.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp {
namespace {

using agc::SpeechDetector;

constexpr std::size_t kFrame = 480;

TEST(ApmEchoProcessor, ProcessesFramesQuietlyAndRefusesOtherSizes) {
  mk::testing::LogCapture logs;
  auto p = aec::ApmEchoProcessor::with_suppressor_relax(10.0f);
  ASSERT_NE(p, nullptr);
  const auto far = test::noise(kFrame * 300, 0.1f, 1);
  std::vector<float> capture(kFrame);
  for (std::size_t f = 0; f < 300; ++f) {
    const std::span<const float> render(far.data() + f * kFrame, kFrame);
    // Refilled every frame because process writes its result back into capture, which the next
    // lines check.
    for (std::size_t i = 0; i < kFrame; ++i) capture[i] = 0.3f * render[i];
    ASSERT_EQ(p->process(render, capture), std::nullopt);
    for (float x : capture) ASSERT_TRUE(std::isfinite(x));
  }
  // After 300 frames of a clear echo the processor reports a delay.
  EXPECT_TRUE(p->delay_ms().has_value());
  std::vector<float> short_frame(160);
  // A frame of any other size is refused with an error text instead of being processed.
  EXPECT_TRUE(p->process(short_frame, capture).has_value());
  // The module's own chatter ("Delay changed to ...") stays out of our log.
  for (const auto& r : logs.records()) EXPECT_NE(r.level, logging::Level::Info) << r.message;
}

// Share of frames the speech gate would call speech: probability ≥ 0.9 for more than four frames
// in a row, held for 20 frames.
double gated_share(SpeechDetector& d, const std::vector<float>& x) {
  int consecutive = 0, hangover = 0, speech = 0, frames = 0;
  for (std::size_t o = 0; o + kFrame <= x.size(); o += kFrame) {
    const std::span<const float> frame(x.data() + o, kFrame);
    const float p = d.probability(frame);
    // Near-silent frames are skipped before they touch the counters, so pauses neither break a run
    // nor use up the hangover, and they don't lower the share.
    if (test::energy(frame) / kFrame < 1e-6) continue;  // pauses between words
    consecutive = p >= 0.9f ? consecutive + 1 : 0;
    bool is_speech = false;
    // Five or more frames in a row at 0.9 or above reload the hangover to 20, so the gate stays on
    // for 20 counted frames after the run ends.
    if (consecutive > 4) {
      hangover = 20;
      is_speech = true;
    } else if (hangover > 0) {
      --hangover;
      is_speech = true;
    }
    speech += is_speech;
    ++frames;
  }
  // Input with no counted frame gives 0 instead of dividing by zero.
  return frames ? double(speech) / frames : 0;
}

TEST(SpeechDetector, TellsSpeechFromNoise) {
  const auto speech = test::speech(
      "Thank you all for coming. Let us start with the budget for the spring campaign.", "en-us",
      0.5f);
  ASSERT_GT(speech.size(), 48000u) << "espeak-ng gave no speech (is it installed?)";
  std::vector<float> rumble = test::noise(48000 * 3, 0.05f, 2);  // low-frequency heavy noise
  // One-pole low-pass: each sample keeps 0.98 of the one before, moving the noise's energy toward
  // low frequencies.
  for (std::size_t i = 1; i < rumble.size(); ++i)
    rumble[i] = 0.98f * rumble[i - 1] + 0.3f * rumble[i];
  struct Row {
    const char* name;
    std::vector<float> signal;
    double min_share, max_share;
  };
  const Row rows[] = {
      {"speech", speech, 0.8, 1.0},
      {"quiet speech",
       [&] {
         auto q = speech;
         for (auto& v : q) v *= 0.1f;
         return q;
       }(),
       0.6, 1.0},
      {"white noise", test::noise(48000 * 3, 0.05f, 4), 0.0, 0.02},
      {"rumble", rumble, 0.0, 0.02},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh detector for each row, so state left by one signal can't sway the next.
    auto detector = agc::make_speech_detector();
    const double share = gated_share(*detector, r.signal);
    EXPECT_GE(share, r.min_share);
    EXPECT_LE(share, r.max_share);
  }
  auto detector = agc::make_speech_detector();
  // Fewer samples than a frame give NaN rather than a probability.
  EXPECT_TRUE(std::isnan(detector->probability(std::vector<float>(100, 0.0f))));
  const float p = detector->probability(std::vector<float>(kFrame, 5.0f));  // beyond full scale
  EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
}

}  // namespace
}  // namespace mk::audio::dsp

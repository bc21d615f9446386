#include "audio/dsp/mix.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp/highpass.hpp"
#include "audio/dsp/limiter.hpp"
#include "core/logging.hpp"
#include "support/log_capture.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp::mix {
namespace {

constexpr std::size_t kLimiterDelay = 239;
constexpr std::size_t kBothLatency = 74830;

// Hands the capture back 430 samples late, like a processor with the latency the stage expects,
// so processed and passed-through frames line up.
class DelayingProcessor : public aec::EchoProcessor {
 public:
  std::optional<std::string> process(std::span<const float>, std::span<float> capture) override {
    for (float& x : capture) x = line_.push_pop(x);
    return std::nullopt;
  }
  std::optional<std::int32_t> delay_ms() override { return 0; }
  std::optional<float> erle_db() override { return 0.0f; }

 private:
  DelayLine<float> line_{430, 0.0f};
};

class FailingProcessor : public aec::EchoProcessor {
 public:
  std::optional<std::string> process(std::span<const float>, std::span<float>) override {
    return "render: -11";
  }
  std::optional<std::int32_t> delay_ms() override { return std::nullopt; }
  std::optional<float> erle_db() override { return std::nullopt; }
};

aec::EchoStage::Options stage_options() {
  aec::EchoStage::Options o;
  o.align_tracking = false;
  return o;
}

void enable_fake_echo(MixChain& chain) {
  ASSERT_TRUE(chain
                  .enable_echo_cancellation([] { return std::make_unique<DelayingProcessor>(); },
                                            stage_options())
                  .ok());
}

class FixedDetector : public agc::SpeechDetector {
 public:
  explicit FixedDetector(float p, int throw_after = -1) : p_(p), throw_after_(throw_after) {}
  float probability(std::span<const float>) override {
    if (throw_after_ >= 0 && calls_++ >= throw_after_) throw std::runtime_error("detector broke");
    return p_;
  }

 private:
  float p_;
  int throw_after_;
  int calls_ = 0;
};

// Runs `mic` and `sys` through `chain` in blocks of `block`; `mic_on(i)` is the switch of the
// block that starts at sample i. Returns the left channel and checks that both are equal.
template <class MicOn>
std::vector<float> run(MixChain& chain, std::span<const float> mic, std::span<const float> sys,
                       std::size_t block, MicOn mic_on, bool flush = false) {
  std::vector<float> out;
  for (std::size_t at = 0; at < std::max(mic.size(), sys.size()); at += block) {
    const auto part = [&](std::span<const float> x) {
      return at >= x.size() ? std::span<const float>()
                            : x.subspan(at, std::min(block, x.size() - at));
    };
    chain.process(part(mic), part(sys), mic_on(at), out);
  }
  if (flush) chain.flush(out);
  std::vector<float> left;
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    EXPECT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
    left.push_back(out[i]);
  }
  EXPECT_EQ(out.size() % 2, 0u);
  return left;
}

auto always_on = [](std::size_t) { return true; };

// The chain without optional stages: limiter(0.8 × sys + mute gain × high-passed mic). Constant
// level signals stay below the gain controls' adaptive floor, so their gains stay at 0 dB.
TEST(MixChain, WithoutStagesIsTheLimitedSum) {
  const std::size_t n = 20000;
  const std::vector<float> mic = test::sine(n, 1000.0, 0.3);
  const std::vector<float> sys = test::sine(n, 300.0, 1.5);  // loud enough for the limiter

  MixChain chain;
  const std::vector<float> got = run(chain, mic, sys, 1000, always_on);
  ASSERT_EQ(got.size(), n);

  highpass::HighPass hp;
  limiter::Limiter lim;
  std::vector<float> g(n), m(n);
  float gain = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    gain = std::min(gain + 1.0f / 480.0f, 1.0f);
    g[j] = gain;
    m[j] = gain * mic[j];
  }
  hp.process(m);
  for (std::size_t j = 0; j < n; ++j) {
    ASSERT_NEAR(got[j], lim.process(0.8f * sys[j] + g[j] * m[j]), 1e-6f) << "sample " << j;
  }
}

TEST(MixChain, ShorterBlockIsPaddedWithZeros) {
  struct Row {
    const char* name;
    std::size_t mic_len, sys_len;
  };
  const Row rows[] = {{"microphone shorter", 300, 960}, {"system shorter", 960, 500}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<float> mic = test::uniform_noise(r.mic_len, 0.2, 1);
    const std::vector<float> sys = test::uniform_noise(r.sys_len, 0.2, 2);
    std::vector<float> mic_padded = mic, sys_padded = sys;
    mic_padded.resize(960, 0.0f);
    sys_padded.resize(960, 0.0f);

    MixChain short_chain, padded_chain;
    std::vector<float> a, b;
    short_chain.process(mic, sys, true, a);
    padded_chain.process(mic_padded, sys_padded, true, b);
    EXPECT_EQ(a.size(), 2u * 960);
    EXPECT_EQ(a, b);
  }
}

TEST(MixChain, NonFiniteAndHugeInputsAreCleaned) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mic = test::uniform_noise(4800, 0.1, 3),
                     sys = test::uniform_noise(4800, 0.1, 4);
  for (std::size_t i = 0; i < mic.size(); i += 97) {
    mic[i] = nan;
    sys[i + 1] = i % 2 ? inf : -1e9f;
  }
  MixChain chain;
  enable_fake_echo(chain);
  chain.enable_lookahead();
  const std::vector<float> got = run(chain, mic, sys, 480, always_on, true);
  ASSERT_EQ(got.size(), mic.size());
  for (float y : got) ASSERT_TRUE(std::isfinite(y) && std::fabs(y) <= 0.8912509f + 1e-6f);
  EXPECT_LE(chain.take_stats().mic_peak, 0.1f);  // not-a-number counted as 0, not as a peak
}

struct LatencyRow {
  const char* name;
  bool echo, lookahead;
  std::size_t latency;
};
const LatencyRow kLatencyRows[] = {
    {"no delaying stage", false, false, 0},
    {"echo stage", true, false, 2350},
    {"look-ahead gain", false, true, 72480},
    {"echo stage and look-ahead gain", true, true, kBothLatency},
};

MixChain* make_chain(const LatencyRow& r, std::unique_ptr<MixChain>& holder) {
  holder = std::make_unique<MixChain>();
  if (r.echo) enable_fake_echo(*holder);
  if (r.lookahead) holder->enable_lookahead();
  return holder.get();
}

// Impulses in both streams come out at their input index (plus the limiter's 239 samples), and
// the flush returns exactly the frames that the latency held back.
TEST(MixChain, LatencyIsDroppedAtTheStartAndFlushedAtTheEnd) {
  constexpr std::size_t n = 160000;
  constexpr std::size_t kMicAt = 90000, kSysAt = 120000;
  std::vector<float> mic(n, 0.0f), sys(n, 0.0f);
  mic[kMicAt] = 0.5f;
  sys[kSysAt] = 0.5f;
  for (const LatencyRow& r : kLatencyRows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<MixChain> holder;
    MixChain& chain = *make_chain(r, holder);
    EXPECT_EQ(chain.latency_skip(), r.latency);

    const std::vector<float> before_flush = run(chain, mic, sys, 1000, always_on);
    EXPECT_EQ(before_flush.size(), n - r.latency);
    std::vector<float> tail;
    chain.flush(tail);
    EXPECT_EQ(before_flush.size() + tail.size() / 2, n);

    std::vector<float> all = before_flush;
    for (std::size_t i = 0; i < tail.size(); i += 2) all.push_back(tail[i]);
    auto loudest = [&](std::size_t from, std::size_t to) {
      return static_cast<std::size_t>(
          std::max_element(all.begin() + from, all.begin() + to,
                           [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
          all.begin());
    };
    EXPECT_EQ(loudest(kMicAt - 1000, kMicAt + 1000), kMicAt + kLimiterDelay);
    EXPECT_EQ(loudest(kSysAt - 1000, kSysAt + 1000), kSysAt + kLimiterDelay);
    EXPECT_NEAR(all[kSysAt + kLimiterDelay], 0.4f, 1e-5f);
  }
}

TEST(MixChain, MutingFadesOverTenMilliseconds) {
  constexpr std::size_t n = 100000;
  constexpr std::size_t kMuteAt = 40000, kUnmuteAt = 60000;
  const std::vector<float> mic = test::sine(n, 1000.0, 0.3);
  const std::vector<float> sys(n, 0.0f);
  auto mic_on = [](std::size_t at) { return at < kMuteAt || at >= kUnmuteAt; };
  for (const LatencyRow& r : kLatencyRows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<MixChain> holder;
    MixChain& chain = *make_chain(r, holder);
    const std::vector<float> got = run(chain, mic, sys, 1000, mic_on, true);
    ASSERT_EQ(got.size(), n);
    auto peak = [&](std::size_t from, std::size_t count) {
      float p = 0.0f;
      for (std::size_t i = from; i < from + count; ++i)
        p = std::max(p, std::fabs(got[i + kLimiterDelay]));
      return p;
    };
    // The microphone's gain control may have levelled the tone; the fades are relative to it.
    const float level = peak(kMuteAt - 2000, 1000);
    EXPECT_GT(level, 0.1f);
    EXPECT_GT(peak(kMuteAt + 100, 100), 0.3f * level);                // still fading out
    EXPECT_EQ(peak(kMuteAt + 481, kUnmuteAt - kMuteAt - 481), 0.0f);  // silent after 480 samples
    EXPECT_GT(peak(kUnmuteAt, 100), 0.0f);                            // fading in
    EXPECT_LT(peak(kUnmuteAt, 100), 0.2f * level);
    EXPECT_NEAR(peak(kUnmuteAt + 2000, 1000), level, 0.1f * level);
  }
}

// A stage that throws switches the chain to a plain mix for good. What the delaying stages still
// held comes out at once as a plain mix, so the output keeps the input's length: the frames emitted
// before the failure are the normal chain's, every later one is clamp(mute × mic + 0.8 × sys).
TEST(MixChain, ExceptionSwitchesToPlainMixForGood) {
  constexpr std::size_t n = 120000, block = 960;
  struct Row {
    const char* name;
    bool echo, lookahead;
    int throw_after;        // detector calls (one per 480 samples) that succeed
    std::size_t failed_at;  // first sample of the block that throws; n: the flush throws
  };
  const Row rows[] = {
      {"no delaying stage", false, false, 20, 9600},
      {"look-ahead gain, first block", false, true, 0, 0},
      {"look-ahead gain, during the initial skip", false, true, 20, 9600},
      {"look-ahead gain, in the block that ends the skip", false, true, 150, 72000},
      {"look-ahead gain, mid-recording", false, true, 180, 86400},
      {"both stages, during the initial skip", true, true, 20, 9600},
      {"both stages, in the block that ends the skip", true, true, 154, 73920},
      {"both stages, mid-recording", true, true, 180, 86400},
      {"both stages, in the flush", true, true, 250, n},
  };
  const std::vector<float> mic = test::uniform_noise(n, 0.6, 5);
  const std::vector<float> sys = test::uniform_noise(n, 0.9, 6);
  // Muted for a while: inside the held input when the failure comes mid-recording.
  auto mic_on = [](std::size_t at) { return at < 28800 || at >= 38400; };
  std::vector<float> plain(n);
  float gain = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    gain = mic_on(i / block * block) ? std::min(gain + 1.0f / 480.0f, 1.0f)
                                     : std::max(gain - 1.0f / 480.0f, 0.0f);
    plain[i] = std::clamp(gain * mic[i] + 0.8f * sys[i], -1.0f, 1.0f);
  }

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto make = [&r](MixChain& chain, int throw_after) {
      if (r.echo) enable_fake_echo(chain);
      chain.enable_speech_detector(std::make_unique<FixedDetector>(0.5f, throw_after));
      if (r.lookahead) chain.enable_lookahead();
    };
    MixChain reference;
    make(reference, -1);
    const std::vector<float> normal = run(reference, mic, sys, block, mic_on, true);
    ASSERT_EQ(normal.size(), n);

    mk::testing::LogCapture log;
    MixChain chain;
    make(chain, r.throw_after);
    std::vector<float> out;
    for (std::size_t at = 0; at < n; at += block) {
      chain.process(std::span(mic).subspan(at, block), std::span(sys).subspan(at, block),
                    mic_on(at), out);
      ASSERT_EQ(chain.is_plain_mix(), at >= r.failed_at) << "block at " << at;
      // The failed block emits everything held back so far, then itself.
      if (at == r.failed_at) {
        EXPECT_EQ(out.size(), 2 * (at + block));
      }
    }
    chain.flush(out);
    ASSERT_TRUE(chain.is_plain_mix());
    ASSERT_EQ(out.size(), 2 * n);

    const std::size_t latency = (r.echo ? 2350 : 0) + (r.lookahead ? 72480 : 0);
    const std::size_t emitted = r.failed_at > latency ? r.failed_at - latency : 0;
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(out[2 * k + 1], out[2 * k]) << "frame " << k;
      if (k < emitted) {
        ASSERT_EQ(out[2 * k], normal[k]) << "frame " << k;
      } else {
        ASSERT_NEAR(out[2 * k], plain[k], 1e-6f) << "frame " << k;
      }
    }
    std::vector<float> tail;
    chain.flush(tail);
    EXPECT_TRUE(tail.empty());
    EXPECT_EQ(chain.latency_skip(), 0u);
    const auto errors = log.messages_at(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "audio: mix processing panicked, plain mix until the end of the recording");
  }
}

TEST(MixChain, EchoStartFailureLeavesTheChainUnchanged) {
  MixChain chain;
  const Status st = chain.enable_echo_cancellation(
      [] { return std::make_unique<FailingProcessor>(); }, stage_options());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "render: -11");
  EXPECT_FALSE(chain.has_echo_stage());
  EXPECT_EQ(chain.latency_skip(), 0u);
  std::vector<float> out;
  chain.flush(out);
  EXPECT_TRUE(out.empty());
}

TEST(MixChain, ResidualDuckingNeedsEchoStageAndSpeechGate) {
  struct Row {
    const char* name;
    bool echo, gate;
    bool lookahead_after;
  };
  const Row rows[] = {
      {"neither", false, false, false},
      {"echo stage only", true, false, false},
      {"speech gate only", false, true, false},
      {"both: adds the look-ahead gain", true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MixChain chain;
    if (r.echo) enable_fake_echo(chain);
    if (r.gate) chain.enable_speech_detector(std::make_unique<FixedDetector>(0.1f));
    chain.enable_residual_ducking();
    EXPECT_EQ(chain.has_lookahead(), r.lookahead_after);
    EXPECT_EQ(chain.take_stats().residual_pct.has_value(), r.lookahead_after);
    chain.enable_lookahead();  // a second time adds nothing
    EXPECT_EQ(chain.latency_skip(), (r.echo ? 2350u : 0u) + 72480u);
  }
}

TEST(MixChain, Statistics) {
  constexpr std::size_t n = 48000;
  std::vector<float> mic = test::sine(n, 1000.0, 0.5);
  mic[100] = 9.0f;  // clamped to 8 before it is measured
  const std::vector<float> sys = test::sine(n, 440.0, 0.2);

  MixChain chain;
  enable_fake_echo(chain);
  chain.enable_speech_detector(std::make_unique<FixedDetector>(0.95f));
  chain.enable_lookahead();
  chain.enable_residual_ducking();
  // Half a second muted, half on.
  run(chain, mic, sys, 960, [](std::size_t at) { return at >= n / 2; });

  stats::MixStats s = chain.take_stats();
  EXPECT_TRUE(s.mic_active);
  EXPECT_NEAR(s.mic_in_rms, test::rms(std::span(mic).subspan(n / 2)), 1e-4f);
  EXPECT_EQ(s.mic_peak, 0.5f);  // the 9.0 came while muted
  // Measured behind the echo stage, whose first 2350 samples are zeros.
  EXPECT_NEAR(s.sys_rms, 0.2 / std::sqrt(2.0) * std::sqrt((n - 2350.0) / n), 1e-3);
  EXPECT_EQ(s.echo_state, 1);
  EXPECT_EQ(s.fails, 0u);
  ASSERT_TRUE(s.voice_pct.has_value());
  ASSERT_TRUE(s.lookahead_moves.has_value());
  ASSERT_TRUE(s.residual_pct.has_value());
  EXPECT_EQ(s.mic_out_rms, 0.0f);  // everything the microphone gave is still in the delay
  EXPECT_EQ(s.limiter_max_db, 0.0f);

  // Everything was reset.
  stats::MixStats empty = chain.take_stats();
  EXPECT_FALSE(empty.mic_active);
  EXPECT_EQ(empty.mic_in_rms, 0.0f);
  EXPECT_EQ(empty.mic_peak, 0.0f);
  EXPECT_EQ(empty.sys_rms, 0.0f);
  EXPECT_EQ(*empty.lookahead_moves, 0u);
  EXPECT_EQ(empty.gated_pct, 0.0f);
}

TEST(MixChain, StatisticsWithoutStages) {
  MixChain chain;
  std::vector<float> mic(9600, 0.0f), sys = test::sine(9600, 440.0, 1.5);
  mic[5000] = 0.25f;
  run(chain, mic, sys, 960, always_on);
  const stats::MixStats s = chain.take_stats();
  EXPECT_FALSE(s.voice_pct.has_value());
  EXPECT_FALSE(s.lookahead_moves.has_value());
  EXPECT_FALSE(s.residual_pct.has_value());
  EXPECT_FALSE(s.delay_ms.has_value());
  EXPECT_EQ(s.echo_state, 0);
  EXPECT_EQ(s.mic_peak, 0.25f);
  EXPECT_GT(s.mic_out_rms, 0.0f);
  EXPECT_NEAR(s.limiter_max_db, 20.0 * std::log10(0.8912509 / 1.2), 0.05);
  EXPECT_EQ(s.mic_gain_db, 0.0f);
}

// The real WebRTC echo canceller and speech detector with every stage on: the chain runs, keeps
// its length and stays finite and below the ceiling.
TEST(MixChain, AllRealStagesOnASyntheticCall) {
  constexpr std::size_t n = 3 * test::kRateHz;
  const std::vector<float> far = test::uniform_noise(n, 0.3, 9);
  std::vector<float> mic(n, 0.0f);
  for (std::size_t i = 4800; i < n; ++i) mic[i] = 0.2f * far[i - 4800];
  MixChain chain;
  ASSERT_TRUE(chain.enable_echo_cancellation().ok());
  chain.enable_speech_detector();
  chain.enable_lookahead();
  chain.enable_residual_ducking();
  const std::vector<float> got = run(chain, mic, far, 480, always_on, true);
  ASSERT_EQ(got.size(), n);
  for (float y : got) ASSERT_TRUE(std::isfinite(y) && std::fabs(y) <= 0.8912509f + 1e-6f);
  EXPECT_EQ(chain.take_stats().echo_state, 1);
}

}  // namespace
}  // namespace mk::audio::dsp::mix

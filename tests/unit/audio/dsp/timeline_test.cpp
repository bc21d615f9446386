#include "audio/dsp/timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace mk::audio::timeline {
namespace {

constexpr float kFadeDiv = 241.0f;  // fade_len + 1

std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> x(n);
  std::iota(x.begin(), x.end(), start);
  return x;
}

// A buffer that has played out everything it held and has not noticed yet (fill 0, playing).
StreamBuffer drained_playing_buffer() {
  StreamBuffer b;
  b.push(std::vector<float>(kFillTargetSamples, 0.25f));
  b.pull(kFillTargetSamples);
  return b;
}

TEST(StreamBuffer, FreshBufferIsSilentUntilTargetThenFadesIn) {
  StreamBuffer b;
  b.push(ramp(kFillTargetSamples - 1));
  for (float v : b.pull(500)) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(b.starved());

  b.push(std::vector<float>{1920.0f});
  const auto out = b.pull(300);
  EXPECT_FALSE(b.starved());
  // The held value is 0, so the fade-in weights the oldest sample by 1/241, then 2/241, ...
  EXPECT_FLOAT_EQ(out[0], 1.0f * (1.0f - 240.0f / kFadeDiv));
  EXPECT_FLOAT_EQ(out[1], 2.0f * (1.0f - 239.0f / kFadeDiv));
  EXPECT_FLOAT_EQ(out[239], 240.0f * (1.0f - 1.0f / kFadeDiv));
  EXPECT_EQ(out[240], 241.0f);
  EXPECT_EQ(b.underruns(), 0u);
  EXPECT_EQ(b.dropped(), 0u);
}

TEST(StreamBuffer, OverfullPushIsCutToTargetWithCrossfade) {
  struct Row {
    const char* name;
    bool playing;
    std::uint64_t overflows;
  };
  for (const Row& r : {Row{"playing", true, 1}, Row{"starved after playing", false, 0}}) {
    SCOPED_TRACE(r.name);
    StreamBuffer b = drained_playing_buffer();
    if (!r.playing) b.pull(1);  // underrun
    const auto in = ramp(12001);
    b.push(in);
    EXPECT_EQ(b.fill(), kFillTargetSamples);
    EXPECT_EQ(b.overflows(), r.overflows);
    EXPECT_EQ(b.dropped(), 10081u);

    if (!r.playing) continue;
    const auto out = b.pull(kFillTargetSamples);
    const std::size_t cut = 10081;
    for (std::size_t i = 0; i < kFadeSamples; ++i) {
      const float w = static_cast<float>(i + 1) / kFadeDiv;
      ASSERT_FLOAT_EQ(out[i], w * in[cut + i] + (1.0f - w) * in[i]) << i;
    }
    for (std::size_t i = kFadeSamples; i < kFillTargetSamples; ++i) ASSERT_EQ(out[i], in[cut + i]);
  }
}

// Before its first start a buffer holds what the captures heard while the processing started,
// however much more than 250 ms that is; only beyond 5 s is it cut.
TEST(StreamBuffer, FirstStartKeepsAStartUpBacklogBeyondTheUsualLimit) {
  struct Row {
    const char* name;
    std::size_t backlog;
    std::size_t fill;
  };
  for (const Row& r :
       {Row{"600 ms", 28800, 28800}, Row{"5 s", kFirstStartMaxSamples, kFirstStartMaxSamples},
        Row{"beyond 5 s", kFirstStartMaxSamples + 1, kFillTargetSamples}}) {
    SCOPED_TRACE(r.name);
    StreamBuffer b;
    const auto in = ramp(r.backlog);
    for (std::size_t at = 0; at < in.size(); at += 1024) {  // as the capture delivers it
      b.push(std::span(in).subspan(at, std::min<std::size_t>(1024, in.size() - at)));
    }
    EXPECT_EQ(b.fill(), r.fill);
    EXPECT_EQ(b.overflows(), 0u);
    if (r.fill != r.backlog) continue;
    const auto out = b.pull(r.backlog);
    EXPECT_EQ(out[kFadeSamples], in[kFadeSamples]);
    EXPECT_EQ(out.back(), in.back());
    EXPECT_EQ(b.dropped(), 0u);
  }
}

TEST(StreamBuffer, UnderrunFadesFromLastValueToSilence) {
  StreamBuffer b;
  std::vector<float> in(kFillTargetSamples, 0.1f);
  in.back() = 0.5f;
  b.push(in);
  b.pull(kFillTargetSamples - 100);  // the fade-in is long over; 100 samples remain
  ASSERT_EQ(b.fill(), 100u);

  const auto out = b.pull(400);
  for (std::size_t i = 0; i < 99; ++i) ASSERT_EQ(out[i], 0.1f);
  EXPECT_EQ(out[99], 0.5f);
  for (std::size_t k = 0; k < 240; ++k)  // samples 101 .. 340
    ASSERT_FLOAT_EQ(out[100 + k], 0.5f * static_cast<float>(240 - k) / kFadeDiv) << k;
  for (std::size_t i = 340; i < 400; ++i) ASSERT_EQ(out[i], 0.0f);
  EXPECT_EQ(b.underruns(), 1u);
  EXPECT_TRUE(b.starved());
}

TEST(StreamBuffer, ResumeAfterAnUnderrunTrimsBacklogBeyondLargestPush) {
  struct Row {
    const char* name;
    bool fresh;  // never played: what it holds is the recording's first moments
    std::vector<std::size_t> pushes;
    std::size_t fill_at_resume;
    std::uint64_t dropped;
  };
  const Row rows[] = {
      {"one large chunk", false, {4000}, 4000, 0},
      {"five small chunks", false, {500, 500, 500, 500, 500}, kFillTargetSamples, 580},
      {"five small chunks, first start", true, {500, 500, 500, 500, 500}, 2500, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StreamBuffer b;
    if (!r.fresh) {
      b = drained_playing_buffer();
      b.pull(1);  // underrun: largest_push back to 0
      ASSERT_EQ(b.underruns(), 1u);
    }
    for (std::size_t n : r.pushes) b.push(std::vector<float>(n, 0.3f));
    b.pull(1);
    EXPECT_EQ(b.fill() + 1, r.fill_at_resume);
    EXPECT_EQ(b.dropped(), r.dropped);
    EXPECT_EQ(b.overflows(), 0u);
    EXPECT_TRUE(b.has_played());
  }
}

// A stream whose capture began later is led by silence to line up with the other one.
TEST(StreamBuffer, PadFrontLeadsWithSilence) {
  StreamBuffer b;
  b.push(ramp(2000));
  b.pad_front(500);
  EXPECT_EQ(b.fill(), 2500u);
  const auto out = b.pull(2500);
  for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(out[i], 0.0f) << i;  // the fade-in ends in it
  for (std::size_t i = 500; i < 2500; ++i) ASSERT_EQ(out[i], static_cast<float>(i - 499)) << i;
  EXPECT_EQ(b.dropped(), 0u);
}

TEST(StreamBuffer, SteadyStreamPlaysEverySampleInOrder) {
  StreamBuffer b;
  float next_in = 1.0f;
  float expected = 0.0f;  // 0 until the fade-in is over
  auto push = [&](std::size_t n) {
    b.push(ramp(n, next_in));
    next_in += static_cast<float>(n);
  };
  push(kFillTargetSamples);
  for (int step = 0; step < 500; ++step) {  // the ring wraps many times
    for (std::size_t n : {480u, 520u}) {
      for (float v : b.pull(n)) {
        if (expected == 0.0f) {  // samples 1 .. 240 are faded in
          if (v == 241.0f) expected = 242.0f;
          continue;
        }
        ASSERT_EQ(v, expected) << "step " << step;
        expected += 1.0f;
      }
    }
    push(600);
    push(400);
  }
  EXPECT_EQ(b.fill(), kFillTargetSamples);
  EXPECT_EQ(b.underruns() + b.overflows() + b.dropped(), 0u);
}

TEST(StreamBuffer, ClearStarvesAndFadesOutWithoutCountingDrops) {
  StreamBuffer b;
  b.push(std::vector<float>(3000, 0.6f));
  b.pull(1000);
  b.clear();
  EXPECT_EQ(b.fill(), 0u);
  EXPECT_TRUE(b.starved());
  EXPECT_EQ(b.dropped(), 0u);
  EXPECT_EQ(b.underruns(), 0u);
  const auto out = b.pull(241);
  EXPECT_FLOAT_EQ(out[0], 0.6f * 240.0f / kFadeDiv);
  EXPECT_EQ(out[240], 0.0f);
}

// Records the blocks it is given and writes them as stereo.
struct FakeChain {
  std::vector<std::size_t> blocks;
  std::vector<bool> mic_on;
  void process(std::span<const float> mic, std::span<const float> sys, bool on,
               std::vector<float>& out) {
    blocks.push_back(mic.size());
    mic_on.push_back(on);
    EXPECT_EQ(mic.size(), sys.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
      out.push_back(mic[i] + sys[i]);
      out.push_back(mic[i] + sys[i]);
    }
  }
};

struct FakeSink : SampleSink {
  std::optional<std::string> fail_with;
  std::vector<std::size_t> writes;
  std::optional<std::string> write(std::span<const float> interleaved) override {
    writes.push_back(interleaved.size());
    return fail_with;
  }
};

TEST(PumpStep, SplitsIntoBlocksOfAtMostOneSecond) {
  StreamBuffer mic, sys;
  FakeChain chain;
  FakeSink sink;
  PumpScratch scratch;
  EXPECT_EQ(pump_step(mic, sys, 100000, true, chain, sink, scratch), 100000u);
  EXPECT_EQ(chain.blocks, (std::vector<std::size_t>{48000, 48000, 4000}));
  EXPECT_EQ(chain.mic_on, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(sink.writes, (std::vector<std::size_t>{96000, 96000, 8000}));

  EXPECT_EQ(pump_step(mic, sys, 0, false, chain, sink, scratch), 0u);
  EXPECT_EQ(chain.blocks.size(), 3u);
}

TEST(PumpStep, FailingSinkLogsEachBlockAndGoesOn) {
  mk::testing::LogCapture logs;
  StreamBuffer mic, sys;
  FakeChain chain;
  FakeSink sink;
  sink.fail_with = "disk full";
  PumpScratch scratch;
  EXPECT_EQ(pump_step(mic, sys, 100000, false, chain, sink, scratch), 100000u);
  EXPECT_EQ(sink.writes.size(), 3u);
  const auto lines = logs.matching("encode/write failed, continuing recording: disk full");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
}

TEST(PumpStep, BothStreamsAdvanceTogether) {
  StreamBuffer mic, sys;
  mic.push(std::vector<float>(kFillTargetSamples, 0.5f));
  FakeChain chain;
  FakeSink sink;
  PumpScratch scratch;
  pump_step(mic, sys, 960, true, chain, sink, scratch);
  EXPECT_EQ(mic.fill(), kFillTargetSamples - 960);
  EXPECT_EQ(sys.fill(), 0u);
}

TEST(DueCounter, CountsActiveMonotonicTimeOnly) {
  using namespace std::chrono;
  rt::ManualClock clock;
  DueCounter due(clock);
  EXPECT_EQ(due.due(), 0u);

  clock.advance(milliseconds(10));
  EXPECT_EQ(due.due(), 480u);
  EXPECT_EQ(due.take(), 480u);
  EXPECT_EQ(due.take(), 0u);

  // A suspend shows only on the wall clock; it must not become samples.
  clock.set_system(clock.system_now() + hours(8));
  EXPECT_EQ(due.take(), 0u);

  due.set_paused(true);
  clock.advance(seconds(5));
  EXPECT_EQ(due.take(), 0u);
  due.set_paused(false);
  clock.advance(nanoseconds(20834));  // 1.00003 samples: rounded down
  EXPECT_EQ(due.take(), 1u);
  EXPECT_EQ(due.pumped(), 481u);
}

// Counted from when the captures opened: what they heard while the processing started is due at
// the first pass.
TEST(DueCounter, CountsFromAMomentAlreadyPast) {
  using namespace std::chrono;
  rt::ManualClock clock;
  clock.advance(seconds(1));
  DueCounter due(clock, clock.steady_now() - milliseconds(600));
  EXPECT_EQ(due.take(), 28800u);
  clock.advance(milliseconds(10));
  EXPECT_EQ(due.take(), 480u);
  // A moment that has not come yet counts as now.
  DueCounter later(clock, clock.steady_now() + seconds(3));
  clock.advance(milliseconds(10));
  EXPECT_EQ(later.take(), 480u);
}

TEST(DueCounter, LongRecordingsNeedMoreThan64BitProducts) {
  using namespace std::chrono;
  rt::ManualClock clock;
  DueCounter due(clock);
  clock.advance(hours(24 * 100));  // ns × 48000 exceeds 2^64 after about 4.5 days
  EXPECT_EQ(due.due(), 100ull * 24 * 3600 * 48000);
}

}  // namespace
}  // namespace mk::audio::timeline

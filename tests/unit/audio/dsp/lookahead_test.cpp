/*
 * Tests the look-ahead gain stage: the median helper, measure_seg's cutting of per-frame marks
 * into a measured speech segment, and LookaheadGain. LookaheadGain holds microphone and system
 * back by kDelaySamples while it plans gain ramps from marks it already holds. Marks go in through
 * push_marks, one per frame ahead of that frame's samples. The gain planned for a frame shows as
 * the frame leaves the delay. Driver mimics the mixing chain with a constant 1.0 microphone, so
 * each output sample is the applied linear gain.
 */
#include "audio/dsp/lookahead.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.hpp"

namespace mk::audio::dsp::lookahead {
namespace {

using test::kFrame;

// A speech frame at the given level; the other fields keep their defaults.
FrameMark active(float level_db) {
  FrameMark m;
  m.level_db = level_db;
  m.active = true;
  return m;
}

// A non-speech frame, at −70 dB unless told otherwise.
FrameMark inactive(float level_db = -70.0f) {
  FrameMark m;
  m.level_db = level_db;
  return m;
}

std::vector<FrameMark> repeat(const FrameMark& m, std::size_t count) {
  return std::vector<FrameMark>(count, m);
}

// Concatenates mark runs, so sequences read as repeat(a, n) + repeat(b, m).
std::vector<FrameMark> operator+(std::vector<FrameMark> a, const std::vector<FrameMark>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Drives the stage one frame at a time, as the mixing chain does: the frame's mark, then its
// samples (a constant 1.0 microphone, so the output shows the gain).
class Driver {
 public:
  explicit Driver(std::vector<FrameMark> marks) : marks_(std::move(marks)) {}

  // Runs input frames until `cur` (the frame leaving the delay) has been stepped; returns the
  // planned gain after each step from the first one on.
  void run_until_cur(std::uint64_t cur) {
    while (frames_ < cur + kDelayFrames + 1) step();
  }
  void step() {
    // Marks run out after marks_.size() frames; later frames get none.
    if (frames_ < marks_.size()) la.push_marks(std::span(&marks_[frames_], 1));
    // A fresh 1.0 each frame, so last_mic after the call holds the gain actually applied.
    std::vector<float> mic(kFrame, 1.0f), sys(kFrame, 0.0f);
    la.process(mic, sys);
    last_mic = mic;
    if (frames_ >= kDelayFrames) gains.push_back(la.gain_db());  // gain after stepping frame cur
    ++frames_;
  }
  LookaheadGain la;
  std::vector<float> gains;  // gains[c]: planned gain after the step of output frame c
  std::vector<float> last_mic;

 private:
  std::vector<FrameMark> marks_;
  // Input frames stepped so far; gains[c] is recorded on the step where input frame c +
  // kDelayFrames goes in and output frame c comes out.
  std::uint64_t frames_ = 0;
};

// With an even count the upper of the two middle values wins: sorted −40, −30, −20, −10 gives −20.
TEST(Median, UpperMiddle) {
  struct Row {
    const char* name;
    std::vector<float> levels;
    float expected;
  };
  const Row rows[] = {
      {"single", {-30.0f}, -30.0f},
      {"odd count", {-10.0f, -50.0f, -30.0f}, -30.0f},
      {"even count takes the upper middle", {-40.0f, -10.0f, -30.0f, -20.0f}, -20.0f},
      {"ties", {-5.0f, -5.0f, -60.0f, -5.0f}, -5.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(median(r.levels), r.expected);
  }
}

TEST(MeasureSeg, Segments) {
  struct Row {
    const char* name;
    std::vector<FrameMark> marks;
    std::size_t start;
    bool found;
    std::uint32_t frames;
    float level_db;
    bool by_jump;
  };
  // From the fourth level on the talker is 20 dB louder: no outlier test yet, so no jump.
  std::vector<FrameMark> jumpy = repeat(active(-30.0f), 3) + repeat(active(-10.0f), 17);
  // The rows fix the rules: a segment needs at least 15 active frames, 25 inactive marks end it
  // but 24 do not, frames counts active marks only, and three outliers in a row after 15 levels
  // end it by a jump.
  const Row rows[] = {
      {"start beyond the marks", repeat(active(-30.0f), 20), 20, false, 0, 0.0f, false},
      {"fewer than 15 active frames", repeat(active(-30.0f), 14) + repeat(inactive(), 40), 0, false,
       0, 0.0f, false},
      {"15 frames then the marks run out", repeat(active(-30.0f), 15), 0, true, 15, -30.0f, false},
      {"a long gap ends the segment",
       repeat(active(-30.0f), 20) + repeat(inactive(), 25) + repeat(active(-30.0f), 20), 0, true,
       20, -30.0f, false},
      {"a short gap does not",
       repeat(active(-30.0f), 20) + repeat(inactive(), 24) + repeat(active(-30.0f), 20), 0, true,
       40, -30.0f, false},
      {"start on an inactive mark counts it as gap",
       repeat(inactive(), 1) + repeat(active(-30.0f), 15), 0, true, 15, -30.0f, false},
      {"the fourth to ninth levels are kept though 20 dB off", jumpy, 0, true, 20, 0.0f, false},
      {"three outliers in a row end it by a jump",
       repeat(active(-30.0f), 16) + repeat(active(-5.0f), 3) + repeat(active(-30.0f), 10), 0, true,
       16, -30.0f, true},
      {"a jump before 15 levels gives nothing",
       repeat(active(-30.0f), 12) + repeat(active(-5.0f), 3) + repeat(active(-30.0f), 10), 0, false,
       0, 0.0f, false},
      {"an ordinary level between outliers resets them",
       repeat(active(-30.0f), 16) + repeat(active(-5.0f), 2) + repeat(active(-30.0f), 1) +
           repeat(active(-5.0f), 2) + repeat(active(-30.0f), 5),
       0, true, 22, -30.0f, false},
      {"at most 149 marks after the start are read", repeat(active(-30.0f), 300), 0, true, 150,
       -30.0f, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto seg = measure_seg(r.marks, r.start);
    ASSERT_EQ(seg.has_value(), r.found);
    if (!seg) continue;
    EXPECT_EQ(seg->frames, r.frames);
    EXPECT_EQ(seg->ended_by_jump, r.by_jump);
    if (r.by_jump) {
      EXPECT_NEAR(seg->jump_level_db, -5.0f, 1e-4f);
    }
    // A zero level in a row means the level is checked separately below.
    if (r.level_db != 0.0f) {
      EXPECT_NEAR(seg->level_db, r.level_db, 1e-3f);
    }
  }
  // Every level counts: 3 frames at −30 dB, 17 at −10 dB.
  const double expected =
      10.0 * std::log10((3 * std::pow(10.0, -3.0) + 17 * std::pow(10.0, -1.0)) / 20.0);
  // Levels far above the median are capped at median + 12 dB.
  const auto capped = measure_seg(
      repeat(active(-30.0f), 9) + repeat(active(0.0f), 1) + repeat(active(-30.0f), 10), 0);
  ASSERT_TRUE(capped.has_value());
  // The median is −30 dB, so the 0 dB frame counts as −18 dB: nineteen frames at 10^−3 and one at
  // 10^−1.8, averaged in power over 20.
  EXPECT_NEAR(capped->level_db,
              10.0 * std::log10((19 * std::pow(10.0, -3.0) + std::pow(10.0, -1.8)) / 20.0), 1e-3);
  // The −30 dB frames lie below the −10 dB median, and only levels above it are capped, so all 20
  // keep their own values.
  EXPECT_NEAR(measure_seg(jumpy, 0)->level_db, expected, 1e-3);
}

TEST(LookaheadGain, DelaysBothStreamsBy72480Samples) {
  LookaheadGain la;
  std::vector<float> mic(1000, 0.5f), sys(1000, -0.5f);
  // The delay starts filled with silence, so the first 1000 samples come out as zero in both
  // streams.
  la.process(mic, sys);
  EXPECT_EQ(mic, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(sys, std::vector<float>(1000, 0.0f));

  // An impulse at input sample 1000 leaves at 1000 + 72480; blocks of odd sizes.
  LookaheadGain lb;
  // 0 means not seen yet; the impulse cannot leave at sample 0.
  std::size_t first_mic = 0, first_sys = 0, done = 0;
  while (done < 80000) {
    // Blocks of 777 do not line up with frames.
    const std::size_t n = std::min<std::size_t>(777, 80000 - done);
    std::vector<float> a(n, 0.0f), b(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (done + i == 1000) a[i] = b[i] = 1.0f;
    }
    lb.process(a, std::span<float>(b).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != 0.0f && first_mic == 0) first_mic = done + i;
      if (b[i] != 0.0f && first_sys == 0) first_sys = done + i;
    }
    done += n;
  }
  EXPECT_EQ(first_mic, 1000 + kDelaySamples);
  EXPECT_EQ(first_sys, 1000 + kDelaySamples);
}

TEST(LookaheadGain, ProcessesOnlyTheShorterLength) {
  LookaheadGain la;
  std::vector<float> mic(100, 1.0f), sys(40, 1.0f);
  la.process(mic, sys);
  // Only the first 40 samples, the system block's length, went through the delay.
  EXPECT_EQ(mic[39], 0.0f);
  EXPECT_EQ(mic[40], 1.0f);  // untouched
}

TEST(LookaheadGain, WithoutAFullWindowTheGainHolds) {
  Driver d(repeat(active(-38.0f), 150));  // one mark short of a window
  d.run_until_cur(0);
  // No plan and a 0 dB gain: the microphone leaves unchanged.
  EXPECT_FALSE(d.la.plan().has_value());
  EXPECT_EQ(d.la.gain_db(), 0.0f);
  EXPECT_EQ(d.last_mic, std::vector<float>(kFrame, 1.0f));
}

TEST(LookaheadGain, FirstSpeechAfterAPause) {
  struct Row {
    const char* name;
    float level_db;
    float desired_db;
  };
  const Row rows[] = {
      {"quiet talker is raised", -38.0f, 18.0f},
      {"loud talker is lowered", -8.0f, -6.0f},
  };
  // Speech begins at input frame 200, after 200 inactive marks.
  constexpr std::uint64_t kSpeechAt = 200;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Driver d(repeat(inactive(), kSpeechAt) + repeat(active(r.level_db), 200));
    // A plan exists once 15 active marks are in the window.
    d.run_until_cur(kSpeechAt - kDelayFrames + 15);
    ASSERT_TRUE(d.la.plan().has_value());
    const GainPlan plan = *d.la.plan();
    // start is the first speech frame; the slow ramp of 10 frames ends on it.
    EXPECT_EQ(plan.start, kSpeechAt);
    EXPECT_EQ(plan.ramp, 10u);
    EXPECT_FALSE(plan.quick);
    EXPECT_EQ(plan.rising, r.desired_db > 0.0f);
    EXPECT_NEAR(plan.level_db, r.level_db, 1e-3f);

    // The ramp ends at the start: linear in dB over the ten frames before it.
    d.run_until_cur(kSpeechAt + 5);
    // The ramp is linear over eleven steps from frame 189: gains[c] = desired × (c − 189) / 11, so
    // with +18 dB frame 195 gets 18 × 6 / 11 ≈ 9.82 dB.
    EXPECT_EQ(d.gains[kSpeechAt - 11], 0.0f);
    for (std::uint64_t c = kSpeechAt - 10; c <= kSpeechAt; ++c) {
      SCOPED_TRACE(c);
      EXPECT_NEAR(d.gains[c], r.desired_db * static_cast<float>(c - (kSpeechAt - 11)) / 11.0f,
                  1e-4f);
    }
    EXPECT_NEAR(d.gains[kSpeechAt], r.desired_db, 1e-5f);
    // Once its start has passed the plan is gone, and its level becomes the reference for later
    // plans.
    EXPECT_FALSE(d.la.plan().has_value());
    ASSERT_TRUE(d.la.reference().has_value());
    EXPECT_NEAR(*d.la.reference(), r.level_db, 1e-3f);
    // take_plans_done returns the count and clears it.
    EXPECT_EQ(d.la.take_plans_done(), 1u);
    EXPECT_EQ(d.la.take_plans_done(), 0u);
    // The microphone now leaves with that gain.
    EXPECT_NEAR(test::amplitude_db(d.last_mic.back()), r.desired_db, 1e-3);
  }
}

// Speech at −20 dB (no change needed), a 3-frame breath, then the talker drops to −40 dB.
std::vector<FrameMark> level_drop(std::uint64_t drop_at) {
  // 100 inactive frames, −20 dB speech up to drop_at − 4, three inactive frames at drop_at − 3 to
  // drop_at − 1, then −40 dB from drop_at on.
  return repeat(inactive(), 100) + repeat(active(-20.0f), drop_at - 103) + repeat(inactive(), 3) +
         repeat(active(-40.0f), 300);
}

TEST(LookaheadGain, QuickRisingPlanRampsAfterItsStart) {
  constexpr std::uint64_t kDropAt = 300;
  Driver d(level_drop(kDropAt));
  d.run_until_cur(kDropAt - 1);
  ASSERT_TRUE(d.la.reference().has_value());
  EXPECT_NEAR(*d.la.reference(), -20.0f, 1e-3f);
  ASSERT_TRUE(d.la.plan().has_value());
  const GainPlan plan = *d.la.plan();
  EXPECT_EQ(plan.start, kDropAt);
  // A drop after a short breath gets a quick plan of 3 frames.
  EXPECT_TRUE(plan.quick);
  EXPECT_TRUE(plan.rising);
  EXPECT_EQ(plan.ramp, 3u);

  d.run_until_cur(kDropAt + 3);
  // Unlike the first-speech ramp, this one begins at its start: 6, 12, then 18 dB on the three
  // steps from it.
  EXPECT_EQ(d.gains[kDropAt - 1], 0.0f);
  EXPECT_NEAR(d.gains[kDropAt], 6.0f, 1e-4f);
  EXPECT_NEAR(d.gains[kDropAt + 1], 12.0f, 1e-4f);
  EXPECT_NEAR(d.gains[kDropAt + 2], 18.0f, 1e-4f);
  // The new level has replaced the reference by the time the quick ramp ends.
  EXPECT_NEAR(*d.la.reference(), -40.0f, 1e-3f);
}

TEST(LookaheadGain, ResetWithdrawsARunningPlan) {
  constexpr std::uint64_t kDropAt = 300;
  std::vector<FrameMark> marks = level_drop(kDropAt);
  marks[kDropAt + 1].reset = true;  // in the middle of the quick ramp
  Driver d(marks);
  d.run_until_cur(kDropAt);
  EXPECT_NEAR(d.gains[kDropAt], 6.0f, 1e-4f);
  d.run_until_cur(kDropAt + 1);
  // Planned anew without a reference: the segment at the front, ramp ending now.
  EXPECT_NEAR(d.gains[kDropAt + 1], 18.0f, 1e-4f);
  EXPECT_FALSE(d.la.plan().has_value());
  EXPECT_NEAR(*d.la.reference(), -40.0f, 1e-3f);
}

TEST(LookaheadGain, ResidualDuckWhileOnlyTheFarEndTalks) {
  struct Row {
    const char* name;
    bool residual_on;
    bool near_speech_ahead;
    std::vector<float> ducks;
    float ducked_pct;
  };
  const Row rows[] = {
      {"far end only", true, false, {-3.0f, -6.0f, -9.0f, -12.0f, -12.0f}, 80.0f},
      {"near-end speech within 50 frames", true, true, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0.0f},
      {"ducking off", false, false, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FrameMark residual = inactive(-50.0f);
    residual.residual = true;
    std::vector<FrameMark> marks = repeat(residual, 400);
    if (r.near_speech_ahead) {
      // A speech mark every 40 frames puts one within any 50 frames ahead.
      for (std::size_t i = 0; i < marks.size(); i += 40) marks[i].speech = true;
    }
    Driver d(marks);
    // Ducking stays off unless enabled.
    if (r.residual_on) d.la.enable_residual_ducking();
    std::vector<float> ducks;
    for (std::uint64_t c = 0; c < 5; ++c) {
      d.run_until_cur(c);
      ducks.push_back(d.la.duck_db());
    }
    // The duck deepens 3 dB per frame down to a floor of −12 dB.
    EXPECT_EQ(ducks, r.ducks);
    // take_residual_pct reports the share of ducked frames as a percentage.
    EXPECT_NEAR(d.la.take_residual_pct(), r.ducked_pct, 1e-4f);
    // The duck reaches the microphone: −12 dB on top of the planned 0 dB.
    if (r.ducked_pct > 0.0f) {
      EXPECT_NEAR(test::amplitude_db(d.last_mic.back()), -12.0, 1e-3);
    }
  }
}

TEST(LookaheadGain, GainControlDuckIsApplied) {
  FrameMark ducked = inactive(-50.0f);
  // The mark's own gain reaches the microphone: −9 dB here.
  ducked.gain_db = -9.0f;
  Driver d(repeat(ducked, 200));
  d.run_until_cur(2);
  EXPECT_NEAR(test::amplitude_db(d.last_mic.back()), -9.0, 1e-3);
}

TEST(LookaheadGain, OnsetPullsInQuietCleanFrames) {
  auto clean = [](float level) {
    FrameMark m = inactive(level);
    // maybe_active marks a quiet frame that an onset may pull into the speech.
    m.maybe_active = true;
    return m;
  };
  struct Row {
    const char* name;
    std::vector<FrameMark> before;
    std::vector<bool> expected_active;
  };
  // Walking back from the −40 dB onset, clean frames within 12 dB join. The first frame that is
  // too quiet or not clean stops the walk. Nothing is pulled in when the frame before the onset is
  // already active.
  const Row rows[] = {
      {"clean frames within 12 dB join",
       {clean(-50.0f), clean(-40.0f), clean(-35.0f)},
       {true, true, true}},
      {"the walk stops at a frame too quiet",
       {clean(-40.0f), clean(-55.0f), clean(-35.0f)},
       {false, false, true}},
      {"the walk stops at a frame that is not clean",
       {clean(-40.0f), inactive(-40.0f), clean(-35.0f)},
       {false, false, true}},
      {"no onset behind an active frame", {clean(-60.0f), active(-35.0f)}, {false, true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LookaheadGain la;
    // Marks pushed before the onset stay queued, so the onset can still change them.
    la.push_marks(r.before);
    const FrameMark onset = active(-40.0f);
    la.push_marks(std::span(&onset, 1));
    const auto queued = la.queued_marks();
    ASSERT_EQ(queued.size(), r.before.size() + 1);
    for (std::size_t i = 0; i < r.before.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(queued[i].active, r.expected_active[i]);
    }
  }
  // At most 35 frames are pulled in.
  LookaheadGain la;
  la.push_marks(repeat(clean(-40.0f), 50));
  const FrameMark onset = active(-40.0f);
  la.push_marks(std::span(&onset, 1));
  int pulled = 0;
  for (const FrameMark& m : la.queued_marks()) pulled += m.active;
  // 35 pulled-in frames plus the onset itself: queued marks 15 to 49, and 50.
  EXPECT_EQ(pulled, 36);
  EXPECT_FALSE(la.queued_marks()[14].active);
  EXPECT_TRUE(la.queued_marks()[15].active);
}

}  // namespace
}  // namespace mk::audio::dsp::lookahead

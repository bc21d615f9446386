/*
 * Tests for the alignment path: the shared interpolation table, the fractional delay line that
 * reads from it, the meter that finds the delay between a reference and a microphone signal, the
 * fit that turns those measurements into a base delay plus a slowly moving offset, and the aligner
 * fed sample by sample. The fit tests call step once per sample and add a measurement every 12000
 * samples, which is 250 ms at 48 kHz. Each measurement is dated 8192 samples in the past.
 */
#include "audio/dsp/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/dsp/align_table.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp::align {
namespace {

// ---- the interpolation table ----

TEST(InterpolationTable, RowsInterpolateAtTheirPhase) {
  const auto& t = table::get();
  for (std::size_t p = 0; p < table::kPhases; ++p) {
    // Every row sums to 1, so interpolating a constant signal returns the same constant.
    const double sum = std::accumulate(t[p].begin(), t[p].end(), 0.0);
    ASSERT_NEAR(sum, 1.0, 1e-6) << "row " << p;
  }
  // Phase 0 is the sample itself; phase 512 the next one.
  for (std::size_t i = 0; i < table::kTaps; ++i) {
    // Tap 15 carries the current sample, so phase 0 reproduces it, and phase 512, a whole sample
    // later, moves the single 1 to tap 16.
    EXPECT_NEAR(t[0][i], i == 15 ? 1.0f : 0.0f, 1e-7) << i;
    EXPECT_NEAR(t[512][i], i == 16 ? 1.0f : 0.0f, 1e-7) << i;
  }
  // Phase 256 lies halfway between taps 15 and 16.
  for (std::size_t i = 0; i < table::kTaps; ++i) EXPECT_FLOAT_EQ(t[256][i], t[256][31 - i]) << i;
  // The halfway row is mirror-symmetric across its 32 taps, with most of its weight on the two
  // centre taps.
  EXPECT_GT(t[256][15], 0.6f);
}

TEST(InterpolationTable, BuiltOnceForConcurrentFirstUsers) {
  std::vector<const table::Table*> seen(4);
  std::vector<std::thread> threads;
  // Four threads ask for the table at once, and all must get the same object as a later call.
  for (auto& s : seen) threads.emplace_back([&s] { s = &table::get(); });
  for (auto& th : threads) th.join();
  for (auto* s : seen) EXPECT_EQ(s, &table::get());
}

TEST(InterpolationTable, RowForRoundsHalvesAwayFromZero) {
  struct Row {
    double frac;
    std::size_t row;
  };
  // The fraction is scaled by 512 and halves round up. So 0.25/512 gives row 0, 0.5/512 gives row
  // 1, 511.5/512 gives row 512, and 1.0 gives the last row, 512.
  for (const Row& r : {Row{0.0, 0}, Row{0.25 / 512, 0}, Row{0.5 / 512, 1}, Row{0.5, 256},
                       Row{511.5 / 512, 512}, Row{1.0, 512}}) {
    SCOPED_TRACE(r.frac);
    EXPECT_EQ(table::row_for(r.frac), r.row);
  }
}

// ---- the fractional delay line ----

TEST(FractionalDelay, WholeDelaysAreExactAndLimited) {
  struct Row {
    double asked;
    std::size_t applied;
  };
  const auto in = test::noise(4000, 0.3f, 1);
  // Requests are clamped to 16..960 samples, so 3 becomes 16 and 5000 becomes 960; whole delays
  // come out exact, with zeros before the first delayed sample.
  for (const Row& r : {Row{16, 16}, Row{480, 480}, Row{960, 960}, Row{3, 16}, Row{5000, 960}}) {
    SCOPED_TRACE(r.asked);
    FractionalDelay line;
    for (std::size_t n = 0; n < in.size(); ++n) {
      const float y = line.process(in[n], r.asked);
      const float expected = n >= r.applied ? in[n - r.applied] : 0.0f;
      ASSERT_NEAR(y, expected, 1e-6) << n;
    }
  }
}

TEST(FractionalDelay, FractionalDelayOfASine) {
  FractionalDelay line;
  const double f = 500.0, delay = 100.37;
  for (std::size_t n = 0; n < 3000; ++n) {
    const float x = static_cast<float>(std::sin(2 * std::numbers::pi * f * n / 48000.0));
    const float y = line.process(x, delay);
    // The first 1100 outputs are skipped, well past the 100.37-sample delay, so only steady output
    // is compared with the shifted sine.
    if (n < 1100) continue;
    ASSERT_NEAR(y, std::sin(2 * std::numbers::pi * f * (n - delay) / 48000.0), 2e-3) << n;
  }
}

// ---- the delay meter ----

std::vector<float> delayed(const std::vector<float>& x, int d) {
  // Shifts x by d samples, later for positive d and earlier for negative d, with zeros wherever
  // the source index falls outside x.
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const long src = static_cast<long>(n) - d;
    if (src >= 0 && src < static_cast<long>(x.size())) y[n] = x[static_cast<std::size_t>(src)];
  }
  return y;
}

TEST(DelayMeter, FindsTheEchoDelay) {
  DelayMeter meter;
  const auto ref = test::noise(DelayMeter::kWindow, 0.1f, 2);
  const auto room = test::noise(DelayMeter::kWindow, 0.01f, 3);
  // Delays from −120, where the microphone leads the reference, up to 2399 must be found to within
  // half a sample. The echo is at half amplitude, over independent noise at a tenth of the
  // reference level.
  for (int d : {0, 37, -120, 1000, 2399}) {
    SCOPED_TRACE(d);
    auto mic = delayed(ref, d);
    for (std::size_t n = 0; n < mic.size(); ++n) mic[n] = 0.5f * mic[n] + room[n];
    const auto m = meter.measure(ref, mic);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->delay_samples, d, 0.5);
    EXPECT_GE(m->quality, DelayFit::kMinQuality);
  }
}

TEST(DelayMeter, NothingWithoutAClearPeak) {
  DelayMeter meter;
  const auto mic = test::noise(DelayMeter::kWindow, 0.1f, 4);
  // Below an RMS of 0.001 the reference is not measured at all.
  EXPECT_FALSE(meter.measure(test::noise(DelayMeter::kWindow, 0.0008f, 5), mic));
  EXPECT_FALSE(meter.measure(std::vector<float>(DelayMeter::kWindow, 0.0f), mic));
  // Unrelated signals give no peak worth trusting.
  const auto m = meter.measure(test::noise(DelayMeter::kWindow, 0.1f, 6), mic);
  // A peak may still be reported, but then its quality must fall short of kMinQuality.
  EXPECT_TRUE(!m || m->quality < DelayFit::kMinQuality);
}

// ---- the delay fit ----

TEST(DelayFit, FirstMeasurementLocksAndConstantDelayKeepsOffsetZero) {
  DelayFit fit;
  double time = 0;
  for (int k = 0; k < 40; ++k) {
    // Forty measurements of one delay: the first sets the base and the rest change nothing, so the
    // offset stays exactly 0.
    for (int i = 0; i < 12000; ++i) fit.step(++time);
    fit.add(1234.5, time - 8192);
  }
  EXPECT_TRUE(fit.locked());
  EXPECT_EQ(fit.base(), 1234.5);
  EXPECT_EQ(fit.offset(), 0.0);
}

// Steps the fit 12000 times and then adds one measurement dated 8192 samples back.
struct FitRun {
  DelayFit fit;
  double time = 0;
  void measure(double delay) {
    for (int i = 0; i < 12000; ++i) fit.step(++time);
    fit.add(delay, time - 8192);
  }
};

TEST(DelayFit, OutliersMoveTheFitOnlyWhenThreeAgree) {
  struct Row {
    const char* name;
    std::vector<double> after_lock;
    double intercept;  // expected after the last measurement
  };
  // After the fit locks at 500, outliers move it only when three in a row agree, here to 710.
  // Three spread over 200 samples, or an accepted 500 between them, leave it at 500.
  const Row rows[] = {
      {"one wrong measurement", {700}, 500},
      {"two wrong measurements", {700, 705}, 500},
      {"three that agree", {700, 690, 710}, 710},
      {"three that disagree", {700, 800, 900}, 500},
      {"an accepted one in between", {700, 705, 500, 700}, 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FitRun run;
    run.measure(500);
    for (double d : r.after_lock) run.measure(d);
    EXPECT_DOUBLE_EQ(run.fit.intercept(), r.intercept);
    EXPECT_EQ(run.fit.slope(), 0.0);
  }
}

TEST(DelayFit, FollowsADriftOfTenSamplesPerMinute) {
  FitRun run;
  // Ten samples per minute at 48 kHz, about 3.5e-6 samples per sample.
  const double per_sample = 10.0 / (60.0 * 48000.0);
  double worst_step = 0, previous = 0;
  for (int k = 0; k < 5 * 4 * 60; ++k) {  // five minutes of measurements every 250 ms
    for (int i = 0; i < 12000; ++i) {
      run.fit.step(++run.time);
      // Tracks the largest change of the offset between two consecutive steps, which must stay
      // within kOffsetStepSamples.
      worst_step = std::max(worst_step, std::abs(run.fit.offset() - previous));
      previous = run.fit.offset();
    }
    run.fit.add(200.0 + per_sample * (run.time - 8192), run.time - 8192);
  }
  // 1200 measurements of 12000 steps make 14.4 million samples, which at this drift rate is 50
  // samples.
  const double drifted = per_sample * run.time;  // 50 samples
  EXPECT_NEAR(run.fit.offset(), drifted, 1.0);
  EXPECT_NEAR(run.fit.slope(), per_sample, per_sample * 0.2);
  EXPECT_LE(worst_step, DelayFit::kOffsetStepSamples + 1e-12);
}

TEST(DelayFit, LargeChangeResetsTheBaseAndTheOffsetReturns) {
  FitRun run;
  run.measure(100);
  for (double d : {600.0, 600.0, 600.0}) run.measure(d);  // the path jumped by 500
  ASSERT_DOUBLE_EQ(run.fit.intercept(), 600);
  run.fit.step(++run.time);
  // The change of 500 since the base exceeds 462: the base moves, the offset stays.
  EXPECT_DOUBLE_EQ(run.fit.base(), 600);
  EXPECT_EQ(run.fit.offset(), 0.0);

  // A change within reach is followed, 0.02 samples per sample.
  FitRun near;
  near.measure(100);
  for (double d : {400.0, 400.0, 400.0}) near.measure(d);
  near.fit.step(++near.time);
  EXPECT_NEAR(near.fit.offset(), 0.02, 1e-12);
  // The offset grows 0.02 per step, so the 300 samples from 100 to 400 take 15000 steps; after
  // 20001 steps it sits at 300.
  for (int i = 0; i < 20000; ++i) near.fit.step(++near.time);
  EXPECT_DOUBLE_EQ(near.fit.offset(), 300.0);
  // Then a jump past 462 from the base: new base, offset walks back to 0.
  for (double d : {1000.0, 1000.0, 1000.0}) near.measure(d);
  // Measurements alone leave the offset as it is; only step moves it.
  EXPECT_DOUBLE_EQ(near.fit.offset(), 300.0);
  near.fit.step(++near.time);
  EXPECT_DOUBLE_EQ(near.fit.base(), 1000.0);
  EXPECT_NEAR(near.fit.offset(), 300.0 - 0.02, 1e-9);
}

// ---- the aligner ----

TEST(DriftAligner, TrackingOffDelaysByExactly480) {
  // With tracking off, the reference comes out delayed by a fixed 480 samples whatever the
  // microphone holds, and the aligner never locks.
  DriftAligner aligner(false);
  const auto ref = test::noise(48000, 0.2f, 8);
  for (std::size_t n = 0; n < ref.size(); ++n) {
    const float y = aligner.process(0.0f, ref[n]);
    ASSERT_NEAR(y, n >= 480 ? ref[n - 480] : 0.0f, 1e-6) << n;
  }
  EXPECT_FALSE(aligner.locked());
}

TEST(DriftAligner, ConstantEchoDelayLocksWithOffsetZero) {
  DriftAligner aligner(true);
  const auto ref = test::noise(48000 * 3, 0.2f, 9);
  const auto mic = delayed(ref, 700);
  double worst_offset = 0;
  for (std::size_t n = 0; n < ref.size(); ++n) {
    aligner.process(0.5f * mic[n], ref[n]);
    worst_offset = std::max(worst_offset, std::abs(aligner.offset_samples()));
  }
  EXPECT_TRUE(aligner.locked());
  // Three seconds at one measurement per 250 ms must yield at least 9 measurements.
  EXPECT_GE(aligner.measurements(), 9u);
  EXPECT_LT(worst_offset, 0.05);  // measurements of one delay differ by rounding only
}

TEST(DriftAligner, SilentReferenceIsNeverMeasured) {
  DriftAligner aligner(true);
  const auto mic = test::noise(48000 * 2, 0.2f, 10);
  // A constant reference of 0.0005 has an RMS below the meter's 0.001 threshold, so no measurement
  // is ever made.
  for (float m : mic) aligner.process(m, 0.0005f);
  EXPECT_FALSE(aligner.locked());
  EXPECT_EQ(aligner.measurements(), 0u);
}

}  // namespace
}  // namespace mk::audio::dsp::align

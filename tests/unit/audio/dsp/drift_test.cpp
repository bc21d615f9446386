#include "audio/dsp/drift.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio/dsp/resample.hpp"
#include "support/log_capture.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp {
namespace {

using timeline::StreamBuffer;

// ---- the lag controller ----

TEST(FillController, ClosesAWindowAfterAtLeast4800Samples) {
  struct Row {
    const char* name;
    std::int64_t lag;
    double ppm;
    double integral;
  };
  const Row rows[] = {
      {"placed slightly late", 80, 24.4, 8.0},  // err 80 over 0.1 s
      {"read slightly late", -80, -24.4, -8.0},
      {"placed far too late: no integration", 1080, 324.0, 0.0},  // err 1080 > 960
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    drift::FillController fc;
    for (int pull = 1; pull <= 9; ++pull) ASSERT_FALSE(fc.observe_lag(r.lag, 480, true)) << pull;
    const auto ratio = fc.observe_lag(r.lag, 480, true);
    ASSERT_TRUE(ratio);
    EXPECT_NEAR(fc.ppm(), r.ppm, 1e-9);
    EXPECT_NEAR(fc.integral(), r.integral, 1e-9);
    EXPECT_NEAR(*ratio, 1.0 - r.ppm * 1e-6, 1e-15);
  }
  drift::FillController fc;
  for (int w = 0; w < 3; ++w) {
    for (int pull = 0; pull < 9; ++pull) fc.observe_lag(1080, 480, true);
    ASSERT_TRUE(fc.observe_lag(1080, 480, true));
    EXPECT_NEAR(fc.ppm(), 324.0, 1e-9);
    EXPECT_EQ(fc.integral(), 0.0);
  }
}

// A starved buffer forgets the window so far; a window in which no chunk came closes without a
// correction. Either way the last correction holds.
TEST(FillController, StarvedOrSilentWindowHoldsTheCorrection) {
  drift::FillController fc;
  for (int pull = 0; pull < 10; ++pull) fc.observe_lag(80, 480, true);
  const double ppm = fc.ppm();
  for (int pull = 0; pull < 9; ++pull) fc.observe_lag(80, 480, true);
  EXPECT_FALSE(fc.observe_lag(std::nullopt, 480, false));  // the nine observations are forgotten
  EXPECT_EQ(fc.ppm(), ppm);
  for (int pull = 1; pull <= 9; ++pull) ASSERT_FALSE(fc.observe_lag(80, 480, true));
  EXPECT_TRUE(fc.observe_lag(80, 480, true));

  const double held = fc.ppm();
  for (int pull = 0; pull < 10; ++pull) ASSERT_FALSE(fc.observe_lag(std::nullopt, 480, true));
  EXPECT_EQ(fc.ppm(), held);
  // The silent window is over: the next one needs its own 4800 samples.
  for (int pull = 1; pull <= 9; ++pull) ASSERT_FALSE(fc.observe_lag(80, 480, true));
  EXPECT_TRUE(fc.observe_lag(80, 480, true));
}

TEST(FillController, IntegralStopsWhileSaturatedTheSameWay) {
  drift::FillController fc;
  auto window = [&](std::int64_t lag) { return fc.observe_lag(lag, 4800, true); };
  int windows = 0;
  while (fc.ppm() < drift::FillController::kMaxPpm && windows < 5000) {
    window(900);
    ++windows;
  }
  ASSERT_EQ(fc.ppm(), 5000.0) << "never saturated";
  const double integral = fc.integral();
  window(900);  // still pushing the same way
  EXPECT_EQ(fc.integral(), integral);
  EXPECT_EQ(fc.ppm(), 5000.0);
  window(-100);  // the other way is integrated again
  EXPECT_NEAR(fc.integral(), integral - 10.0, 1e-9);
}

// ---- the drop-repeat converter ----

std::vector<std::size_t> chunk_sizes(resample::DropRepeat& c, std::size_t chunks) {
  std::vector<float> in(480, 0.1f), out(resample::DropRepeat::kMaxOutputSamples);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < chunks; ++i) sizes.push_back(c.process(in, out).value());
  return sizes;
}

TEST(DropRepeat, OutputFollowsTheRatioWithinThreeSamplesPerChunk) {
  struct Row {
    const char* name;
    double ratio;
    double applied;
  };
  const double lo = resample::DropRepeat::kMinRatio, hi = resample::DropRepeat::kMaxRatio;
  const Row rows[] = {
      {"unity", 1.0, 1.0},
      {"one more per chunk", 1.0 + 1.0 / 480, 1.0 + 1.0 / 480},
      {"half a sample per chunk", 1.0 + 0.5 / 480, 1.0 + 0.5 / 480},
      {"a tenth fewer", 1.0 - 0.1 / 480, 1.0 - 0.1 / 480},
      {"three fewer", lo, lo},
      {"limited from above", 1.01, hi},
      {"limited from below", 0.9, lo},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = resample::DropRepeat::create(480, 1).value();
    EXPECT_EQ(c.set_ratio(r.ratio).has_value(), r.ratio != r.applied);
    EXPECT_EQ(c.ratio(), r.applied);
    const auto sizes = chunk_sizes(c, 1000);
    const double total = std::accumulate(sizes.begin(), sizes.end(), 0.0);
    EXPECT_NEAR(total, 480.0 * 1000 * r.applied, 1.0);  // the surplus carries over
    for (std::size_t n : sizes) ASSERT_TRUE(n >= 477 && n <= 483) << n;
  }
  auto c = resample::DropRepeat::create(480, 1).value();
  EXPECT_EQ(chunk_sizes(c, 3), (std::vector<std::size_t>{480, 480, 480}));
  EXPECT_TRUE(c.set_ratio(std::nan("")));
  EXPECT_EQ(c.ratio(), 1.0);
}

TEST(DropRepeat, UnityRatioPassesSamplesUnchanged) {
  auto c = resample::DropRepeat::create(480, 1).value();
  const auto in = test::noise(480, 0.3f, 3);
  std::vector<float> out(resample::DropRepeat::kMaxOutputSamples);
  ASSERT_EQ(c.process(in, out).value(), 480u);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
}

TEST(DropRepeat, SlipsAreHiddenByCrossfades) {
  // A 1 kHz sine: a plain dropped sample doubles one step, a plain repeated one flattens it.
  const double step_max = 2.0 * std::sin(std::numbers::pi * 1000.0 / 48000.0) * 0.5;
  for (double ratio : {resample::DropRepeat::kMinRatio, resample::DropRepeat::kMaxRatio}) {
    SCOPED_TRACE(ratio);
    auto c = resample::DropRepeat::create(480, 1).value();
    ASSERT_FALSE(c.set_ratio(ratio));
    const auto in = test::sine(480 * 20, 1000.0, 0.5f);
    std::vector<float> all, out(resample::DropRepeat::kMaxOutputSamples);
    for (std::size_t o = 0; o < in.size(); o += 480) {
      const auto n = c.process(std::span<const float>(in).subspan(o, 480), out).value();
      all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_NEAR(static_cast<double>(all.size()), in.size() * ratio, 1.0);
    double worst = 0;
    for (std::size_t i = 1; i < all.size(); ++i)
      worst = std::max(worst, std::abs(double(all[i]) - all[i - 1]));
    EXPECT_LE(worst, step_max * 1.02);
  }
}

TEST(DropRepeat, RefusesOtherShapes) {
  EXPECT_FALSE(resample::DropRepeat::create(256, 1).ok());
  EXPECT_FALSE(resample::DropRepeat::create(480, 2).ok());
  auto c = resample::DropRepeat::create(480, 1).value();
  std::vector<float> in(479), out(483);
  EXPECT_FALSE(c.process(in, out).ok());
}

// ---- the sinc converter ----

TEST(SincResampler, EnforcesRelativeRatioBoundsAndResets) {
  auto r = resample::SincResampler::create(48000.0 / 44100.0, 441).value();
  const double base = r.base_ratio();
  struct Row {
    const char* name;
    double relative;
    bool accepted;
  };
  const Row rows[] = {{"inside", 1.05, true},
                      {"lowest", 1.0 / 1.1, true},
                      {"highest", 1.1, true},
                      {"above", 1.1000001, false},
                      {"below", 0.9, false},
                      {"zero", 0.0, false},
                      {"not a number", std::nan(""), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(r.set_relative_ratio(1.02));
    EXPECT_EQ(!r.set_relative_ratio(row.relative), row.accepted);
    EXPECT_DOUBLE_EQ(r.ratio(), row.accepted ? base * row.relative : base * 1.02);
  }
  r.reset();
  EXPECT_EQ(r.ratio(), base);
}

TEST(SincResampler, ConvertsA44100HzSineTo48000Hz) {
  auto r = resample::SincResampler::create(48000.0 / 44100.0, 441).value();
  std::vector<float> in(44100);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 44100.0));
  std::vector<float> out;
  for (std::size_t o = 0; o < in.size(); o += 441)
    ASSERT_FALSE(r.process(std::span<const float>(in).subspan(o, 441), out));
  EXPECT_NEAR(static_cast<double>(out.size()), 48000.0, 200.0);  // the converter's own delay
  // Steady part: a 1 kHz sine at 48000 Hz, i.e. 48 samples per period.
  const std::size_t from = 4800, to = out.size() - 480;
  double err = 0, ref = 0;
  for (std::size_t i = from; i + 48 < to; ++i) {
    err += std::pow(out[i + 48] - out[i], 2);
    ref += std::pow(out[i], 2);
  }
  EXPECT_LT(err / ref, 1e-4);
  EXPECT_TRUE(r.process(std::span<const float>(in).subspan(0, 100), out)) << "wrong chunk";
}

// ---- the drift corrector ----

TEST(DriftCorrector, PicksTheConverterByRate) {
  struct Row {
    std::uint32_t rate;
    bool drop_repeat;
    std::size_t chunk;
    bool logs;
  };
  const Row rows[] = {
      {48000, true, 480, false}, {0, true, 480, false},   {44100, false, 441, true},
      {16000, false, 160, true}, {6000, false, 64, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    mk::testing::LogCapture logs;
    auto c = drift::DriftCorrector::create(r.rate);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->is_drop_repeat(), r.drop_repeat);
    EXPECT_EQ(c->chunk_frames(), r.chunk);
    const auto line = fmt::format("Resampling from {}Hz to 48000Hz", r.rate);
    EXPECT_EQ(logs.count_containing(line), r.logs ? 1u : 0u);
  }
}

TEST(DriftCorrector, SincOutputRateFollowsTheRatio) {
  auto c = drift::DriftCorrector::create(44100).value();
  c.set_ratio(1.0 - 5000e-6);
  std::vector<float> out;
  // The converter holds back its filter's latency, so compare the output of a second, steady
  // second of input rather than the total.
  const auto in = test::noise(441 * 200, 0.1f, 5);
  c.process(std::span(in).first(44100), out);
  const auto after_first = out.size();
  c.process(std::span(in).subspan(44100), out);
  EXPECT_NEAR(static_cast<double>(out.size() - after_first), 48000.0 * 0.995, 20.0);
  c.set_ratio(1.5);  // refused: the ratio stays
  EXPECT_DOUBLE_EQ(c.ratio(), 48000.0 / 44100.0 * 0.995);
}

// ---- the stream path ----

drift::StreamPath make_path(const char* name, std::uint32_t rate) {
  return drift::StreamPath::create(name, rate).value();
}

TEST(StreamPath, IngestPushesOnlyWholeChunks) {
  auto path = make_path("mic", 48000);
  StreamBuffer buf;
  path.ingest(48000, std::vector<float>(479, 0.2f), buf, 479);
  EXPECT_EQ(buf.fill(), 0u);
  path.ingest(48000, std::vector<float>(1, 0.2f), buf, 480);
  EXPECT_EQ(buf.fill(), 480u);
}

// A chunk is placed by where it was read; what the corrector still holds of it was read last, so
// the converted part ends that much earlier.
TEST(StreamPath, IngestPlacesTheConvertedPartBeforeWhatTheCorrectorHolds) {
  auto path = make_path("sys", 48000);
  StreamBuffer buf;
  path.ingest(48000, std::vector<float>(700, 0.2f), buf, 5000);  // 480 out, 220 held
  EXPECT_EQ(buf.fill(), 5000u - 220);
  const auto out = buf.pull(5000);
  EXPECT_EQ(out[4300 - 1], 0.0f);
  EXPECT_EQ(out[4779], 0.2f);
  EXPECT_EQ(out[4780], 0.2f * 240.0f / 241.0f);  // dry again
}

TEST(StreamPath, RateChangeRebuildsOnceAndEmptiesTheBuffer) {
  mk::testing::LogCapture logs;
  auto path = make_path("mic", 0);
  StreamBuffer buf;
  buf.push(std::vector<float>(3000, 0.1f), 3000);
  buf.pull(10);                                              // playing
  path.ingest(0, std::vector<float>(480, 0.1f), buf, 3480);  // rate 0: unchanged
  EXPECT_EQ(logs.count_containing("rate changed"), 0u);
  EXPECT_EQ(buf.fill(), 3000u - 10 + 480);

  path.ingest(48000, std::vector<float>(100, 0.1f), buf, 3580);
  path.ingest(48000, std::vector<float>(100, 0.1f), buf, 3680);
  EXPECT_EQ(logs.count_containing("mic: rate changed 0Hz -> 48000Hz, rebuilding drift corrector"),
            1u);
  EXPECT_TRUE(path.corrector().is_drop_repeat());
  EXPECT_EQ(path.rate(), 48000u);
  EXPECT_EQ(buf.fill(), 0u);
  EXPECT_TRUE(buf.starved());
  EXPECT_EQ(buf.dropped(), 0u);

  path.ingest(44100, std::vector<float>(441, 0.1f), buf, 4121);
  EXPECT_FALSE(path.corrector().is_drop_repeat());
  EXPECT_EQ(
      logs.count_containing("mic: rate changed 48000Hz -> 44100Hz, rebuilding drift corrector"),
      1u);
}

TEST(StreamPath, FailedRebuildKeepsTheOldCorrectorAndIsNotRetried) {
  mk::testing::LogCapture logs;
  auto path = make_path("mic", 48000);
  StreamBuffer buf;
  buf.push(std::vector<float>(2000, 0.1f), 2000);
  // 1 Hz would need a ratio of 48000, beyond what the converter can take.
  path.ingest(1, std::vector<float>(480, 0.1f), buf, 2480);
  path.ingest(1, std::vector<float>(480, 0.1f), buf, 2960);
  const auto errors =
      logs.matching("mic: failed to rebuild drift corrector: Failed to create resampler:");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Error);
  EXPECT_EQ(path.rate(), 1u);
  EXPECT_TRUE(path.corrector().is_drop_repeat());
  EXPECT_EQ(buf.fill(), 2000u + 960u) << "the old corrector goes on and the buffer is kept";
}

TEST(StreamPath, LongStarvationResetsTheCorrectorOncePerInput) {
  auto path = make_path("mic", 44100);
  const double base = 48000.0 / 44100.0;
  StreamBuffer buf;
  auto steer_away_from_base = [&] {
    StreamBuffer late;
    late.pull(500);
    // Read at 4000, but the places of its first 500 samples were already pulled.
    late.push(std::vector<float>(4000, 0.0f), 4000);
    late.pull(1);
    path.after_pull(late, 4800);  // one closed window with the stream placed 500 late
    ASSERT_NE(path.corrector().ratio(), base);
  };
  steer_away_from_base();
  path.after_pull(buf, 4799);
  EXPECT_NE(path.corrector().ratio(), base) << "reset too early";
  path.after_pull(buf, 1);
  EXPECT_EQ(path.corrector().ratio(), base) << "no reset after 100 ms";

  steer_away_from_base();
  path.after_pull(buf, 48000);
  EXPECT_NE(path.corrector().ratio(), base) << "reset twice in one starved run";

  path.ingest(0, std::vector<float>(10, 0.0f), buf, 0);  // input re-arms the reset
  path.after_pull(buf, 4800);
  EXPECT_EQ(path.corrector().ratio(), base);
}

// The path steers by where its chunks arrive: chunks that keep coming earlier than the audio
// before them allows (a device clock ahead of ours) make it convert fewer samples, chunks that
// keep coming later (a clock behind) more; the most promptly read chunk of each window counts,
// since any other was only read late.
TEST(StreamPath, ControlKeepsTheStreamWhereItsChunksArrive) {
  struct Row {
    const char* name;
    std::int64_t ahead;  // how much earlier each chunk is read than the one before allows
    double ppm;
  };
  const Row rows[] = {
      // Lags 200, 300, 600, ... 1900: beyond the integration limit.
      {"device clock ahead", 200, 0.3 * 1900},
      // Lags -100, -300, -300, ... -1100: -100 over 0.1 s is integrated.
      {"device clock behind", -100, 0.3 * -100 + 0.05 * -10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto path = make_path("sys", 48000);
    drift::FillController reference;
    StreamBuffer buf;
    std::int64_t arrival = 960;
    path.ingest(48000, std::vector<float>(480, 0.1f), buf, arrival);
    // Silence before the run: the window starts over, without the run's first chunk, whose lag
    // is 0 by definition.
    buf.pull(480);
    path.after_pull(buf, 480);
    std::optional<double> expected;
    for (int pull = 0; pull < 10; ++pull) {
      arrival += 480;
      // One chunk in two is read 100 samples late on top.
      const std::int64_t jitter = pull % 2 == 0 ? 0 : 100;
      path.ingest(48000, std::vector<float>(480, 0.1f), buf,
                  arrival - r.ahead * (pull + 1) + jitter);
      buf.pull(480);
      path.after_pull(buf, 480);
      expected = reference.observe_lag(r.ahead * (pull + 1) - jitter, 480, true);
    }
    // The window's error is its largest lag, not the mean.
    EXPECT_DOUBLE_EQ(reference.ppm(), r.ppm);
    ASSERT_TRUE(expected);
    EXPECT_DOUBLE_EQ(path.corrector().ratio(), *expected);
    EXPECT_DOUBLE_EQ(path.correction_ppm(), r.ppm);
    if (r.ahead > 0) {
      EXPECT_LT(*expected, 1.0);  // fewer samples out
    } else {
      EXPECT_GT(*expected, 1.0);
    }
    EXPECT_EQ(buf.dropped(), 0u);
  }
}

TEST(StreamPath, DropAtTheMemoryCapIsLoggedWithTheTotalDropped) {
  struct Row {
    const char* name;
    std::size_t held;  // what the buffer holds before the block arrives
    std::uint64_t dropped;
    std::size_t lines;
  };
  for (const Row& r : {Row{"within the cap", 1000, 0, 0}, Row{"beyond it", 1600, 560, 1}}) {
    SCOPED_TRACE(r.name);
    mk::testing::LogCapture logs;
    auto path = make_path("sys", 48000);
    StreamBuffer buf(2000);
    const auto held = static_cast<std::int64_t>(r.held);
    buf.push(std::vector<float>(r.held, 0.0f), held);
    // 960 samples out, placed right behind; the corrector holds the other 40.
    path.ingest(48000, std::vector<float>(1000, 0.1f), buf, held + 1000);
    EXPECT_EQ(buf.dropped(), r.dropped);
    EXPECT_EQ(logs.count_containing("sys: buffer overflow, oldest dropped (dropped total " +
                                    std::to_string(r.dropped) + ")"),
              r.lines);
  }
}

}  // namespace
}  // namespace mk::audio::dsp

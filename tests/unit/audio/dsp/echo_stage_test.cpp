/*
 * Drives EchoStage through a scripted fake EchoProcessor and checks its output sample by sample
 * against delayed copies of its input. FakeWorld is the state shared by the test and every fake it
 * builds. Its script picks each call's act. Its manual clock moves by call_time per call, so the
 * test alone sets the stage's timing. It also records what was built and what each processor was
 * fed. factory_of numbers processors in build order, so instance 0 is the start-up self-test and
 * later ones do the work. The world must outlive the stage, because each fake keeps a reference to
 * it.
 */
#include "audio/dsp/echo_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/log_capture.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp::aec {
namespace {

using namespace std::chrono_literals;

// The tests hard-code 480-sample frames: in frame_start, in the 480.0f crossfade divisors and in
// the 960-sample, 20 ms offset below.
constexpr std::size_t kFrame = kFrameSamples;
// The delay of every pass-through frame and of the system stream, 2350 samples as the test names
// state.
constexpr std::size_t kLatency = EchoStage::kLatencySamples;

// What a fake processor does on one call.
enum class Act { Pass, Constant, Fail, Throw, NaN, Loud, Halve };

// Decides the act of call `call` (0-based) of processor `instance` (0 is the self-test's).
using Script = std::function<Act(int instance, int call)>;

struct FakeWorld {
  // By default every call leaves the capture untouched, so a processed frame differs from a passed
  // one only in its delay.
  Script script = [](int, int) { return Act::Pass; };
  rt::ManualClock clock;
  std::chrono::nanoseconds call_time{0};  // each call advances the clock by this
  // Returned by delay_ms() and erle_db() of every fake; left empty, the fakes report no figure.
  std::optional<std::int32_t> delay;
  std::optional<float> erle;
  // Counts processors made so far; its value before a build becomes the new processor's instance
  // number.
  int built = 0;
  std::vector<std::vector<float>> renders;  // every render frame of the working processors
};

class FakeProcessor final : public EchoProcessor {
 public:
  FakeProcessor(FakeWorld& w, int instance) : w_(w), instance_(instance) {}
  std::optional<std::string> process(std::span<const float> render,
                                     std::span<float> capture) override {
    // Only working processors record their far end, so renders[0] is the first frame the working
    // processor saw, never one from the self-test.
    if (instance_ > 0) w_.renders.emplace_back(render.begin(), render.end());
    // The clock moves before the act, so failing and throwing calls cost time too, and each frame
    // measures exactly call_time.
    w_.clock.advance(w_.call_time);
    // call_ is this instance's own zero-based count; a rebuilt processor starts again at 0.
    switch (w_.script(instance_, call_++)) {
      case Act::Pass:
        break;
      case Act::Constant:
        // The stage doubles what comes back (the 0.5 in, 2 × out scaling noted below), so this
        // shows as 0.25 in the output.
        std::fill(capture.begin(), capture.end(), 0.125f);
        break;
      case Act::Fail:
        return "boom";
      case Act::Throw:
        // The message is not passed on: the stage reports "panic in self-test" at start and
        // "panic" in its failure log.
        throw std::runtime_error("boom");
      case Act::NaN:
        // Needs a capture of at least eight samples; the stage hands over whole frames.
        capture[7] = std::numeric_limits<float>::quiet_NaN();
        break;
      case Act::Loud:
        // A constant 0.5 is louder than the 0.1-rms noise or silence the tests feed; the self-test
        // rejects it and the working stage overrules it.
        for (auto& x : capture) x = 0.5f;
        break;
      case Act::Halve:
        // Halving gives a reduction of 20 log10 2 ≈ 6.02 dB, the figure the statistics test
        // expects.
        for (auto& x : capture) x *= 0.5f;
        break;
    }
    return std::nullopt;
  }
  std::optional<std::int32_t> delay_ms() override { return w_.delay; }
  std::optional<float> erle_db() override { return w_.erle; }

 private:
  FakeWorld& w_;
  int instance_;
  int call_ = 0;
};

EchoProcessorFactory factory_of(FakeWorld& w) {
  // Captures the world by reference, so processors the stage rebuilds later still share it.
  return [&w]() -> std::unique_ptr<EchoProcessor> {
    return std::make_unique<FakeProcessor>(w, w.built++);
  };
}

// Throws instead of returning the error, so a test stops at once when start fails; the world's
// clock is the only time the stage sees.
EchoStage start(FakeWorld& w) {
  auto s = EchoStage::start(factory_of(w), EchoStage::Options{true, &w.clock});
  if (!s.ok()) throw std::runtime_error(s.error().text());
  return std::move(s).value();
}

// Inputs and outputs of a run of noise through the stage.
struct StageRun {
  // The out buffers start as copies of the inputs and are rewritten in place by the stage; hint
  // starts at -1 so samples the stage never wrote stand out.
  std::vector<float> in_mic, in_sys, out_mic, out_sys, hint;
  std::size_t n() const { return in_mic.size(); }
  // The input `delay` samples before output k (0 before the start).
  float mic_ago(std::size_t k, std::size_t delay) const {
    // Returns 0 before the start to match the silence the stage outputs first.
    return k >= delay ? in_mic[k - delay] : 0;
  }
  float sys_ago(std::size_t k, std::size_t delay) const {
    return k >= delay ? in_sys[k - delay] : 0;
  }
};

// Runs `frames` frames of microphone and system noise through the stage in uneven blocks.
StageRun run(EchoStage& stage, std::size_t frames, float sys_rms = 0.1f) {
  StageRun r;
  // Fixed seeds give the same noise on every run: microphone rms 0.1, system rms as given.
  r.in_mic = test::noise(frames * kFrame, 0.1f, 21);
  r.in_sys = test::noise(frames * kFrame, sys_rms, 22);
  r.out_mic = r.in_mic;
  r.out_sys = r.in_sys;
  r.hint.assign(r.n(), -1.0f);
  // Sizes that cut across the 480-sample frames, down to a block of 7, make the stage buffer
  // partial frames; the last block is cut to what remains.
  const std::size_t blocks[] = {480, 1024, 333, 7};
  for (std::size_t o = 0, b = 0; o < r.n(); ++b) {
    const std::size_t len = std::min(blocks[b % 4], r.n() - o);
    stage.run(std::span<float>(r.out_mic).subspan(o, len),
              std::span<float>(r.out_sys).subspan(o, len),
              std::span<float>(r.hint).subspan(o, len));
    o += len;
  }
  return r;
}

// Output frame f holds samples [480 (f + 1), 480 (f + 2)); frame -1 is the initial silence.
std::size_t frame_start(std::size_t f) { return kFrame * (f + 1); }

TEST(EchoStageStart, SelfTestFailuresAreReported) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<EchoProcessor>(FakeWorld&)> make;
    Act act;
    const char* error;
  };
  FakeWorld w;
  const Row rows[] = {
      {"factory throws", [](FakeWorld&) -> std::unique_ptr<EchoProcessor> { throw 1; }, Act::Pass,
       "panic on create"},
      {"factory gives nothing", [](FakeWorld&) { return std::unique_ptr<EchoProcessor>(); },
       Act::Pass, "create failed"},
      {"error", nullptr, Act::Fail, "boom"},
      {"exception", nullptr, Act::Throw, "panic in self-test"},
      {"not a number", nullptr, Act::NaN, "non-finite output"},
      {"louder than input", nullptr, Act::Loud, "output louder than input"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeWorld world;
    // Every call passes except the thirtieth, so the self-test must run at least thirty frames to
    // meet the fault.
    world.script = [act = r.act](int, int call) { return call == 29 ? act : Act::Pass; };
    // Rows with their own maker are wrapped to bind this row's world; the others build ordinary
    // fakes.
    EchoProcessorFactory f =
        r.make ? EchoProcessorFactory([&] { return r.make(world); }) : factory_of(world);
    auto s = EchoStage::start(f, EchoStage::Options{true, &world.clock});
    ASSERT_FALSE(s.ok());
    // Compared exactly: a processor's own error string is passed through, an exception's message
    // is not.
    EXPECT_EQ(s.error().text(), r.error);
  }
  // A good processor passes: one for the test, one to work with.
  auto s = EchoStage::start(factory_of(w), EchoStage::Options{true, &w.clock});
  ASSERT_TRUE(s.ok());
  // Two builds: the self-test instance and the working one.
  EXPECT_EQ(w.built, 2);
}

TEST(EchoStage, WithoutProcessorBothSignalsAre2350Late) {
  FakeWorld w;
  EchoStage stage = start(w);
  // Without a processor every frame takes the pass-through path.
  stage.drop_processor();
  const std::size_t frames = 20;
  const StageRun r = run(stage, frames);
  for (std::size_t k = 0; k < r.n(); ++k) {
    // Exact equality: the pass-through path only delays, it never rescales.
    ASSERT_EQ(r.out_mic[k], r.mic_ago(k, kLatency)) << k;
    ASSERT_EQ(r.out_sys[k], r.sys_ago(k, kLatency)) << k;
  }
  // State reads 2 here with no processor and 1 in the next test while one works.
  EXPECT_EQ(stage.take_stats().state, 2);
}

TEST(EchoStage, ProcessedFramesAre1920LateAndTheSystemAlways2350) {
  FakeWorld w;
  EchoStage stage = start(w);
  const std::size_t frames = 20;
  const StageRun r = run(stage, frames);
  // The fake adds no delay, so processed microphone samples leave 1920 samples (four frames) late
  // while the system stream keeps the full 2350.
  for (std::size_t k = 0; k < r.n(); ++k) {
    ASSERT_EQ(r.out_mic[k], r.mic_ago(k, 1920)) << k;  // 0.5 in, 2 × out: exact
    ASSERT_EQ(r.out_sys[k], r.sys_ago(k, kLatency)) << k;
  }
  EXPECT_EQ(stage.take_stats().state, 1);
}

TEST(EchoStage, AlwaysFailingProcessorIsRebuiltTwiceThenSwitchedOff) {
  for (Act act : {Act::Fail, Act::Throw, Act::NaN}) {
    SCOPED_TRACE(static_cast<int>(act));
    mk::testing::LogCapture logs;
    FakeWorld w;
    // Instance 0 passes so start succeeds; each later instance fails on every call.
    w.script = [act](int instance, int) { return instance == 0 ? Act::Pass : act; };
    EchoStage stage = start(w);
    const std::size_t frames = 10;
    const StageRun r = run(stage, frames);
    // Every processed frame fails and is passed unprocessed, so the whole output is the plain
    // delayed microphone, even before the switch-off.
    for (std::size_t k = 0; k < r.n(); ++k) ASSERT_EQ(r.out_mic[k], r.mic_ago(k, kLatency)) << k;

    EXPECT_EQ(w.built, 4);  // self-test, working, two rebuilds
    EXPECT_FALSE(stage.has_processor());
    // The third failure is the last: no rebuild follows it.
    EXPECT_EQ(stage.failures(), 3u);
    const auto stats = stage.take_stats();
    EXPECT_EQ(stats.fails, 3u);
    EXPECT_EQ(stats.state, 2);
    // The reason in the log: the processor's string for Fail, "panic" for an exception, the
    // stage's own check for NaN.
    const char* text = act == Act::Fail    ? "boom"
                       : act == Act::Throw ? "panic"
                                           : "non-finite output";
    // Each failure is logged exactly once with its number; the first two start over, the third
    // switches off.
    EXPECT_EQ(logs.count_containing(
                  fmt::format("audio: echo canceller failed ({}), failure 1 of 3: frame "
                              "passed unprocessed, starting over",
                              text)),
              1u);
    EXPECT_EQ(logs.count_containing(
                  fmt::format("audio: echo canceller failed ({}), failure 2 of 3: frame "
                              "passed unprocessed, starting over",
                              text)),
              1u);
    EXPECT_EQ(logs.count_containing(
                  fmt::format("audio: echo canceller failed ({}), failure 3 of 3: switched "
                              "off until the end of the recording",
                              text)),
              1u);
  }
}

// Frames before the microphone reaches the capture delay's end are silent, and a processor output
// above silence trips the guard; the checks below look at later frames.
TEST(EchoStage, AfterARebuildOneFrameIsPassedThenCrossFaded) {
  FakeWorld w;
  // The working processor fails on its ninth frame; the rebuilt one outputs a constant too.
  w.script = [](int instance, int call) {
    if (instance == 0) return Act::Pass;
    // Call 8 of the working processor lands on output frame 8, the frame checked as the failure
    // below.
    if (instance == 1) return call == 8 ? Act::Fail : Act::Constant;
    return Act::Constant;
  };
  EchoStage stage = start(w);
  const StageRun r = run(stage, 14);
  // 0.125 from the fake, doubled on the way out.
  const float processed = 2.0f * 0.125f;
  // Checks all 480 samples of output frame f; expected gets the sample index and what pass-through
  // would give there.
  auto frame_is = [&](std::size_t f, auto expected) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::size_t k = frame_start(f) + i;
      ASSERT_FLOAT_EQ(r.out_mic[k], expected(i, r.mic_ago(k, kLatency)))
          << "frame " << f << " " << i;
    }
  };
  // The weight (i + 1) / 480 reaches 1 on the last sample: with passed 0.1 at i = 239 the output
  // is 0.1 + 0.15 × 240 / 480 = 0.175.
  auto crossfade = [&](std::size_t i, float passed) {
    return passed + (processed - passed) * static_cast<float>(i + 1) / 480.0f;
  };
  frame_is(7, [&](std::size_t, float) { return processed; });
  frame_is(8, [&](std::size_t, float passed) { return passed; });  // the failure
  frame_is(9, [&](std::size_t, float passed) { return passed; });  // first frame after rebuild
  frame_is(10, crossfade);
  frame_is(11, [&](std::size_t, float) { return processed; });
  // The self-test, the failed working processor and its one replacement.
  EXPECT_EQ(w.built, 3);
  EXPECT_TRUE(stage.has_processor());
  EXPECT_EQ(stage.take_stats().fails, 1u);
}

TEST(EchoStage, ExplodingOutputIsOverruledForThatFrameOnly) {
  FakeWorld w;
  w.script = [](int instance, int call) {
    // Every other call halves, which never trips the guard, so only call 6 of the working
    // processor is overruled.
    return instance == 1 && call == 6 ? Act::Loud : Act::Halve;
  };
  EchoStage stage = start(w);
  const StageRun r = run(stage, 10);
  for (std::size_t i = 0; i < kFrame; ++i) {
    const std::size_t k6 = frame_start(6) + i, k7 = frame_start(7) + i, k8 = frame_start(8) + i;
    const float processed7 = 0.5f * r.mic_ago(k7, 1920);
    // The overruled frame passes unprocessed, with the pass-through delay.
    ASSERT_EQ(r.out_mic[k6], r.mic_ago(k6, kLatency)) << i;
    // The next frame fades from pass-through to the halved processed signal, as after a rebuild.
    ASSERT_FLOAT_EQ(r.out_mic[k7], r.mic_ago(k7, kLatency) +
                                       (processed7 - r.mic_ago(k7, kLatency)) * (i + 1) / 480.0f);
    // By frame 8 processing is back in full.
    ASSERT_EQ(r.out_mic[k8], 0.5f * r.mic_ago(k8, 1920));
  }
  const auto stats = stage.take_stats();
  // A guard trip is not a failure: nothing is rebuilt and the state stays 1.
  EXPECT_EQ(stats.guard_trips, 1u);
  EXPECT_EQ(stats.fails, 0u);
  EXPECT_EQ(stats.state, 1);
}

TEST(EchoStage, SlowProcessorIsSwitchedOffAfterAHundredFrames) {
  struct Row {
    std::chrono::microseconds per_call;
    bool switched_off;
  };
  // 2.5 ms per call stays on and 2.51 ms is switched off, so the limit lies between them.
  for (const Row& r : {Row{2500us, false}, Row{2510us, true}}) {
    SCOPED_TRACE(r.per_call.count());
    mk::testing::LogCapture logs;
    FakeWorld w;
    w.call_time = r.per_call;
    EchoStage stage = start(w);
    // Ninety-nine frames are not yet judged, even when they are too slow.
    run(stage, 99);
    EXPECT_TRUE(stage.has_processor());
    // Two more frames pass the hundredth, where the judgement falls.
    run(stage, 2);
    EXPECT_EQ(stage.has_processor(), !r.switched_off);
    EXPECT_EQ(logs.count_containing(
                  "audio: echo canceller is too slow (2.51 ms per 10 ms frame), switched "
                  "off until the end of the recording"),
              r.switched_off ? 1u : 0u);
    const auto stats = stage.take_stats();
    // Each frame costs exactly per_call on the manual clock, so the maximum and the average both
    // equal it, in milliseconds.
    EXPECT_FLOAT_EQ(stats.max_frame_ms, r.per_call.count() / 1000.0f);
    EXPECT_NEAR(stats.avg_frame_ms, r.per_call.count() / 1000.0f, 1e-4);
  }
}

TEST(EchoStage, StatisticsNeedAnActiveFarEnd) {
  FakeWorld w;
  w.delay = 75;
  w.erle = 12.5f;
  w.script = [](int, int) { return Act::Halve; };
  EchoStage stage = start(w);

  run(stage, 20, 0.0f);  // the far end is silent
  // With a silent far end no figure is reported, though the fake offers a delay and an ERLE.
  auto quiet = stage.take_stats();
  EXPECT_FALSE(quiet.delay_ms);
  EXPECT_FALSE(quiet.cut_db);
  EXPECT_FALSE(quiet.erle_db);
  // Processing still runs; only the figures are withheld.
  EXPECT_EQ(quiet.state, 1);

  const StageRun r = run(stage, 20, 0.1f);
  auto active = stage.take_stats();
  EXPECT_EQ(active.delay_ms, 75 - 20);  // the processor sees the far end 960 samples early
  EXPECT_EQ(active.erle_db, 12.5f);
  ASSERT_TRUE(active.cut_db);
  EXPECT_NEAR(*active.cut_db, 6.02f, 0.3f);  // halved amplitude, apart from the first frames
  EXPECT_EQ(active.fails, 0u);
  EXPECT_FALSE(active.aligner_locked);  // the reference never echoes in this microphone

  // The hint carries each frame's reduction: 6.02 dB once halved frames come out.
  EXPECT_NEAR(r.hint[frame_start(10) + 17], 6.02f, 0.6f);  // noise frames vary a little
  EXPECT_EQ(stage.take_stats().cut_db, std::nullopt) << "reset by take_stats";
}

TEST(EchoStage, FarEndGainRampsOverOneFrame) {
  FakeWorld w;
  EchoStage stage = start(w);
  // run rewrites sys in place with the delayed far end, so it is refilled before each call.
  std::vector<float> mic(kFrame, 0.0f), sys(kFrame, 0.2f);
  for (int f = 0; f < 3; ++f) {  // the aligned far end is 0.2 from the second frame on
    std::fill(sys.begin(), sys.end(), 0.2f);
    stage.run(mic, sys);
  }
  std::fill(sys.begin(), sys.end(), 0.2f);
  // The new target takes effect over the next render frame.
  stage.set_ref_gain_target(0.5f);
  stage.run(mic, sys);
  std::fill(sys.begin(), sys.end(), 0.2f);
  stage.run(mic, sys);
  ASSERT_GE(w.renders.size(), 5u);
  // renders holds only working-processor frames, so index 3 is the fourth, the frame run after the
  // target changed.
  const auto& ramped = w.renders[3];
  const auto& settled = w.renders[4];
  for (std::size_t i = 0; i < kFrame; ++i) {
    // The gain falls linearly from 1 to 0.5 over the frame: at i = 479 it is 0.5, giving 0.1.
    ASSERT_FLOAT_EQ(ramped[i], (1.0f + (0.5f - 1.0f) * (i + 1) / 480.0f) * 0.2f) << i;
    ASSERT_FLOAT_EQ(settled[i], 0.1f) << i;
  }
}

TEST(EchoStage, CountsClippedCaptureSamplesAndProcessesTheShorterLength) {
  FakeWorld w;
  EchoStage stage = start(w);
  // The system block is two frames long, so only the first 960 microphone samples are processed.
  std::vector<float> mic(3 * kFrame, 3.0f), sys(2 * kFrame, 0.0f);
  // The magnitude is what counts, so −2.5 clips too.
  mic[0] = -2.5f;
  mic[1] = 2.0f;  // not above 2.0
  stage.run(mic, sys);
  EXPECT_EQ(mic[2 * kFrame], 3.0f) << "beyond the system block: untouched";
  // Zero blocks push the clipped samples through the delay into capture frames.
  std::vector<float> more(4 * kFrame, 0.0f), more_sys(4 * kFrame, 0.0f);
  stage.run(more, more_sys);
  // The first 2 × 480 samples reach the capture frames after the 1440-sample delay.
  EXPECT_EQ(stage.take_stats().clipped_samples, 2 * kFrame - 1);
}

TEST(EchoCancellationSwitch, EnvironmentThenUserSetting) {
  struct Row {
    const char* name;
    std::optional<std::string_view> env;
    bool user, system, mic, on;
  };
  // A value of exactly "1" or "0" overrides the user. Any other value, even " 0", leaves the
  // choice to the user. With no system stream or no microphone the canceller is off regardless.
  const Row rows[] = {
      {"default on", std::nullopt, true, true, true, true},
      {"user off", std::nullopt, false, true, true, false},
      {"forced on", "1", false, true, true, true},
      {"forced off", "0", true, true, true, false},
      {"other value: user decides", "yes", false, true, true, false},
      {"other value, user on", " 0", true, true, true, true},
      {"no system stream", "1", true, false, true, false},
      {"no microphone", "1", true, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(echo_cancellation_wanted(r.env, r.user, r.system, r.mic), r.on);
  }
}

TEST(EchoCancellationSwitch, AlignmentTrackingEnvironment) {
  struct Row {
    const char* value;  // nullptr: unset
    bool tracking;
  };
  // Only an exact "0" turns tracking off; "00" does not.
  for (const Row& r : {Row{nullptr, true}, Row{"0", false}, Row{"1", true}, Row{"00", true}}) {
    SCOPED_TRACE(r.value ? r.value : "unset");
    // setenv changes the whole process environment, so the variable is cleared after the loop for
    // the tests that follow.
    if (r.value)
      setenv("MIREKODA_AEC_ALIGN", r.value, 1);
    else
      unsetenv("MIREKODA_AEC_ALIGN");
    EXPECT_EQ(EchoStage::options_from_env().align_tracking, r.tracking);
  }
  unsetenv("MIREKODA_AEC_ALIGN");
}

}  // namespace
}  // namespace mk::audio::dsp::aec

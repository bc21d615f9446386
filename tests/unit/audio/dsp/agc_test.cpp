/*
 * Tests for the speech gate and for the automatic gain control built on it. A scripted detector
 * returns fixed speech probabilities, and the verdicts helper spells the gate's decisions frame by
 * frame, so onset, hangover and detector failure can be checked. The Agc tests feed tone bursts
 * from bursts to process_cancelled, optionally with a far-end reference or an echo hint. They read
 * the results back through gain_db, take_counters and, in lookahead mode, take_frame_marks. A test
 * that wants counters for later frames only takes them once first to discard the earlier ones.
 */
#include "audio/dsp/agc.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "support/log_capture.hpp"
#include "support/signals.hpp"

namespace mk::audio::dsp::agc {
namespace {

using test::kFrame;

// As the tests below read these, the fields are the target level, the lowest and highest gain, the
// maximum gain at the start, and the level floor, all in dB. For example, kSys brings speech to
// −21 dBFS within −14..+20 dB, and a −70 dBFS tone falls below its floor.
constexpr AgcParams kMic = {-20.0f, -6.0f, 18.0f, 14.0f, -60.0f};
constexpr AgcParams kSys = {-21.0f, -14.0f, 20.0f, 10.0f, -65.0f};

// Answers from a script, then repeats the last answer; counts the questions.
class ScriptedDetector : public SpeechDetector {
 public:
  // asked points to a counter owned by the test, so the test can still read it after the gate or
  // Agc has taken ownership of the detector.
  ScriptedDetector(std::vector<float> script, int* asked)
      : script_(std::move(script)), asked_(asked) {}
  float probability(std::span<const float> frame) override {
    // Each frame handed to the detector must hold at least one full frame of samples.
    EXPECT_GE(frame.size(), kFrame);
    ++*asked_;
    // Clamping the index to the last entry turns a one-entry script into a constant answer, as the
    // Agc tests use it; next_ keeps counting past the end while the index stays on the last entry.
    const float p = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return p;
  }

 private:
  std::vector<float> script_;
  std::size_t next_ = 0;
  int* asked_;
};

// Runs the gate over one all-zero frame per probability and spells the verdicts as S, - or ?. The
// probabilities only set how many frames are run, because the detector already holds its own
// script.
std::string verdicts(SpeechGate& gate, const std::vector<float>& probabilities) {
  std::vector<float> frame(kFrame, 0.0f);
  std::string out;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    switch (gate.frame(frame)) {
      case Verdict::Speech:
        out += 'S';
        break;
      case Verdict::NoSpeech:
        out += '-';
        break;
      case Verdict::Undecided:
        out += '?';
        break;
    }
  }
  return out;
}

TEST(SpeechGate, VerdictsWithOnsetAndHangover) {
  struct Row {
    const char* name;
    std::vector<float> probabilities;
    std::string expected;
  };
  const std::vector<float> five_sure(5, 0.95f);
  std::vector<float> onset_then_silence = five_sure;
  // Five sure frames followed by 22 doubtful ones, 27 frames in all.
  onset_then_silence.resize(5 + 22, 0.1f);
  // Read with the rows, five consecutive frames at 0.9 or above turn speech on at the fifth. In
  // the last row frames 1 to 4 are '-', frame 5 starts speech, frames 6 to 25 hold it through the
  // doubtful frames, and frames 26 and 27 are '-'.
  const Row rows[] = {
      {"four sure frames are not enough", {0.95f, 0.95f, 0.95f, 0.95f, 0.1f}, "-----"},
      {"0.9 counts as sure", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, "----SS"},
      {"a doubtful frame restarts the count",
       {0.95f, 0.95f, 0.95f, 0.89f, 0.95f, 0.95f, 0.95f, 0.95f, 0.95f},
       "--------S"},
      {"speech holds for 20 frames after the last sure run", onset_then_silence,
       "----S" + std::string(20, 'S') + "--"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int asked = 0;
    SpeechGate gate(std::make_unique<ScriptedDetector>(r.probabilities, &asked));
    EXPECT_EQ(verdicts(gate, r.probabilities), r.expected);
  }
}

TEST(SpeechGate, FailingDetectorIsDroppedOnce) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN and an infinite probability are both treated as a failure.
  for (float bad : {nan, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    mk::testing::LogCapture log;
    int asked = 0;
    SpeechGate gate(
        std::make_unique<ScriptedDetector>(std::vector<float>{0.95f, bad, 0.95f}, &asked));
    // The first frame is sure but alone, so it reads '-'. The second answer is not finite, so the
    // detector is dropped after that question and every later frame reads '?'.
    EXPECT_EQ(verdicts(gate, std::vector<float>(6)), "-?????");
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(gate.has_detector());
    const auto warnings = log.messages_at(logging::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "audio: speech detector failed, gain control goes on without it");
  }
}

TEST(SpeechGate, NoDetectorIsUndecided) {
  // Without a detector there is nothing to decide by, so every frame is Undecided.
  SpeechGate gate(nullptr);
  EXPECT_EQ(verdicts(gate, std::vector<float>(3)), "???");
}

// Speech-like test material for one instance: `speech_frames` frames of a 440 Hz tone at
// `level_db`, then `pause_frames` of digital silence, repeated.
std::vector<float> bursts(double level_db, int repeats, int speech_frames = 40,
                          int pause_frames = 10) {
  std::vector<float> out;
  // One tone is built and copied into every burst, so all bursts are identical and each pause is
  // exact zeros.
  const std::vector<float> tone = test::sine_at_db(440.0, level_db, speech_frames * kFrame);
  for (int i = 0; i < repeats; ++i) {
    out.insert(out.end(), tone.begin(), tone.end());
    out.insert(out.end(), pause_frames * kFrame, 0.0f);
  }
  return out;
}

TEST(Agc, SystemInstanceBringsSpeechToItsTarget) {
  struct Row {
    const char* name;
    double level_db;
    float gain_db;  // after a long run
  };
  // Against the −21 dBFS target, −40 needs +19 dB and −10 needs −11 dB. −60 would need +39 dB and
  // −3 would need −18 dB, which the 20 dB and −14 dB limits cut off.
  const Row rows[] = {
      {"quiet speech is raised", -40.0, 19.0f},
      {"loud speech is lowered", -10.0, -11.0f},
      {"very quiet speech stops at the maximum", -60.0, 20.0f},
      {"very loud speech stops at the minimum", -3.0, -14.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Agc agc(kSys);
    // 300 bursts of 50 frames give the gain long enough to settle.
    std::vector<float> x = bursts(r.level_db, 300);
    agc.process_cancelled(x, {}, {}, false);
    EXPECT_NEAR(agc.gain_db(), r.gain_db, 0.3f);
    // Only rows whose gain settled inside the limits can reach the target, so the level check is
    // skipped for rows at a limit.
    if (r.gain_db > -14.0f && r.gain_db < 20.0f) {
      // The last burst leaves at the target level.
      const std::span<const float> last(x.data() + x.size() - 30 * kFrame, 20 * kFrame);
      EXPECT_NEAR(test::amplitude_db(test::rms(last)), -21.0, 0.5);
    }
  }
}

TEST(Agc, MaximumGainRisesOverTheFirstHundredSpeechFrames) {
  Agc agc(kSys);
  // One gated frame and a pause first, so that the floor is the configured one.
  std::vector<float> warmup = bursts(-55.0, 1, 1, 20);
  agc.process_cancelled(warmup, {}, {}, false);
  ASSERT_EQ(agc.gain_db(), 0.0f);

  // Quiet speech (−55 dBFS) wants +34 dB.
  const std::vector<float> speech = test::sine_at_db(440.0, -55.0, kFrame);
  std::vector<float> gain_after;
  for (int f = 1; f <= 120; ++f) {
    std::vector<float> frame = speech;
    agc.process_cancelled(frame, {}, {}, false);
    gain_after.push_back(agc.gain_db());
  }
  for (int f = 1; f <= 120; ++f) {
    SCOPED_TRACE(f);
    // The ceiling starts at 10 dB and rises 0.1 dB per speech frame until it reaches 20 dB: 10.1
    // dB after frame 1, 15 dB after frame 50, and 20 dB from frame 100 on. Each frame must also
    // raise the gain, since +34 dB lies above every ceiling.
    const float allowed = std::min(20.0f, 10.0f + 10.0f * static_cast<float>(f) / 100.0f);
    EXPECT_GT(gain_after[f - 1], f == 1 ? 0.0f : gain_after[f - 2]);
    EXPECT_LE(gain_after[f - 1], allowed + 1e-4f);
  }
  // By frame 100 the gain has followed the ceiling to within 3 dB of it.
  EXPECT_GT(gain_after[99], 17.0f);
}

TEST(Agc, FramesBelowTheFloorAreGatedAndKeepTheGain) {
  Agc agc(kSys);
  std::vector<float> x = bursts(-40.0, 60);
  agc.process_cancelled(x, {}, {}, false);
  (void)agc.take_counters();
  const float gain = agc.gain_db();

  // −70 dBFS lies under the −65 dB floor of kSys, so every frame is gated and the gain stays
  // exactly where it was.
  std::vector<float> faint = test::sine_at_db(440.0, -70.0, 30 * kFrame);
  agc.process_cancelled(faint, {}, {}, false);
  const AgcCounters c = agc.take_counters();
  EXPECT_EQ(c.frames, 30u);
  EXPECT_EQ(c.gated, 30u);
  EXPECT_EQ(agc.gain_db(), gain);
}

TEST(Agc, FramesCarryOverBetweenCalls) {
  const std::vector<float> in = bursts(-30.0, 20);
  std::vector<float> whole = in;
  Agc a(kSys);
  a.process_cancelled(whole, {}, {}, false);

  std::vector<float> split = in;
  Agc b(kSys);
  // Parts of 333 samples split frames across calls, and the output must still match the single
  // call sample for sample.
  for (std::size_t at = 0; at < split.size(); at += 333) {
    std::span<float> part(split.data() + at, std::min<std::size_t>(333, split.size() - at));
    b.process_cancelled(part, {}, {}, false);
  }
  EXPECT_EQ(split, whole);
}

TEST(Agc, LookaheadModeLeavesSamplesAndQueuesMarks) {
  Agc plain(kMic);
  Agc marked(kMic);
  marked.enable_lookahead_mode();
  const std::vector<float> in = bursts(-40.0, 40);
  std::vector<float> a = in;
  std::vector<float> b = in;
  plain.process_cancelled(a, {}, {}, false);
  marked.process_cancelled(b, {}, {}, false);

  // The marked instance leaves its input as is, while the plain one applies its gain; both end
  // with the same gain.
  EXPECT_EQ(b, in);
  EXPECT_NE(a, in);
  EXPECT_EQ(marked.gain_db(), plain.gain_db());
  EXPECT_GT(marked.gain_db(), 10.0f);

  std::vector<FrameMark> marks;
  marked.take_frame_marks(marks);
  // One mark per whole frame of input.
  ASSERT_EQ(marks.size(), in.size() / kFrame);
  int active = 0;
  for (const FrameMark& m : marks) {
    EXPECT_GE(m.level_db, -120.0f);
    active += m.active;
  }
  EXPECT_GT(active, 0);
  EXPECT_NEAR(marks[0].level_db, -40.0f, 0.1f);
  // Frame 45 falls in the first pause (frames 40 to 49), whose level reads as the −120 dB bottom.
  EXPECT_EQ(marks[45].level_db, -120.0f);  // digital silence
  // A second take adds nothing, so the vector still holds exactly the marks of the first take.
  marked.take_frame_marks(marks);
  EXPECT_EQ(marks.size(), in.size() / kFrame);  // drained
}

TEST(Agc, MutedFramesOnlyProduceMarks) {
  Agc agc(kMic);
  agc.enable_lookahead_mode();
  std::vector<float> x = bursts(-30.0, 10);
  // With the mute flag set, frames are not counted and do not touch the gain, but each still
  // yields a mark, and no mark is active.
  agc.process_cancelled(x, {}, {}, true);
  EXPECT_EQ(agc.take_counters().frames, 0u);
  EXPECT_EQ(agc.gain_db(), 0.0f);
  std::vector<FrameMark> marks;
  agc.take_frame_marks(marks);
  EXPECT_EQ(marks.size(), x.size() / kFrame);
  for (const FrameMark& m : marks) EXPECT_FALSE(m.active);
}

TEST(Agc, EchoHintMarksResidualFrames) {
  int asked = 0;
  Agc agc(kMic);
  agc.enable_lookahead_mode();
  // The detector answers 0 for every frame, so no frame can pass as voice.
  agc.set_speech_detector(std::make_unique<ScriptedDetector>(std::vector<float>{0.0f}, &asked));
  std::vector<float> x = bursts(-40.0, 10);
  const std::vector<float> hint(x.size(), 10.0f);  // the echo stage removed 10 dB
  agc.process_cancelled(x, {}, hint, false);
  const AgcCounters c = agc.take_counters();
  // With a 10 dB hint on every sample, frames count as echo and none as voice, and every mark is
  // residual and not speech.
  EXPECT_GT(c.echo, 0u);
  EXPECT_EQ(c.voice, 0u);
  EXPECT_EQ(agc.gain_db(), 0.0f);  // echo never updates the speech level
  std::vector<FrameMark> marks;
  agc.take_frame_marks(marks);
  for (const FrameMark& m : marks) {
    EXPECT_TRUE(m.residual);
    EXPECT_FALSE(m.speech);
  }
}

TEST(Agc, SpeechGateDecidesWhatUpdatesTheLevel) {
  struct Row {
    const char* name;
    float probability;
    bool raises_gain;
    bool counts_voice;
  };
  const Row rows[] = {
      {"speech", 0.99f, true, true},
      {"no speech", 0.01f, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int asked = 0;
    Agc agc(kMic);
    agc.set_speech_detector(
        std::make_unique<ScriptedDetector>(std::vector<float>{r.probability}, &asked));
    EXPECT_TRUE(agc.has_speech_gate());
    std::vector<float> x = bursts(-40.0, 20);
    agc.process_cancelled(x, {}, {}, false);
    // Every frame is put to the detector, pauses included, one question per frame.
    EXPECT_EQ(asked, static_cast<int>(x.size() / kFrame));
    // Frames judged as speech raise the gain toward the target from −40 dBFS, while frames judged
    // as no speech keep it below 5 dB.
    EXPECT_EQ(agc.gain_db() > 5.0f, r.raises_gain);
    EXPECT_EQ(agc.take_counters().voice > 0, r.counts_voice);
  }
}

TEST(Agc, FailingDetectorRemovesTheGate) {
  mk::testing::LogCapture log;
  int asked = 0;
  Agc agc(kMic);
  agc.set_speech_detector(std::make_unique<ScriptedDetector>(
      std::vector<float>{0.99f, std::numeric_limits<float>::quiet_NaN()}, &asked));
  std::vector<float> x = bursts(-40.0, 20);
  agc.process_cancelled(x, {}, {}, false);
  EXPECT_FALSE(agc.has_speech_gate());
  // The NaN in the second answer drops the gate after two questions; the rest of the run still
  // raises the gain.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(log.messages_at(logging::Level::Warn).size(), 1u);
  EXPECT_GT(agc.gain_db(), 10.0f);  // goes on with undecided verdicts
}

// The microphone hears only the far end, 60 ms late and 20 dB down: once the delay and coupling
// are learned these frames are echo, ducked, and never raise the gain as near-end speech would.
TEST(Agc, LearnedEchoIsNotTakenForSpeech) {
  constexpr std::size_t kDelayFrames = 6;
  std::vector<float> far;
  // A fixed seed keeps the syllables, pauses and levels the same on every run.
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> talk(8, 40), pause(5, 30);
  std::uniform_real_distribution<double> level(-30.0, -18.0);
  // Syllables of 8 to 40 frames at −30 to −18 dBFS alternate with 5 to 30 silent frames until
  // there are 60 seconds of far-end audio.
  while (far.size() < 60 * test::kRateHz) {
    const auto syllable = test::sine_at_db(300.0 + talk(gen) * 5.0, level(gen), talk(gen) * kFrame);
    far.insert(far.end(), syllable.begin(), syllable.end());
    far.insert(far.end(), pause(gen) * kFrame, 0.0f);
  }
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = kDelayFrames * kFrame; i < far.size(); ++i) {
    mic[i] = 0.1f * far[i - kDelayFrames * kFrame];
  }
  Agc with_reference(kMic);
  std::vector<float> a = mic;
  with_reference.process_cancelled(a, far, {}, false);
  const AgcCounters c = with_reference.take_counters();

  Agc without_reference(kMic);
  std::vector<float> b = mic;
  without_reference.process_cancelled(b, {}, {}, false);

  // Without a reference the same microphone signal passes as near-end speech and lifts the gain
  // above 10 dB. With the reference the gain stays below 3 dB and over a third of the frames count
  // as echo.
  EXPECT_GT(without_reference.gain_db(), 10.0f);
  EXPECT_LT(with_reference.gain_db(), 3.0f);
  EXPECT_GT(c.echo, c.frames / 3);
}

}  // namespace
}  // namespace mk::audio::dsp::agc

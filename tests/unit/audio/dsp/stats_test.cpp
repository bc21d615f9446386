/*
 * Tests that format_report turns an AudioReport into one status line. An empty report gives the
 * all-off line, and busy_report sets nearly every figure so the whole busy line can be compared.
 * Each Parts row changes a few fields of that busy report and checks only the fragment they
 * affect, so rounding, signs and level flooring are pinned by the expected strings.
 */
#include "audio/dsp/stats.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mk::audio::dsp::stats {
namespace {

AudioReport busy_report() {
  AudioReport r;
  MixStats& m = r.mix;
  m.mic_active = true;
  // Levels print as 20·log10(rms): 0.1 gives -20.0 dBFS, 0.5 gives -6.0 and 0.01 gives -40.0.
  m.mic_in_rms = 0.1f;    // −20 dBFS
  m.mic_peak = 0.5f;      // −6.0
  m.mic_out_rms = 0.01f;  // −40
  m.mic_gain_db = 3.24f;
  m.lookahead_moves = 4;
  m.gated_pct = 12.4f;
  m.voice_pct = 55.6f;
  m.echo_pct = 20.0f;
  m.ducked_pct = 7.0f;
  m.echo_state = 1;
  m.delay_ms = 42;
  m.aligner_locked = true;
  // With aligner_locked set, -0.26 is printed rounded as "drift -0.3 ms".
  m.aligner_offset_ms = -0.26f;
  m.cut_db = 23.44f;
  m.avg_frame_ms = 0.123f;
  m.max_frame_ms = 1.5f;
  m.residual_pct = 33.3f;
  // A zero level is floored and prints as -99.9 dBFS.
  m.sys_rms = 0.0f;
  m.sys_gain_db = -2.0f;
  m.limiter_max_db = -1.23f;
  // Traced through the expected line: 1920.4 prints as "1920" and -12.6 as "-13 ppm", then the
  // four counts pair with sys's to give underruns 1/5, overflows 2/6, errors 3/7 and lost chunks
  // 4/8.
  r.mic = {1920.4, -12.6, 1, 2, 3, 4};
  r.sys = {1800.0, 3.0, 5, 6, 7, 8};
  r.loop_max_ms = 11.6f;
  r.mic_gap_ms = 20.0f;
  r.sys_gap_ms = 0.4f;
  return r;
}

TEST(FormatReport, WholeLines) {
  EXPECT_EQ(format_report(AudioReport{}),
            "audio: mic off | aec off | sys -99.9 dBFS, lvl +0.0 dB | buf mic 0 (+0 ppm), sys 0 "
            "(+0 ppm) | underruns 0/0, overflows 0/0, errors 0/0 | limiter max 0.0 dB | lost "
            "chunks 0/0 | loop max 0 ms, gaps 0/0 ms");
  // Rounding shows here: gain 3.24 gives +3.2, gated 12.4 gives 12%, voice 55.6 gives 56%, loop
  // 11.6 gives 12 ms and gap 0.4 gives 0.
  EXPECT_EQ(format_report(busy_report()),
            "audio: mic in -20.0/-6.0 dBFS, agc +3.2 dB (moves 4), gated 12%, voice 56%, echo "
            "20%, ducked 7%, out -40.0 dBFS | aec on: delay 42 ms, drift -0.3 ms, cut 23.4 dB, "
            "0.12/1.50 ms, fails 0, residual 33% | sys -99.9 dBFS, lvl -2.0 dB | buf mic 1920 "
            "(-13 ppm), sys 1800 (+3 ppm) | underruns 1/5, overflows 2/6, errors 3/7 | limiter "
            "max -1.2 dB | lost chunks 4/8 | loop max 12 ms, gaps 20/0 ms");
}

TEST(FormatReport, Parts) {
  struct Row {
    const char* name;
    void (*change)(AudioReport&);
    const char* expected;  // a part of the line
  };
  const Row rows[] = {
      {"no microphone samples", [](AudioReport& r) { r.mix.mic_active = false; },
       "audio: mic off | aec on"},
      {"tiny negative gain prints as +0.0", [](AudioReport& r) { r.mix.mic_gain_db = -0.04f; },
       "agc +0.0 dB"},
      {"tiny negative system gain prints as +0.0",
       [](AudioReport& r) { r.mix.sys_gain_db = -0.04f; }, "lvl +0.0 dB"},
      {"without look-ahead and gate",
       [](AudioReport& r) {
         // With both reset, "(moves 4)" and "voice 56%" disappear and the neighbouring fields
         // close up.
         r.mix.lookahead_moves.reset();
         r.mix.voice_pct.reset();
       },
       "agc +3.2 dB, gated 12%, echo 20%"},
      {"echo figures missing",
       [](AudioReport& r) {
         r.mix.delay_ms.reset();
         r.mix.cut_db.reset();
         // Unset delay and cut print as "-", and an unlocked aligner drops the drift figure.
         r.mix.aligner_locked = false;
       },
       "aec on: delay -, cut -, 0.12/1.50 ms, fails 0"},
      {"on with failures, guard trips and clipping",
       [](AudioReport& r) {
         r.mix.fails = 2;
         r.mix.guard_trips = 1;
         r.mix.clipped_samples = 9;
         r.mix.residual_pct.reset();
       },
       "fails 2, guard 1, clip 9 | sys"},
      {"switched off without failures", [](AudioReport& r) { r.mix.echo_state = 2; },
       "| aec bypass | sys"},
      {"switched off after failures, residual not shown",
       [](AudioReport& r) {
         // echo_state 2 prints "aec bypass"; the expected text ends at "| sys", so no residual
         // appears even though busy_report sets 33.3.
         r.mix.echo_state = 2;
         r.mix.fails = 3;
         r.mix.guard_trips = 2;
       },
       "| aec bypass, fails 3, guard 2 | sys"},
      {"no echo stage", [](AudioReport& r) { r.mix.echo_state = 0; }, "| aec off | sys"},
      {"levels below -99.9 dBFS are floored", [](AudioReport& r) { r.mix.mic_in_rms = 1e-12f; },
       "mic in -99.9/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AudioReport report = busy_report();
    r.change(report);
    const std::string line = format_report(report);
    // Substring search, so the unchanged fields of busy_report need not be restated.
    EXPECT_NE(line.find(r.expected), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mk::audio::dsp::stats

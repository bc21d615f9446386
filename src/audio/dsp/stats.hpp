// audio/dsp/stats.hpp: the processing statistics and the periodic audio report line.
//
// `MixChain::take_stats` fills a `MixStats` with what the chain and its stages measured since the
// last call; the processing loop adds its per-stream figures into an `AudioReport` every 10 s and
// `format_report` turns it into the one log line that describes the state of the audio path.
// Levels are linear RMS or peak values here; the line prints them in dBFS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mk::audio::dsp::stats {

// What the mix chain measured since its statistics were last taken.
struct MixStats {
  std::optional<float> voice_pct;                // only with a speech gate
  std::optional<std::uint32_t> lookahead_moves;  // only with the look-ahead gain
  std::optional<std::int32_t> delay_ms;          // echo stage
  std::optional<float> cut_db;                   // echo stage
  std::optional<float> erle_db;                  // echo stage
  std::optional<float> residual_pct;             // only with residual-echo ducking
  bool aligner_locked = false;
  float aligner_offset_ms = 0.0f;
  std::uint64_t clipped_samples = 0;
  float avg_frame_ms = 0.0f;
  float max_frame_ms = 0.0f;
  std::uint32_t fails = 0;
  std::uint32_t guard_trips = 0;
  std::uint8_t echo_state = 0;  // 0 no echo stage, 1 processor present, 2 switched off
  float mic_in_rms = 0.0f;
  float mic_peak = 0.0f;
  float mic_out_rms = 0.0f;
  float sys_rms = 0.0f;
  float sys_gain_db = 0.0f;
  float mic_gain_db = 0.0f;
  float gated_pct = 0.0f;
  float echo_pct = 0.0f;
  float ducked_pct = 0.0f;
  float limiter_max_db = 0.0f;
  bool mic_active = false;
};

// One capture stream's figures from the processing loop.
struct StreamReport {
  double buffer_avg = 0.0;
  double drift_ppm = 0.0;
  std::uint64_t underruns = 0;
  std::uint64_t overflows = 0;
  std::uint64_t errors = 0;
  std::uint64_t lost_chunks = 0;
};

struct AudioReport {
  MixStats mix;
  StreamReport mic;
  StreamReport sys;
  float loop_max_ms = 0.0f;
  float mic_gap_ms = 0.0f;
  float sys_gap_ms = 0.0f;
};

// The report line, starting "audio: ".
std::string format_report(const AudioReport& report);

}  // namespace mk::audio::dsp::stats

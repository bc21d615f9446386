/*
 * Formats the mix and stream statistics into one log line: the mic part, the echo part, the system
 * level, then buffer fill, drift and counters given as mic/sys pairs. Linear levels pass through
 * level_db, which floors them so that silence prints as -99.9 dBFS, never as minus infinity.
 */
#include "audio/dsp/stats.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace mk::audio::dsp::stats {
namespace {

constexpr double kLevelFloor = 1e-9;          // RMS floor before the logarithm
constexpr double kLowestPrintedDb = -99.9;    // keeps the line's columns short
constexpr float kGainPrintsAsZeroDb = 0.05f;  // so a tiny negative gain does not print as "-0.0"

double level_db(float linear) {
  // Example: 0.5 gives 20·log10(0.5) ≈ -6.0 dB. 0 is raised to 1e-9 (-180 dB) and then lifted to
  // -99.9. The absolute value makes a negative peak count by its magnitude.
  const double magnitude = std::max(std::fabs(static_cast<double>(linear)), kLevelFloor);
  return std::max(20.0 * std::log10(magnitude), kLowestPrintedDb);
}

float printed_gain(float gain_db) {
  // With the {:+.1f} format, -0.03 would print as -0.0; it prints as +0.0 instead. -0.05 and
  // beyond keep their sign.
  return std::fabs(gain_db) < kGainPrintsAsZeroDb ? 0.0f : gain_db;
}

std::string mic_part(const MixStats& m) {
  if (!m.mic_active) return "mic off";
  // Optional figures are left out of the line entirely when the stage that measures them is
  // absent.
  std::string moves = m.lookahead_moves ? fmt::format(" (moves {})", *m.lookahead_moves) : "";
  std::string voice = m.voice_pct ? fmt::format(", voice {:.0f}%", *m.voice_pct) : "";
  return fmt::format(
      "mic in {:.1f}/{:.1f} dBFS, agc {:+.1f} dB{}, gated {:.0f}%{}, echo {:.0f}%, ducked {:.0f}%, "
      "out {:.1f} dBFS",
      level_db(m.mic_in_rms), level_db(m.mic_peak), printed_gain(m.mic_gain_db), moves, m.gated_pct,
      voice, m.echo_pct, m.ducked_pct, level_db(m.mic_out_rms));
}

std::string echo_part(const MixStats& m) {
  std::string out;
  auto it = std::back_inserter(out);
  // State 0 returns at once, so its guard and clip counts never appear. State 1 prints the
  // processor's figures, and every other value prints as bypass.
  switch (m.echo_state) {
    case 0:
      return "aec off";
    case 1: {
      std::string delay = m.delay_ms ? fmt::format("{} ms", *m.delay_ms) : "-";
      std::string drift =
          m.aligner_locked ? fmt::format(", drift {:+.1f} ms", m.aligner_offset_ms) : "";
      std::string cut = m.cut_db ? fmt::format("{:.1f} dB", *m.cut_db) : "-";
      fmt::format_to(it, "aec on: delay {}{}, cut {}, {:.2f}/{:.2f} ms, fails {}", delay, drift,
                     cut, m.avg_frame_ms, m.max_frame_ms, m.fails);
      break;
    }
    default:
      fmt::format_to(it, "aec bypass");
      if (m.fails > 0) fmt::format_to(it, ", fails {}", m.fails);
      break;
  }
  if (m.guard_trips > 0) fmt::format_to(it, ", guard {}", m.guard_trips);
  if (m.clipped_samples > 0) fmt::format_to(it, ", clip {}", m.clipped_samples);
  if (m.echo_state == 1 && m.residual_pct)
    fmt::format_to(it, ", residual {:.0f}%", *m.residual_pct);
  return out;
}

}  // namespace

std::string format_report(const AudioReport& r) {
  const MixStats& m = r.mix;
  return fmt::format(
      "audio: {} | {} | sys {:.1f} dBFS, lvl {:+.1f} dB | buf mic {:.0f} ({:+.0f} ppm), sys {:.0f} "
      "({:+.0f} ppm) | underruns {}/{}, overflows {}/{}, errors {}/{} | limiter max {:.1f} dB | "
      "lost chunks {}/{} | loop max {:.0f} ms, gaps {:.0f}/{:.0f} ms",
      mic_part(m), echo_part(m), level_db(m.sys_rms), printed_gain(m.sys_gain_db), r.mic.buffer_avg,
      r.mic.drift_ppm, r.sys.buffer_avg, r.sys.drift_ppm, r.mic.underruns, r.sys.underruns,
      r.mic.overflows, r.sys.overflows, r.mic.errors, r.sys.errors, m.limiter_max_db,
      r.mic.lost_chunks, r.sys.lost_chunks, r.loop_max_ms, r.mic_gap_ms, r.sys_gap_ms);
}

}  // namespace mk::audio::dsp::stats

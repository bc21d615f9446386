// audio/dsp/lookahead.hpp: the look-ahead gain, the last level stage of the microphone.
//
// Delays the microphone and the system stream by 151 frames of 480 samples (72480 samples,
// 1.51 s at 48000 Hz) and uses that time to look at the coming speech before it is heard: from the
// gain control's `FrameMark`s it measures the level of each coming stretch of speech, plans a gain
// change towards −20 dB (within −6 .. +18 dB) and ramps it so that a loud talker is turned down
// before the first loud word and a quiet one turned up without pumping the pause before. It also
// applies the gain control's per-frame duck and, with residual-echo ducking on, lowers the
// microphone by up to 12 dB while only the far end talks. Runs on the processing thread; not
// shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp/delay_line.hpp"
#include "audio/dsp/frame_mark.hpp"

namespace mk::audio::dsp::lookahead {

inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kDelayFrames = 151;
inline constexpr std::size_t kDelaySamples = kDelayFrames * kFrameSamples;  // 72480

struct GainPlan {
  std::uint64_t start = 0;  // absolute frame number at which the change is due
  std::uint32_t ramp = 0;   // frames of the ramp
  float level_db = 0.0f;    // the speech level planned for
  bool quick = false;
  bool rising = false;
  bool adjust = false;  // a small correction rather than a change of talker or level
};

struct SegmentLevel {
  std::uint32_t frames = 0;  // active frames used
  float level_db = 0.0f;
  bool ended_by_jump = false;
  float jump_level_db = 0.0f;  // meaningful only when `ended_by_jump`
};

// The level of the stretch of speech that starts at `start` in `marks`, or nothing when it has
// fewer than 15 active frames.
std::optional<SegmentLevel> measure_seg(std::span<const FrameMark> marks, std::size_t start);

// The element at len / 2 of the sorted levels (the upper middle for an even count). `levels` must
// not be empty.
float median(std::span<const float> levels);

class LookaheadGain {
 public:
  LookaheadGain();

  // Turns residual-echo ducking on.
  void enable_residual_ducking() noexcept { residual_on_ = true; }
  bool residual_on() const noexcept { return residual_on_; }

  // Appends the gain control's new marks, in frame order (called once per block, before `process`).
  // An active mark behind an inactive one may pull up to 35 quieter clean marks before it into its
  // onset. Allocates only when the queue must grow.
  void push_marks(std::span<const FrameMark> marks);

  // Processes the first min(lengths) samples of both blocks in place: both come out 72480 samples
  // late, the microphone with the gain applied. No allocation, lock, log or throw.
  void process(std::span<float> mic, std::span<float> sys) noexcept;

  // The plan for the window `window` (the marks from frame `cur` on) that starts its change at
  // `index` for the speech level `level_db`.
  GainPlan plan_at(std::span<const FrameMark> window, std::uint64_t cur, std::size_t index,
                   float level_db) const;

  // The planned gain in force, in dB.
  float gain_db() const noexcept { return gain_db_; }
  const std::optional<GainPlan>& plan() const noexcept { return plan_; }
  const std::optional<float>& reference() const noexcept { return reference_; }
  float duck_db() const noexcept { return duck_db_; }
  // The marks from the frame now being output onwards.
  std::span<const FrameMark> queued_marks() const noexcept { return queue(); }

  // Plans completed since the last call.
  std::uint32_t take_plans_done() noexcept;
  // Ducked frames × 100 / examined frames since the last call (0 when none).
  float take_residual_pct() noexcept;

 private:
  void frame_step();
  std::optional<GainPlan> make_plan(std::span<const FrameMark> window, std::uint64_t cur) const;
  std::optional<GainPlan> plan_from(std::span<const FrameMark> window, std::uint64_t cur,
                                    std::size_t first, float level_db, bool burst_test) const;
  void run_plan(std::uint64_t cur);
  void update_long_term(const FrameMark& front);
  void update_duck(const FrameMark& front);

  std::size_t queued() const noexcept { return marks_.size() - marks_head_; }
  std::span<const FrameMark> queue() const noexcept {
    return std::span<const FrameMark>(marks_).subspan(marks_head_);
  }

  DelayLine<float> mic_delay_;
  DelayLine<float> sys_delay_;
  std::vector<FrameMark> marks_;  // entries before `marks_head_` are spent
  std::size_t marks_head_ = 0;
  std::optional<float> reference_;
  std::optional<GainPlan> plan_;
  std::uint64_t marks_base_ = 0;  // frame number of the first queued mark
  std::uint64_t frames_ = 0;      // input frames completed
  std::size_t frame_pos_ = 0;
  std::uint32_t since_active_ = 25;
  std::uint32_t active_run_ = 0;
  std::uint32_t residual_frames_ = 0;
  std::uint32_t ducked_frames_ = 0;
  float target_db_ = -20.0f;
  float min_gain_db_ = -6.0f;
  float max_gain_db_ = 18.0f;
  float gain_db_ = 0.0f;
  float long_power_ = 0.0f;
  std::uint32_t long_count_ = 0;
  float duck_db_ = 0.0f;
  float gain_prev_ = 1.0f;
  float gain_cur_ = 1.0f;
  std::uint32_t plans_done_ = 0;
  bool residual_on_ = false;
};

}  // namespace mk::audio::dsp::lookahead

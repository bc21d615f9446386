// audio/dsp/agc.hpp: gain control in 10 ms frames, with echo recognition and an optional speech
// gate.
//
// `Agc` brings a signal to a steady speech level, frame by frame (480 samples at 48000 Hz). The
// microphone instance also gets the system audio as reference and the echo stage's per-sample
// echo reduction as hint: it learns the delay and coupling between the two signals, ducks frames
// that are mostly echo instead of raising the gain, gates frames below a noise floor and, with a
// speech gate, lets only speech (or frames the gate cannot judge) update the speech level. In
// look-ahead mode it leaves the samples alone and only queues one `FrameMark` per frame for the
// look-ahead gain. Runs on the processing thread; not shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp/frame_mark.hpp"
#include "audio/dsp/speech_detector.hpp"
#include "audio/dsp/speech_gate.hpp"

namespace mk::audio::dsp::agc {

// Fixed at construction. `min_gain_db` ≤ `start_max_gain_db` ≤ `max_gain_db`.
struct AgcParams {
  float target_db;          // level that speech is brought to
  float min_gain_db;        // lowest gain
  float max_gain_db;        // highest gain
  float start_max_gain_db;  // highest gain before 100 speech frames were seen
  float floor_db;           // configured noise floor
};

// Frame counters since the chain's statistics last read them.
struct AgcCounters {
  std::uint64_t frames = 0;  // frames processed while not muted
  std::uint64_t gated = 0;   // below the noise floor
  std::uint64_t echo = 0;    // judged to be echo
  std::uint64_t ducked = 0;  // ducked by 6 dB or more
  std::uint64_t voice = 0;   // the gate said speech
};

class Agc {
 public:
  explicit Agc(const AgcParams& params);

  // Gives the instance a speech gate over `detector`, replacing any earlier one.
  void set_speech_detector(std::unique_ptr<SpeechDetector> detector);
  // True while a speech gate exists (it goes away when its detector fails).
  bool has_speech_gate() const noexcept { return gate_.has_value(); }

  // Leaves the samples unchanged from now on and queues one `FrameMark` per frame.
  void enable_lookahead_mode();

  // Processes `samples` in place, sample by sample; the frame position carries over between
  // calls. `reference` and `hint` (echo reduction in dB) are read at the same index; missing or
  // non-finite values count as 0. While `muted` frames only produce marks. Allocates only when the
  // mark queue must grow; never locks or throws; logs once if the speech detector fails.
  void process_cancelled(std::span<float> samples, std::span<const float> reference,
                         std::span<const float> hint, bool muted);

  // Moves the queued marks to the end of `out`.
  void take_frame_marks(std::vector<FrameMark>& out);

  // The slowly moving speech gain in dB (without the duck).
  float gain_db() const noexcept { return gain_db_; }
  float duck_db() const noexcept { return duck_db_; }

  // Returns the counters and sets them to 0.
  AgcCounters take_counters() noexcept;

 private:
  static constexpr std::size_t kFrameSamples = 480;
  static constexpr std::size_t kHistoryFrames = 34;
  static constexpr std::size_t kPositiveLags = 32;  // 0 .. 31 frames
  static constexpr std::size_t kNegativeLags = 8;   // −1 .. −8 frames
  static constexpr std::size_t kFloorBlocks = 10;
  static constexpr std::size_t kCouplingValues = 300;
  static constexpr std::size_t kCouplingBins = 121;

  struct FloorBlock {
    float min_db;
    std::uint32_t quiet = 0;
  };

  void process_frame(bool muted);
  // Steps of one frame; each returns nothing and updates the state it names.
  void update_noise_blocks(float mic_db);
  float noise_floor_db() const;
  void update_onsets(float mic_db, float ref_db);
  void update_correlation();
  void choose_lag();
  void update_coupling(float mic_db);
  float past_ref_level(std::size_t lag) const;
  void speech_update(float mic_db);

  AgcParams params_;
  std::optional<SpeechGate> gate_;
  bool lookahead_mode_ = false;
  std::optional<std::vector<FrameMark>> marks_;

  // frame being filled
  std::array<float, kFrameSamples> frame_{};
  std::size_t pos_ = 0;
  double in_energy_ = 0.0;
  double ref_energy_ = 0.0;
  double hint_sum_ = 0.0;

  // gain and duck
  float gain_db_ = 0.0f;
  float lin_gain_ = 1.0f;
  float lin_step_ = 0.0f;
  float duck_db_ = 0.0f;
  std::uint32_t hold_ = 0;

  // speech level
  std::optional<float> speech_power_;
  std::uint32_t speech_frames_ = 0;

  // noise floor
  std::array<FloorBlock, kFloorBlocks> floor_ring_{};
  std::size_t floor_ring_size_ = 0;
  std::size_t floor_ring_next_ = 0;
  FloorBlock floor_block_{};
  std::uint32_t floor_block_frames_ = 0;
  bool had_activity_ = false;

  // reference
  float ref_peak_db_;
  float coupling_db_ = -16.0f;

  // onset history, newest at `history_pos_`
  std::array<float, kHistoryFrames> ref_level_hist_{};
  std::array<float, kHistoryFrames> ref_onset_hist_{};
  std::array<float, kHistoryFrames> mic_onset_hist_{};
  std::size_t history_pos_ = 0;
  float prev_ref_level_ = -70.0f;
  float prev_mic_level_ = -70.0f;

  // onset correlation
  std::uint32_t n_ = 0;
  double mean_ref_sq_ = 0.0, mean_mic_sq_ = 0.0, mean_ref_ = 0.0, mean_mic_ = 0.0;
  std::array<double, kPositiveLags> mean_lag_pos_{};  // mic now × ref d frames ago
  std::array<double, kNegativeLags> mean_lag_neg_{};  // mic d frames ago × ref now
  std::size_t best_lag_ = 0;
  std::size_t frame_lag_ = 0;  // L* of the current frame
  bool locked_ = false;
  bool learning_ = false;

  // coupling histogram (mic level − reference level + 70 dB)
  std::array<std::uint8_t, kCouplingValues> coupling_ring_{};
  std::size_t coupling_size_ = 0;
  std::size_t coupling_next_ = 0;
  std::array<std::uint16_t, kCouplingBins> coupling_hist_{};
  float echo_lo_db_;
  float echo_hi_db_;
  float echo_peak_db_;

  AgcCounters counters_{};
  bool speech_mark_ = false;
  bool clean_ = false;
};

}  // namespace mk::audio::dsp::agc

// audio/dsp/mix.hpp: the mixing chain of a recording.
//
// `MixChain` turns one block of microphone samples and one block of system-audio samples (48000 Hz
// mono f32, already aligned on the recording's timeline) into interleaved stereo with equal
// channels for the MP3 encoder. Microphone path: input clamping, the mute ramp, the high-pass
// filter, the echo stage, gain control with the speech gate, the look-ahead gain. System path:
// clamping and its own gain control. The two are summed with the system audio weighted 0.8 and
// limited to −1 dBFS.
//
//   MixChain chain;
//   if (auto st = chain.enable_echo_cancellation(); !st.ok()) warn(st.error().text());
//   chain.enable_speech_detector();
//   chain.enable_lookahead();
//   chain.enable_residual_ducking();
//   chain.process(mic, sys, mic_on, out);   // per block
//   chain.flush(out);                       // at the end: the delayed tail
//
// Every stage degrades instead of failing the recording; an exception inside a block switches the
// chain for good to a plain mix without processing. The input still inside the delaying stages is
// then emitted at once as a plain mix, so the output stays as long as the input and nothing taken
// in is lost. One chain per recording, on the processing thread only. With a steady block size
// `process` allocates nothing (the output vector aside).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp/agc.hpp"
#include "audio/dsp/delay_line.hpp"
#include "audio/dsp/echo_stage.hpp"
#include "audio/dsp/frame_mark.hpp"
#include "audio/dsp/highpass.hpp"
#include "audio/dsp/limiter.hpp"
#include "audio/dsp/lookahead.hpp"
#include "audio/dsp/speech_detector.hpp"
#include "audio/dsp/stats.hpp"
#include "core/error.hpp"

namespace mk::audio::dsp::mix {

class MixChain {
 public:
  // Samples the echo stage and the look-ahead gain each delay the microphone path.
  static constexpr std::uint64_t kEchoLatencySamples = aec::EchoStage::kLatencySamples;  // 2350
  static constexpr std::uint64_t kLookaheadLatencySamples = lookahead::kDelaySamples;    // 72480

  MixChain();
  ~MixChain();
  MixChain(const MixChain&) = delete;
  MixChain& operator=(const MixChain&) = delete;

  // Stages, enabled before the first block, in this order.

  // Gives the microphone gain control a speech gate over the module's speech detector, replacing
  // any earlier one. Cannot fail.
  void enable_speech_detector();
  // The same with another detector (tests).
  void enable_speech_detector(std::unique_ptr<agc::SpeechDetector> detector);

  // Starts the echo stage over the WebRTC echo canceller (suppressor relax 10). On failure the
  // chain is unchanged and the Audio error carries the stage's failure text.
  Status enable_echo_cancellation();
  // The same with the stage's options given (the recorder reads them when a recording starts).
  Status enable_echo_cancellation(const aec::EchoStage::Options& options);
  // The same with another processor factory (tests, benchmarks).
  Status enable_echo_cancellation(aec::EchoProcessorFactory factory,
                                  const aec::EchoStage::Options& options);

  // Adds the look-ahead gain (the microphone gain control then only hands it frame marks).
  // Does nothing when it exists already.
  void enable_lookahead();

  // With both the echo stage and a speech gate: adds the look-ahead gain if needed and turns its
  // residual-echo ducking on. Otherwise does nothing.
  void enable_residual_ducking();

  // Processes one block: `mic` and `sys` are padded with zeros to the longer of the two; appends
  // two equal samples per input sample to `out`, fewer while the chain's latency runs down.
  // `mic_on` is false while the microphone is muted. Never throws.
  void process(std::span<const float> mic, std::span<const float> sys, bool mic_on,
               std::vector<float>& out);

  // At the end of a recording: pushes zeros through the delaying stages so their tail reaches
  // `out`. Does nothing in plain-mix mode or without delaying stages. If the stages fail now, the
  // tail is emitted as a plain mix instead. Never throws.
  void flush(std::vector<float>& out);

  // The statistics since the last call; resets them.
  stats::MixStats take_stats();

  bool has_echo_stage() const noexcept { return echo_.has_value(); }
  bool has_lookahead() const noexcept { return lookahead_ != nullptr; }
  bool has_speech_gate() const noexcept { return mic_agc_.has_speech_gate(); }
  bool is_plain_mix() const noexcept { return plain_mix_; }
  // Output samples (per channel) still to be dropped at the start of the recording.
  std::uint64_t latency_skip() const noexcept { return latency_skip_; }

 private:
  // The plain values a failed block must not leave half-updated.
  struct Accumulators {
    double mic_sum_sq = 0.0;
    double mic_mix_sum_sq = 0.0;
    std::uint64_t mic_mix_count = 0;
    std::uint64_t mic_on_samples = 0;
    double sys_sum_sq = 0.0;
    std::uint64_t total_samples = 0;
    float mic_peak = 0.0f;
  };

  void add_latency(std::uint64_t samples);
  // `padding` marks the flush's zeros: after a failure they are not mixed, as they are no input.
  void run_block(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                 std::vector<float>& out, bool padding);
  void process_normal(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                      std::vector<float>& out);
  void keep_held(std::size_t n) noexcept;
  void emit_held(std::vector<float>& out) noexcept;
  void process_plain(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                     std::vector<float>& out) noexcept;
  void ramp_mute_gain(bool mic_on) noexcept;

  std::optional<aec::EchoStage> echo_;
  std::unique_ptr<lookahead::LookaheadGain> lookahead_;
  DelayLine<float> mute_gain_delay_;
  std::vector<float> mute_gain_trace_;
  agc::Agc mic_agc_;
  agc::Agc sys_agc_;
  limiter::Limiter limiter_;
  std::vector<float> mic_buf_;
  std::vector<float> sys_buf_;
  std::vector<float> echo_hint_;
  std::vector<FrameMark> marks_;
  // The plain mix of the input still held in the delaying stages, a ring as long as the latency:
  // the newest `held_.size() - latency_skip_` values, ending before `held_next_`, are not yet
  // emitted. `held_block_` is the current block's plain mix, kept only once the block succeeds.
  std::vector<float> held_;
  std::vector<float> held_block_;
  std::size_t held_next_ = 0;
  highpass::HighPass high_pass_;
  std::uint64_t latency_skip_ = 0;
  Accumulators acc_;
  float mute_gain_ = 0.0f;
  bool last_mic_on_ = false;
  bool plain_mix_ = false;
};

}  // namespace mk::audio::dsp::mix

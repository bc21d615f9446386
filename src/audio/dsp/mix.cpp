/*
 * Implements `MixChain`. Each block is padded and clamped, and the microphone gets a per-sample
 * mute ramp, the high-pass filter, the optional echo stage, its gain control and the optional
 * look-ahead gain; the system path gets only its own gain control. The two are summed through the
 * limiter, and each result is written twice. Every delaying stage grows the held plain-mix ring,
 * the mute-gain delay and `latency_skip_` by its latency, so the first that many outputs are
 * dropped. `run_block` snapshots the plain state before `process_normal`; on an exception it
 * restores that state, emits the held plain mix and switches to `process_plain` for good.
 */
#include "audio/dsp/mix.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "audio/dsp/webrtc_module.hpp"
#include "core/logging.hpp"

namespace mk::audio::dsp::mix {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::mix";

// Input samples are clamped to ±8, not ±1; only `plain_sample` clamps the sum to ±1.
constexpr float kSampleLimit = 8.0f;
constexpr float kSystemWeight = 0.8f;
constexpr float kMuteStepPerSample = 1.0f / 480.0f;  // a 10 ms ramp at 48000 Hz
constexpr float kEchoSuppressorRelax = 10.0f;
constexpr float kRefGainLimitDb = 30.0f;

// Gain control parameters: target, min gain, max gain, max gain for the first 100 speech frames,
// noise floor (all dB).
constexpr agc::AgcParams kMicAgc = {-20.0f, -6.0f, 18.0f, 14.0f, -60.0f};
constexpr agc::AgcParams kSysAgc = {-21.0f, -14.0f, 20.0f, 10.0f, -65.0f};

// NaN and infinities become 0, so one bad sample cannot poison the filters; 12.0 becomes 8.0.
float clean_sample(float x) {
  if (!std::isfinite(x)) return 0.0f;
  return std::clamp(x, -kSampleLimit, kSampleLimit);
}

// The plain mix of one sample: `m` is the clamped microphone sample times the mute gain, `sys`
// the clamped system sample.
float plain_sample(float m, float sys) { return std::clamp(m + kSystemWeight * sys, -1.0f, 1.0f); }

// Copies `in` clamped into `buf`, padded with zeros to `n`. No allocation once `buf` has grown.
void fill(std::vector<float>& buf, std::span<const float> in, std::size_t n) {
  // `resize` keeps capacity, so with a steady block size this never allocates.
  buf.resize(n);
  for (std::size_t i = 0; i < n; ++i) buf[i] = i < in.size() ? clean_sample(in[i]) : 0.0f;
}

}  // namespace

// Each path's gain control gets its own parameters; the microphone's target, min and max match the
// look-ahead gain's defaults.
MixChain::MixChain() : mic_agc_(kMicAgc), sys_agc_(kSysAgc) {}

MixChain::~MixChain() = default;

void MixChain::enable_speech_detector() { enable_speech_detector(agc::make_speech_detector()); }

void MixChain::enable_speech_detector(std::unique_ptr<agc::SpeechDetector> detector) {
  mic_agc_.set_speech_detector(std::move(detector));
}

Status MixChain::enable_echo_cancellation() {
  return enable_echo_cancellation(aec::EchoStage::options_from_env());
}

Status MixChain::enable_echo_cancellation(const aec::EchoStage::Options& options) {
  return enable_echo_cancellation(aec::apm_factory(kEchoSuppressorRelax), options);
}

Status MixChain::enable_echo_cancellation(aec::EchoProcessorFactory factory,
                                          const aec::EchoStage::Options& options) {
  auto stage = aec::EchoStage::start(std::move(factory), options);
  if (!stage.ok()) return std::move(stage).error();
  echo_.emplace(std::move(stage).value());
  // The echo stage delays the microphone, so the plain-mix ring, the mute-gain delay and the
  // output skip all grow by its latency.
  add_latency(kEchoLatencySamples);
  return ok_status();
}

void MixChain::enable_lookahead() {
  // Enabling twice would add the latency twice, so a second call returns early.
  if (lookahead_) return;
  mic_agc_.enable_lookahead_mode();
  lookahead_ = std::make_unique<lookahead::LookaheadGain>();
  add_latency(kLookaheadLatencySamples);
}

void MixChain::enable_residual_ducking() {
  // Residual ducking needs both the echo stage and the speech gate; without either, the call
  // silently does nothing.
  if (!echo_ || !mic_agc_.has_speech_gate()) return;
  enable_lookahead();
  lookahead_->enable_residual_ducking();
}

// The new ring holds the old values oldest first, then `samples` zeros. `held_next_` is set to the
// old size, so the next write goes just after the newest value. Example: from empty, adding 2350
// gives 2350 zeros with `held_next_` 0; adding 72480 then gives 74830 values with `held_next_`
// 2350.
void MixChain::add_latency(std::uint64_t samples) {
  // Oldest first, so the held values stay the newest ones before `held_next_`.
  std::vector<float> held(held_.size() + samples, 0.0f);
  std::rotate_copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_next_),
                   held_.end(), held.begin());
  mute_gain_delay_.grow(samples, 0.0f);
  held_next_ = held_.size();
  held_ = std::move(held);
  latency_skip_ += samples;
}

void MixChain::process(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                       std::vector<float>& out) {
  run_block(mic, sys, mic_on, out, false);
}

void MixChain::run_block(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                         std::vector<float>& out, bool padding) {
  if (!plain_mix_) {
    const std::size_t out_size = out.size();
    // Snapshot of the plain values a failed block may have half-updated; stage internals are not
    // restored because they are never used again.
    const Accumulators acc = acc_;
    const std::uint64_t latency_skip = latency_skip_;
    const float mute_gain = mute_gain_;
    const bool last_mic_on = last_mic_on_;
    try {
      process_normal(mic, sys, mic_on, out);
      return;
    } catch (...) {
      // Any failure of a stage ends processing for this recording; the recording itself goes on.
    }
    MK_LOG_ERROR(kLog, "audio: mix processing panicked, plain mix until the end of the recording");
    plain_mix_ = true;
    // Drops whatever the failed block already appended, so its input is emitted exactly once, as a
    // plain mix.
    out.resize(out_size);
    acc_ = acc;
    latency_skip_ = latency_skip;
    mute_gain_ = mute_gain;
    last_mic_on_ = last_mic_on;
    // Plain mode delays nothing: what the stages still hold goes out now, unprocessed, and the
    // failed block follows it.
    emit_held(out);
    // Plain mode has no delay, so nothing more is skipped once the held values are out.
    latency_skip_ = 0;
    // Flush zeros are no input; after `emit_held` has released the real tail, mixing them would
    // lengthen the recording.
    if (padding) return;
  }
  process_plain(mic, sys, mic_on, out);
}

void MixChain::ramp_mute_gain(bool mic_on) noexcept {
  if (mic_on) {
    mute_gain_ = std::min(mute_gain_ + kMuteStepPerSample, 1.0f);
  } else {
    mute_gain_ = std::max(mute_gain_ - kMuteStepPerSample, 0.0f);
  }
}

void MixChain::process_normal(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                              std::vector<float>& out) {
  // Example: a 480-sample `mic` and a 441-sample `sys` give n = 480, with `sys` zero-padded.
  const std::size_t n = std::max(mic.size(), sys.size());
  fill(mic_buf_, mic, n);
  fill(sys_buf_, sys, n);

  // Input level statistics count only while the microphone is on.
  if (mic_on) {
    for (float x : mic_buf_) {
      acc_.mic_sum_sq += static_cast<double>(x) * x;
      const float magnitude = std::fabs(x);
      // A NaN peak is replaced by the first magnitude seen.
      if (std::isnan(acc_.mic_peak) || magnitude > acc_.mic_peak) acc_.mic_peak = magnitude;
    }
  }

  // Remembered so that `flush` pads with the same mute state and the ramp does not move.
  last_mic_on_ = mic_on;
  mute_gain_trace_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The ramp advances one step per sample and is traced so its values can be delayed along with
    // the microphone path.
    ramp_mute_gain(mic_on);
    mic_buf_[j] *= mute_gain_;
    mute_gain_trace_[j] = mute_gain_;
  }
  // The plain mix is taken here, before the high-pass filter and later stages, so after a failure
  // the held values sound like `process_plain` output.
  if (!held_.empty()) {
    held_block_.resize(n);
    for (std::size_t j = 0; j < n; ++j) held_block_[j] = plain_sample(mic_buf_[j], sys_buf_[j]);
  }

  high_pass_.process(mic_buf_);

  if (echo_) {
    echo_hint_.assign(n, 0.0f);
    const float sys_gain_db = sys_agc_.gain_db();
    // A non-finite system gain leaves the previous reference gain target in place; 6 dB becomes
    // about 1.995.
    if (std::isfinite(sys_gain_db)) {
      const float g = std::clamp(sys_gain_db, -kRefGainLimitDb, kRefGainLimitDb);
      echo_->set_ref_gain_target(std::pow(10.0f, g / 20.0f));
    }
    echo_->run(mic_buf_, sys_buf_, echo_hint_);
  } else {
    echo_hint_.clear();
  }

  mic_agc_.process_cancelled(mic_buf_, sys_buf_, echo_hint_, !mic_on);

  // System energy is measured after clamping but before the system gain control.
  for (float x : sys_buf_) acc_.sys_sum_sq += static_cast<double>(x) * x;
  sys_agc_.process_cancelled(sys_buf_, {}, {}, false);

  if (lookahead_) {
    marks_.clear();
    // The marks the gain control produced for this block must reach the look-ahead gain before
    // `process` consumes the block.
    mic_agc_.take_frame_marks(marks_);
    lookahead_->push_marks(marks_);
    lookahead_->process(mic_buf_, sys_buf_);
  }

  if (mic_on) acc_.mic_on_samples += n;

  for (std::size_t j = 0; j < n; ++j) {
    // The mute gain is delayed by the same latency as the microphone, so a mute lands on the
    // sample it was pressed for.
    const float mute = mute_gain_delay_.push_pop(mute_gain_trace_[j]);
    const float m = mute * mic_buf_[j];
    const float y = limiter_.process(kSystemWeight * sys_buf_[j] + m);
    // The limiter still sees the dropped samples, so its state is continuous when output starts.
    if (latency_skip_ > 0) {
      --latency_skip_;
      continue;
    }
    if (mic_on) {
      acc_.mic_mix_sum_sq += static_cast<double>(m) * m;
      ++acc_.mic_mix_count;
    }
    out.push_back(y);
    out.push_back(y);
  }
  acc_.total_samples += n;
  keep_held(n);  // last: a failed block must leave the ring as it was
}

void MixChain::keep_held(std::size_t n) noexcept {
  const std::size_t size = held_.size();
  if (size == 0) return;
  // Only the last `size` values of a longer block matter: with a ring of 2350 and n = 4800,
  // copying starts at 2450, wrapping at the ring's end.
  for (std::size_t from = n > size ? n - size : 0; from < n;) {
    const std::size_t count = std::min(n - from, size - held_next_);
    std::copy_n(held_block_.begin() + static_cast<std::ptrdiff_t>(from), count,
                held_.begin() + static_cast<std::ptrdiff_t>(held_next_));
    from += count;
    held_next_ += count;
    if (held_next_ == size) held_next_ = 0;
  }
}

void MixChain::emit_held(std::vector<float>& out) noexcept {
  const std::size_t size = held_.size();
  // `size - latency_skip_` is how much input is held but not yet emitted. Example: latency 2350
  // after 1000 input samples leaves a skip of 1350, so 1000 values are emitted starting 1000
  // before `held_next_`.
  const std::size_t count = size - static_cast<std::size_t>(latency_skip_);
  if (count == 0) return;
  std::size_t at = (held_next_ + size - count) % size;
  try {
    out.reserve(out.size() + 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(held_[at]);
      out.push_back(held_[at]);
      at = at + 1 == size ? 0 : at + 1;
    }
  } catch (...) {
    // Out of memory: what could not be appended is lost, the recording goes on.
  }
}

void MixChain::process_plain(std::span<const float> mic, std::span<const float> sys, bool mic_on,
                             std::vector<float>& out) noexcept {
  last_mic_on_ = mic_on;
  // Same zero-padding to the longer block as the normal path, but with no filtering or gain
  // control.
  const std::size_t n = std::max(mic.size(), sys.size());
  for (std::size_t j = 0; j < n; ++j) {
    ramp_mute_gain(mic_on);
    const float m = mute_gain_ * (j < mic.size() ? clean_sample(mic[j]) : 0.0f);
    const float s = j < sys.size() ? clean_sample(sys[j]) : 0.0f;
    if (latency_skip_ > 0) {
      --latency_skip_;
      continue;
    }
    const float y = plain_sample(m, s);
    // The caller reserves the block's output; a failed push only loses this sample pair.
    try {
      out.push_back(y);
      out.push_back(y);
    } catch (...) {
    }
  }
}

void MixChain::flush(std::vector<float>& out) {
  if (plain_mix_ || (!echo_ && !lookahead_)) return;
  // Example: with both stages the tail is 2350 + 72480 = 74830 zero samples per path.
  const std::size_t tail =
      (echo_ ? kEchoLatencySamples : 0) + (lookahead_ ? kLookaheadLatencySamples : 0);
  std::vector<float> zeros;
  try {
    zeros.assign(tail, 0.0f);
  } catch (...) {
    return;
  }
  // The padding flag keeps these zeros out of the output if the stages fail during the flush.
  run_block(zeros, zeros, last_mic_on_, out, true);
}

stats::MixStats MixChain::take_stats() {
  stats::MixStats s;
  const agc::AgcCounters counters = mic_agc_.take_counters();
  // Percentages are taken over the gain control's own frame count; with no frames they are 0.
  auto pct = [&counters](std::uint64_t count) {
    return counters.frames > 0 ? static_cast<float>(static_cast<double>(count) * 100.0 /
                                                    static_cast<double>(counters.frames))
                               : 0.0f;
  };
  if (mic_agc_.has_speech_gate()) s.voice_pct = pct(counters.voice);
  s.gated_pct = pct(counters.gated);
  s.echo_pct = pct(counters.echo);
  s.ducked_pct = pct(counters.ducked);

  if (lookahead_) {
    s.lookahead_moves = lookahead_->take_plans_done();
    if (lookahead_->residual_on()) s.residual_pct = lookahead_->take_residual_pct();
  }

  if (echo_) {
    const aec::EchoStats e = echo_->take_stats();
    s.delay_ms = e.delay_ms;
    s.cut_db = e.cut_db;
    s.erle_db = e.erle_db;
    s.aligner_locked = e.aligner_locked;
    s.aligner_offset_ms = e.aligner_offset_ms;
    s.clipped_samples = e.clipped_samples;
    s.avg_frame_ms = e.avg_frame_ms;
    s.max_frame_ms = e.max_frame_ms;
    s.fails = e.fails;
    s.guard_trips = e.guard_trips;
    s.echo_state = e.state;
  }

  auto root_mean = [](double sum_sq, std::uint64_t count) {
    return count > 0 ? static_cast<float>(std::sqrt(sum_sq / static_cast<double>(count))) : 0.0f;
  };
  s.mic_in_rms = root_mean(acc_.mic_sum_sq, acc_.mic_on_samples);
  s.mic_peak = acc_.mic_peak;
  s.mic_out_rms = root_mean(acc_.mic_mix_sum_sq, acc_.mic_mix_count);
  s.sys_rms = root_mean(acc_.sys_sum_sq, acc_.total_samples);
  s.sys_gain_db = sys_agc_.gain_db();
  // With the look-ahead gain present, the microphone gain control only hands over marks, so the
  // gain in force is the look-ahead's.
  s.mic_gain_db = lookahead_ ? lookahead_->gain_db() : mic_agc_.gain_db();
  const float min_applied = limiter_.take_min_applied();
  // The limiter's smallest applied gain in dB: 0.5 gives about −6.02 dB; 1 or more (no limiting)
  // reports 0.
  s.limiter_max_db =
      min_applied < 1.0f
          ? static_cast<float>(20.0 * std::log10(std::max(std::fabs(double{min_applied}), 1e-9)))
          : 0.0f;
  s.mic_active = acc_.mic_on_samples > 0;
  // All accumulators restart, so each call covers only the time since the previous one.
  acc_ = Accumulators{};
  return s;
}

}  // namespace mk::audio::dsp::mix

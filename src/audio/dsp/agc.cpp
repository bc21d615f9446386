/*
 * Runs a per-frame automatic gain control that ducks the microphone while far-end echo leaks in.
 * process_cancelled gathers samples into frames of kFrameSamples. For each frame, process_frame
 * measures mic, reference and hint levels, tracks a noise floor, and correlates mic and reference
 * onsets to find and lock an echo lag. It keeps a coupling histogram of expected echo levels, then
 * picks a duck amount and adapts speech level and gain on clean speech frames. The gain ramps
 * across the next frame; lookahead mode leaves samples ungained and keeps a FrameMark per frame.
 */
#include "audio/dsp/agc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace mk::audio::dsp::agc {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSampleLimit = 8.0f;  // inputs beyond ±8 are clamped before any processing
// kRmsFloor and kPowerFloor both bottom out at −180 dB.
constexpr float kRmsFloor = 1e-9f;
constexpr float kMarkLevelFloorDb = -120.0f;
constexpr double kPowerFloor = 1e-18;

// Noise floor: levels at or below this are quiet; blocks of 50 frames, ten of them (5 s).
constexpr float kActivityDb = -75.0f;
constexpr std::uint32_t kFloorBlockFrames = 50;
constexpr float kFloorAboveMinimumDb = 10.0f;

// Reference tracking.
constexpr float kRefPeakDecayDbPerFrame = 0.6f;
constexpr float kCouplingRefDb = -45.0f;  // the reference must be this loud to learn coupling
constexpr float kCouplingStepDb = 0.1f;
constexpr float kCouplingMinDb = -60.0f;
constexpr float kRefActiveDb = -65.0f;
constexpr float kOnsetLowDb = -70.0f;
constexpr float kOnsetHighDb = 0.0f;

// Onset correlation and lag lock.
constexpr double kMinMeanWeight = 0.001;
constexpr double kMinCorrelationScale = 1e-6;
constexpr double kCandidateCorrelation = 0.3;
constexpr double kKeepLockCorrelation = 0.25;
constexpr double kClearMargin = 0.15;
constexpr std::uint32_t kLearnFrames = 100;
constexpr std::uint32_t kEarlyFrames = 300;
constexpr std::uint32_t kMidFrames = 600;
constexpr double kLockEarly = 0.85, kLockMid = 0.55, kLockLate = 0.42;

// Coupling histogram and echo levels.
constexpr float kHistMicDb = -69.0f;
constexpr float kHistOffsetDb = 70.0f;
constexpr std::size_t kMinCouplingValues = 100;
constexpr float kEchoDecayDbPerFrame = 2.0f;
constexpr float kEchoNearDb = 8.0f;
constexpr float kEchoThrLoDb = 14.0f;
constexpr float kEchoThrHiDb = 6.0f;

// Ducking.
constexpr float kMaxExcessDb = 24.0f;
constexpr float kDuckStepDb = 6.0f;
constexpr std::uint32_t kHoldFrames = 10;
constexpr float kEchoPeakTargetDb = -32.0f;
constexpr float kMaxEchoDuckDb = -24.0f;
constexpr float kDuckedDb = -6.0f;
constexpr float kEchoHintDb = 6.0f;  // mean echo reduction that marks a frame as mostly echo
constexpr float kNearMarginDb = 10.0f;

// Speech level: 1 − e^−0.2, 1 − e^−0.1, 1 − e^−1/30, 1 − e^−1/150 (5, 10, 30, 150 frames).
constexpr float kRate5 = 0.18126923f;
constexpr float kRate10 = 0.09516257f;
constexpr float kRate30 = 0.03278393f;
constexpr float kRate150 = 0.00664449f;
constexpr std::uint32_t kStartupSpeechFrames = 100;
constexpr float kPowerHeadroomDb = 10.0f;  // one frame may pull the speech power up by at most this
constexpr float kFastDownDb = 3.0f;
constexpr std::uint32_t kGateSureFrames = 4;

float clean_sample(float x) {
  // NaN and ±∞ become silence so that one bad sample cannot poison the sums; 12.0 becomes 8.0.
  if (!std::isfinite(x)) return 0.0f;
  return std::clamp(x, -kSampleLimit, kSampleLimit);
}

float frame_level_db(double energy, std::size_t samples) {
  const double rms = std::sqrt(energy / static_cast<double>(samples));
  // Silence gives the floor's −180 dB rather than −∞; only a non-finite energy yields −∞.
  const float db = static_cast<float>(20.0 * std::log10(std::max(rms, double{kRmsFloor})));
  return std::isfinite(db) ? db : -kInf;
}

float power_of_db(float db) { return std::pow(10.0f, db / 10.0f); }
float db_of_power(float p) {
  return static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(p), kPowerFloor)));
}

float clamp_onset_level(float db) {
  // Keeps every onset level within [−70, 0] dB: −90 dB reads as −70, and so does NaN.
  if (std::isnan(db)) return kOnsetLowDb;
  return std::clamp(db, kOnsetLowDb, kOnsetHighDb);
}

float onset(float level, float previous) {
  const float rise = level - previous;
  // Only rises count as onsets: −60 then −40 gives 20, while −40 then −60 gives 0.
  return std::isnan(rise) ? 0.0f : std::max(rise, 0.0f);
}

}  // namespace

Agc::Agc(const AgcParams& params)
    : params_(params),
      ref_peak_db_(-kInf),
      echo_lo_db_(-kInf),
      echo_hi_db_(-kInf),
      echo_peak_db_(-kInf) {
  // Empty floor blocks start at +∞ so they never lower the floor. The peaks and echo levels start
  // at −∞ so the first real value wins their max.
  floor_block_.min_db = kInf;
  for (auto& block : floor_ring_) block.min_db = kInf;
  // Fills the history with the onset clamp's low end, so lookbacks read silence before real frames
  // arrive.
  ref_level_hist_.fill(kOnsetLowDb);
}

void Agc::set_speech_detector(std::unique_ptr<SpeechDetector> detector) {
  gate_.emplace(std::move(detector));
}

void Agc::enable_lookahead_mode() {
  lookahead_mode_ = true;
  marks_.emplace();
  marks_->reserve(256);
}

void Agc::process_cancelled(std::span<float> samples, std::span<const float> reference,
                            std::span<const float> hint, bool muted) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = clean_sample(samples[i]);
    const float r = i < reference.size() ? clean_sample(reference[i]) : 0.0f;
    // A reference or hint shorter than the block counts as zero past its end.
    const float h = i < hint.size() && std::isfinite(hint[i]) ? hint[i] : 0.0f;
    in_energy_ += static_cast<double>(x) * x;
    ref_energy_ += static_cast<double>(r) * r;
    hint_sum_ += h;
    frame_[pos_++] = x;

    // The gain steps before it is applied, so after kFrameSamples samples it reaches exactly the
    // target set by the previous frame.
    lin_gain_ += lin_step_;
    samples[i] = lookahead_mode_ ? x : x * lin_gain_;

    // A partial frame and its sums carry over to the next call.
    if (pos_ == kFrameSamples) {
      process_frame(muted);
      pos_ = 0;
      in_energy_ = ref_energy_ = hint_sum_ = 0.0;
    }
  }
}

void Agc::take_frame_marks(std::vector<FrameMark>& out) {
  if (!marks_) return;
  out.insert(out.end(), marks_->begin(), marks_->end());
  marks_->clear();
}

AgcCounters Agc::take_counters() noexcept { return std::exchange(counters_, AgcCounters{}); }

void Agc::process_frame(bool muted) {
  const float mic_db = frame_level_db(in_energy_, kFrameSamples);
  const float ref_db = frame_level_db(ref_energy_, kFrameSamples);
  // This is the mean of the hint values, compared against kEchoHintDb, not a level in dB.
  const float hint_db = static_cast<float>(hint_sum_ / static_cast<double>(kFrameSamples));

  Verdict verdict = Verdict::Undecided;
  if (gate_) {
    verdict = gate_->frame(frame_);
    if (!gate_->has_detector()) gate_.reset();
  }
  speech_mark_ = false;
  clean_ = false;

  // A muted frame leaves every counter, the floor, the correlation and the duck untouched; it
  // still produces a mark and the gain ramp.
  if (!muted) {
    ++counters_.frames;
    update_noise_blocks(mic_db);

    // The reference peak falls 0.6 dB per frame unless this frame is louder: a −30 peak followed
    // by a −50 frame gives −30.6.
    ref_peak_db_ = std::max(ref_db, ref_peak_db_ - kRefPeakDecayDbPerFrame);
    if (mic_db > kActivityDb && ref_peak_db_ > kCouplingRefDb) {
      const float toward = mic_db - ref_peak_db_;
      // Coupling moves 0.1 dB per frame toward mic minus reference peak, within [−60, 0].
      coupling_db_ += toward > coupling_db_ ? kCouplingStepDb : -kCouplingStepDb;
      coupling_db_ = std::clamp(coupling_db_, kCouplingMinDb, 0.0f);
    }

    update_onsets(mic_db, ref_db);
    if (ref_peak_db_ > kRefActiveDb) update_correlation();
    choose_lag();
    update_coupling(mic_db);

    const float excess =
        speech_power_ ? std::clamp(mic_db - db_of_power(*speech_power_), 0.0f, kMaxExcessDb) : 0.0f;
    const bool estimate_valid = coupling_size_ >= kMinCouplingValues;
    // Echo levels are trusted only with a locked lag and at least 100 coupling values. While the
    // reference is active and the lag is still uncertain, frames are ducked on suspicion.
    const bool echo_known = estimate_valid && locked_;
    const bool echo_unsure = learning_ || (locked_ && !estimate_valid);
    const float echo_thr = std::max(echo_lo_db_ + kEchoThrLoDb, echo_hi_db_ + kEchoThrHiDb);
    const bool ref_active = ref_peak_db_ > kRefActiveDb;

    auto duck_toward_excess = [&] {
      // When less ducking is needed than now, it applies at once; more ducking comes down by at
      // most 6 dB per frame. Starting from 0 with excess 20, the first frame gives −6.
      if (-excess >= duck_db_) {
        duck_db_ = -excess;
      } else {
        duck_db_ = std::max(duck_db_ - kDuckStepDb, -excess);
      }
    };
    auto hold_rule = [&](bool below) {
      if (hold_ > 0) {
        --hold_;
        if (!below) duck_toward_excess();
        return;
      }
      // Once the hold has run out, the target is 0 dB, or with a known echo, low enough to hold
      // the gained echo peak at −32 dB (at most 24 dB down). An echo peak of −20 with gain 6 gives
      // −18.
      float target = 0.0f;
      if (echo_known) {
        target = std::min(target, std::clamp(kEchoPeakTargetDb - (echo_peak_db_ + gain_db_),
                                             kMaxEchoDuckDb, 0.0f));
      }
      if (!below) target = std::min(target, -excess);
      duck_db_ += std::clamp(target - duck_db_, -kDuckStepDb, kDuckStepDb);
    };
    auto duck_rule = [&] {
      duck_toward_excess();
      hold_ = kHoldFrames;
    };

    const bool below_floor = mic_db < noise_floor_db();
    bool held = false;
    // The order matters: noise floor first, then echo within 8 dB of its low level (held), then
    // frames under the echo threshold (ducked), then ducking on suspicion, and only then no duck.
    if (below_floor) {
      hold_rule(true);
      ++counters_.gated;
    } else if (echo_known && mic_db <= echo_lo_db_ + kEchoNearDb) {
      hold_rule(false);
      held = true;
    } else if (echo_known && mic_db <= echo_thr) {
      duck_rule();
    } else if (ref_active && echo_unsure) {
      duck_rule();
    } else {
      duck_db_ = 0.0f;
      hold_ = kHoldFrames;
    }
    if (duck_db_ <= kDuckedDb) ++counters_.ducked;

    if (!below_floor) {
      if (hint_db >= kEchoHintDb) {
        ++counters_.echo;
      } else if (held || (echo_known && mic_db <= echo_thr)) {
        if (verdict == Verdict::Speech) {
          ++counters_.voice;
          ++counters_.echo;
        } else if (verdict == Verdict::Undecided) {
          ++counters_.echo;
        }
      } else {
        // Near means the reference, through the learnt coupling, comes within 10 dB of the mic, so
        // the frame may be echo.
        const bool near =
            ref_peak_db_ > kCouplingRefDb && ref_peak_db_ + coupling_db_ + kNearMarginDb > mic_db;
        if (verdict == Verdict::NoSpeech) {
          // A non-speech frame with no echo near is marked as maybe active.
          clean_ = !near;
        } else {
          if (verdict == Verdict::Speech) ++counters_.voice;
          if (near || (ref_active && echo_unsure && speech_power_)) {
            ++counters_.echo;
          } else {
            // Only frames that passed every echo test feed the speech level and gain.
            speech_update(mic_db);
          }
        }
      }
    }
  }

  // With a gate present, a speech mark also needs the gate's consecutive count to be above 4.
  if (speech_mark_ && gate_ && gate_->consecutive() <= kGateSureFrames) speech_mark_ = false;
  if (marks_) {
    FrameMark mark;
    mark.level_db = std::isfinite(mic_db) ? std::max(mic_db, kMarkLevelFloorDb) : kMarkLevelFloorDb;
    mark.gain_db = duck_db_;
    mark.speech = verdict == Verdict::Speech;
    mark.residual = hint_db >= kEchoHintDb && verdict == Verdict::NoSpeech;
    mark.active = speech_mark_;
    mark.maybe_active = clean_;
    marks_->push_back(mark);
  }
  const float next_gain = std::pow(10.0f, (gain_db_ + duck_db_) / 20.0f);
  // Spreads the change over the next frame's samples: gain 6 dB with duck −6 dB aims at 1.0.
  lin_step_ = (next_gain - lin_gain_) / static_cast<float>(kFrameSamples);
}

void Agc::update_noise_blocks(float mic_db) {
  // Quiet frames count only after some activity has been seen, so leading silence does not set the
  // floor.
  if (mic_db > kActivityDb) {
    had_activity_ = true;
    floor_block_.min_db = std::min(floor_block_.min_db, mic_db);
  } else if (had_activity_) {
    ++floor_block_.quiet;
  }
  if (++floor_block_frames_ == kFloorBlockFrames) {
    floor_ring_[floor_ring_next_] = floor_block_;
    floor_ring_next_ = (floor_ring_next_ + 1) % kFloorBlocks;
    floor_ring_size_ = std::min(floor_ring_size_ + 1, kFloorBlocks);
    floor_block_ = FloorBlock{kInf, 0};
    floor_block_frames_ = 0;
  }
}

float Agc::noise_floor_db() const {
  std::uint64_t total = floor_block_frames_;
  std::uint64_t quiet = floor_block_.quiet;
  float lowest = floor_block_.min_db;
  for (std::size_t i = 0; i < floor_ring_size_; ++i) {
    total += kFloorBlockFrames;
    quiet += floor_ring_[i].quiet;
    lowest = std::min(lowest, floor_ring_[i].min_db);
  }
  // When at least a tenth of the counted frames are quiet, the result is floor_db; for example, 60
  // frames with 6 quiet. Otherwise it is the quietest active frame plus 10 dB, never below
  // floor_db. Before any frame exceeds −75 dB, lowest is +∞, so every frame counts as below the
  // floor.
  if (total > 0 && quiet * 10 >= total) return params_.floor_db;
  return std::max(params_.floor_db, lowest + kFloorAboveMinimumDb);
}

void Agc::update_onsets(float mic_db, float ref_db) {
  const float ref_level = clamp_onset_level(ref_db);
  const float mic_level = clamp_onset_level(mic_db);
  // Advancing first makes history_pos_ the current frame's slot.
  history_pos_ = (history_pos_ + 1) % kHistoryFrames;
  ref_level_hist_[history_pos_] = ref_level;
  ref_onset_hist_[history_pos_] = onset(ref_level, prev_ref_level_);
  mic_onset_hist_[history_pos_] = onset(mic_level, prev_mic_level_);
  prev_ref_level_ = ref_level;
  prev_mic_level_ = mic_level;
}

void Agc::update_correlation() {
  if (n_ < std::numeric_limits<std::uint32_t>::max()) ++n_;
  // 1/n gives a plain average until n passes 1000; after that, a fixed 0.001 makes the means
  // follow recent frames.
  const double alpha = std::max(1.0 / n_, kMinMeanWeight);
  const double ref_now = ref_onset_hist_[history_pos_];
  const double mic_now = mic_onset_hist_[history_pos_];
  auto move = [alpha](double& mean, double value) { mean += alpha * (value - mean); };
  move(mean_ref_sq_, ref_now * ref_now);
  move(mean_mic_sq_, mic_now * mic_now);
  move(mean_ref_, ref_now);
  move(mean_mic_, mic_now);
  for (std::size_t d = 0; d < kPositiveLags; ++d) {
    const std::size_t at = (history_pos_ + kHistoryFrames - d) % kHistoryFrames;
    // Positive lag d pairs the mic onset now with the reference onset d frames back, since echo
    // follows the reference.
    move(mean_lag_pos_[d], mic_now * ref_onset_hist_[at]);
  }
  for (std::size_t d = 1; d <= kNegativeLags; ++d) {
    const std::size_t at = (history_pos_ + kHistoryFrames - d) % kHistoryFrames;
    // Negative lags pair the reference now with earlier mic onsets; strength there means the mic
    // led.
    move(mean_lag_neg_[d - 1], mic_onset_hist_[at] * ref_now);
  }
}

void Agc::choose_lag() {
  const double var_ref = mean_ref_sq_ - mean_ref_ * mean_ref_;
  const double var_mic = mean_mic_sq_ - mean_mic_ * mean_mic_;
  // Correlation is the covariance divided by the root of the variances' product. At or below 1e-6,
  // nothing is judged and best stays 0.
  const double scale = std::sqrt(std::max(var_ref * var_mic, 0.0));
  double best = 0.0;
  double best_negative = 0.0;
  std::size_t lag = 0;
  bool candidate = false;
  if (scale > kMinCorrelationScale) {
    const double product_of_means = mean_mic_ * mean_ref_;
    for (double mean : mean_lag_neg_) {
      best_negative = std::max(best_negative, (mean - product_of_means) / scale);
    }
    best = (mean_lag_pos_[0] - product_of_means) / scale;
    for (std::size_t d = 1; d < kPositiveLags; ++d) {
      const double c = (mean_lag_pos_[d] - product_of_means) / scale;
      // The strict comparison keeps the smallest lag among ties.
      if (c > best) {
        best = c;
        lag = d;
      }
    }
    candidate = best >= kCandidateCorrelation;
  }
  frame_lag_ = lag;
  if (candidate) {
    const std::size_t jump = lag > best_lag_ ? lag - best_lag_ : best_lag_ - lag;
    // A lag move of 2 or more frames empties the coupling histogram, because its values were
    // measured at the old lag.
    if (jump >= 2) {
      coupling_hist_.fill(0);
      coupling_size_ = 0;
      coupling_next_ = 0;
    }
    best_lag_ = lag;
  }
  // best_negative starts at 0, so a clear result also needs best above 0.15.
  const bool clear = best > best_negative + kClearMargin;

  if (locked_) {
    // A lock is lost when best falls below 0.25 or a negative lag matches it.
    if (best < kKeepLockCorrelation || best_negative >= best) {
      locked_ = false;
    } else {
      learning_ = false;
      return;
    }
  }
  if (n_ >= kLearnFrames && clear) {
    // For example, n 400 with best 0.6 and best_negative 0.2 is clear, needs 0.55, and locks.
    const double needed = n_ < kEarlyFrames ? kLockEarly : n_ < kMidFrames ? kLockMid : kLockLate;
    if (best >= needed) {
      locked_ = true;
      learning_ = false;
      return;
    }
  }
  // Learning covers the first 100 frames and, up to frame 300, any frame with a clear candidate.
  learning_ = n_ < kLearnFrames || (n_ < kEarlyFrames && candidate && clear);
}

float Agc::past_ref_level(std::size_t lag) const {
  return ref_level_hist_[(history_pos_ + kHistoryFrames - lag) % kHistoryFrames];
}

void Agc::update_coupling(float mic_db) {
  const std::size_t lag = frame_lag_;
  float near_ref = past_ref_level(lag);
  if (lag > 0) near_ref = std::max(near_ref, past_ref_level(lag - 1));
  // Taking the loudest reference of lag−1, lag and lag+1 absorbs one frame of jitter. The lag is
  // this frame's choice, candidate or not.
  near_ref = std::max(near_ref, past_ref_level(lag + 1));

  if (mic_db > kHistMicDb && near_ref > kRefActiveDb) {
    // A mic at −40 with the reference at −20 gives bin 50, which is −20 dB of coupling.
    const float value = std::clamp(std::round(mic_db - near_ref + kHistOffsetDb), 0.0f,
                                   static_cast<float>(kCouplingBins - 1));
    const auto bin = static_cast<std::uint8_t>(value);
    // A full ring drops its oldest value from the histogram, so the histogram covers a sliding
    // window of kCouplingValues.
    if (coupling_size_ == kCouplingValues) {
      --coupling_hist_[coupling_ring_[coupling_next_]];
    } else {
      ++coupling_size_;
    }
    coupling_ring_[coupling_next_] = bin;
    ++coupling_hist_[bin];
    coupling_next_ = (coupling_next_ + 1) % kCouplingValues;
  }

  if (coupling_size_ < kMinCouplingValues) {
    echo_lo_db_ -= kEchoDecayDbPerFrame;
    echo_hi_db_ -= kEchoDecayDbPerFrame;
    echo_peak_db_ -= kEchoDecayDbPerFrame;
    return;
  }
  const std::size_t below20 = coupling_size_ * 2 / 10;
  const std::size_t below90 = coupling_size_ * 9 / 10;
  std::size_t p20 = kCouplingBins - 1, p90 = kCouplingBins - 1;
  bool have20 = false;
  std::size_t cumulative = 0;
  for (std::size_t b = 0; b < kCouplingBins; ++b) {
    cumulative += coupling_hist_[b];
    // p20 and p90 are the first bins whose cumulative count exceeds 20% and 90%; with 200 values,
    // that means past 40 and past 180.
    if (!have20 && cumulative > below20) {
      p20 = b;
      have20 = true;
    }
    if (cumulative > below90) {
      p90 = b;
      break;
    }
  }
  const float p20_db = static_cast<float>(p20) - kHistOffsetDb;
  const float p90_db = static_cast<float>(p90) - kHistOffsetDb;
  if (near_ref > kRefActiveDb) {
    // Echo levels rise at once but fall by at most 2 dB per frame.
    echo_lo_db_ = std::max(echo_lo_db_ - kEchoDecayDbPerFrame, near_ref + p20_db);
    echo_hi_db_ = std::max(echo_hi_db_ - kEchoDecayDbPerFrame, near_ref + p90_db);
  } else {
    echo_lo_db_ -= kEchoDecayDbPerFrame;
    echo_hi_db_ -= kEchoDecayDbPerFrame;
  }
  float loudest_ref = -kInf;
  for (std::size_t d = 0; d <= lag + 1; ++d) loudest_ref = std::max(loudest_ref, past_ref_level(d));
  // A quiet reference gives −∞, so the echo peak only decays.
  if (loudest_ref <= kRefActiveDb) loudest_ref = -kInf;
  echo_peak_db_ = std::max(echo_peak_db_ - kEchoDecayDbPerFrame, loudest_ref + p20_db);
}

void Agc::speech_update(float mic_db) {
  speech_mark_ = true;
  clean_ = true;
  const std::uint32_t seen = speech_frames_;
  if (speech_frames_ < std::numeric_limits<std::uint32_t>::max()) ++speech_frames_;

  if (speech_power_) {
    const float p = *speech_power_;
    // The target is capped 10 dB above the current speech power: speech at −40 dB with the mic at
    // −20 dB aims at −30 dB.
    const float toward = power_of_db(std::min(mic_db, db_of_power(p) + kPowerHeadroomDb));
    // The smoothing spans 5 frames during the first 100, then 10 when rising and 30 when falling.
    const float k = seen < kStartupSpeechFrames ? kRate5 : toward > p ? kRate10 : kRate30;
    speech_power_ = p + k * (toward - p);
  } else {
    speech_power_ = power_of_db(mic_db);
  }

  // The gain cap ramps from start to max over the first 100 speech frames: start 6 and max 20 give
  // 13 at 50 frames.
  const float allowed =
      std::min(params_.max_gain_db,
               params_.start_max_gain_db + (params_.max_gain_db - params_.start_max_gain_db) *
                                               static_cast<float>(speech_frames_) /
                                               static_cast<float>(kStartupSpeechFrames));
  const float desired =
      std::clamp(params_.target_db - db_of_power(*speech_power_), params_.min_gain_db, allowed);
  float k;
  // For example, past startup, gain 10 with desired 5 is more than 3 dB below, so rate 5 applies:
  // 10 − 0.181·5 ≈ 9.09.
  if (seen < kStartupSpeechFrames) {
    k = kRate10;
  } else if (desired < gain_db_ - kFastDownDb) {
    k = kRate5;
  } else {
    k = gain_db_ > desired ? kRate30 : kRate150;
  }
  gain_db_ += k * (desired - gain_db_);
}

}  // namespace mk::audio::dsp::agc

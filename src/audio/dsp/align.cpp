/*
 * Implements the reference alignment declared in align.hpp. `FractionalDelay` reads a doubly
 * written ring through the interpolation-table row picked by the fractional part of the read
 * position. `DelayMeter` windows both signals, zero-pads them to twice the window, keeps only the
 * unit-magnitude cross-spectrum inside a band, inverse-transforms it and takes the highest
 * correlation within the lag range, refined by a parabola. `DriftAligner` fills its own history
 * rings, measures every 12000 samples once 16384 samples are held, feeds good measurements to
 * `DelayFit`, and on every sample steps the fit's offset and reads the delay line at 480 plus that
 * offset.
 */
#include "audio/dsp/align.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <kiss_fftr.h>

#include "audio/dsp/align_table.hpp"

namespace mk::audio::dsp::align {
namespace {

constexpr float kMinReferenceRms = 0.001f;    // about -60 dBFS: too quiet to measure
constexpr std::size_t kBandLoBin = 136;       // about 199 Hz
constexpr std::size_t kBandHiBin = 5461;      // about 8000 Hz
constexpr double kMinCrossMagnitude = 1e-20;  // below this a bin carries no phase
constexpr double kMinParabolaCurvature = 1e-12;
constexpr double kWindowMiddleSamples = 8192.0;  // a measurement describes its window's middle

struct KissDeleter {
  void operator()(kiss_fftr_state* cfg) const noexcept { kiss_fftr_free(cfg); }
};
using KissPlan = std::unique_ptr<kiss_fftr_state, KissDeleter>;

}  // namespace

// ---- FractionalDelay ----

float FractionalDelay::process(float sample, double delay_samples) noexcept {
  // Drop the oldest, append the newest: the newest sits at index kLength - 1 of the window.
  ring_[head_] = sample;
  ring_[head_ + kLength] = sample;
  head_ = head_ + 1 == kLength ? 0 : head_ + 1;
  const float* window = ring_.data() + head_;  // window[0] oldest .. window[993] newest

  const double d = std::clamp(delay_samples, kMinDelaySamples, kMaxDelaySamples);
  // `a` is the read position inside the window. For example, d = 480 gives a = 513 and fraction 0,
  // so the table tap at kCentreTap falls on window[513], which lies 480 samples before the newest
  // sample at window[993].
  const double a = static_cast<double>(kLength - 1) - d;
  const double f = std::floor(a);
  const auto& row = table::get()[table::row_for(a - f)];
  const float* x = window + static_cast<std::size_t>(f) - table::kCentreTap;
  float acc = 0.0f;
  for (std::size_t k = 0; k < table::kTaps; ++k) acc += row[k] * x[k];
  return acc;
}

// ---- DelayMeter ----

struct DelayMeter::Impl {
  Impl()
      : forward(kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr)),
        inverse(kiss_fftr_alloc(static_cast<int>(kFftSize), 1, nullptr, nullptr)),
        window(kWindow),
        ref_in(kFftSize, 0.0f),
        mic_in(kFftSize, 0.0f),
        ref_spec(kFftSize / 2 + 1),
        mic_spec(kFftSize / 2 + 1),
        corr(kFftSize, 0.0f) {
    // Dividing by kWindow rather than kWindow - 1 makes the window periodic.
    for (std::size_t n = 0; n < kWindow; ++n)  // periodic Hann
      window[n] = static_cast<float>(
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kWindow));
  }
  KissPlan forward;
  KissPlan inverse;
  std::vector<float> window;
  std::vector<float> ref_in;
  std::vector<float> mic_in;
  std::vector<kiss_fft_cpx> ref_spec;
  std::vector<kiss_fft_cpx> mic_spec;
  std::vector<float> corr;
};

DelayMeter::DelayMeter() : impl_(std::make_unique<Impl>()) {}
DelayMeter::~DelayMeter() = default;
DelayMeter::DelayMeter(DelayMeter&&) noexcept = default;
DelayMeter& DelayMeter::operator=(DelayMeter&&) noexcept = default;

std::optional<DelayMeasurement> DelayMeter::measure(std::span<const float> reference,
                                                    std::span<const float> mic) noexcept {
  // Only the first kWindow samples of each span are read.
  if (reference.size() < kWindow || mic.size() < kWindow) return std::nullopt;
  Impl& s = *impl_;

  double ref_energy = 0.0;
  for (std::size_t n = 0; n < kWindow; ++n) ref_energy += double(reference[n]) * reference[n];
  // Only the reference is checked, so a silent microphone still produces a measurement, which then
  // fails the peak tests below.
  if (std::sqrt(ref_energy / kWindow) < kMinReferenceRms) return std::nullopt;

  // Padding to twice the window keeps the FFT's circular correlation from wrapping, so lags within
  // ±kMaxLag are not aliased.
  for (std::size_t n = 0; n < kWindow; ++n) {
    s.ref_in[n] = reference[n] * s.window[n];
    s.mic_in[n] = mic[n] * s.window[n];
  }  // the upper halves stay zero
  kiss_fftr(s.forward.get(), s.ref_in.data(), s.ref_spec.data());
  kiss_fftr(s.forward.get(), s.mic_in.data(), s.mic_spec.data());

  // Phase transform: keep only the phase of the cross-spectrum, and only in the speech band. The
  // products are written out (std::complex's would check every one for infinities, and its
  // magnitude is hypot): the band is a third of the bins, and this runs four times a second.
  const kiss_fft_cpx zero{0.0f, 0.0f};
  std::fill(s.mic_spec.begin(), s.mic_spec.begin() + kBandLoBin, zero);
  for (std::size_t k = kBandLoBin; k <= kBandHiBin; ++k) {
    const double mr = s.mic_spec[k].r, mi = s.mic_spec[k].i;
    const double rr = s.ref_spec[k].r, ri = s.ref_spec[k].i;
    const double cr = mr * rr + mi * ri;  // mic times the conjugate of ref
    const double ci = mi * rr - mr * ri;
    const double mag = std::sqrt(cr * cr + ci * ci);
    // A bin with a non-finite or tiny magnitude is zeroed rather than divided, which would yield
    // NaN or infinity.
    if (std::isfinite(mag) && mag > kMinCrossMagnitude) {
      s.mic_spec[k].r = static_cast<float>(cr / mag);
      s.mic_spec[k].i = static_cast<float>(ci / mag);
    } else {
      s.mic_spec[k] = zero;
    }
  }
  std::fill(s.mic_spec.begin() + kBandHiBin + 1, s.mic_spec.end(), zero);
  kiss_fftri(s.inverse.get(), s.mic_spec.data(), s.corr.data());

  // Negative lags wrap to the end of the inverse output: lag -1 reads corr[32767].
  auto at = [&](int lag) {
    return s.corr[static_cast<std::size_t>((lag + static_cast<int>(kFftSize)) % kFftSize)];
  };
  int best_lag = -kMaxLag;
  float best = at(best_lag);
  double abs_sum = 0.0;
  for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
    const float v = at(lag);
    if (v > best) {  // the first of equal peaks wins
      best = v;
      best_lag = lag;
    }
    abs_sum += std::abs(v);
  }
  const double mean = abs_sum / (2 * kMaxLag + 1);
  // A non-positive peak, or a mean that is zero, denormal or non-finite, gives no measurement.
  if (!std::isfinite(best) || !std::isnormal(mean) || mean <= 0.0 || best <= 0.0f)
    return std::nullopt;

  const double left = at(best_lag - 1);
  const double right = at(best_lag + 1);
  // This is the vertex of the parabola through the three points. Example: left 0.5, best 1, right
  // 0.7 gives curvature -0.8 and refine 0.125, a shift towards the right neighbour. The clamp
  // keeps the result within half a sample.
  const double curvature = left - 2.0 * best + right;
  double refine =
      std::abs(curvature) > kMinParabolaCurvature ? 0.5 * (left - right) / curvature : 0.0;
  refine = std::clamp(refine, -0.5, 0.5);
  return DelayMeasurement{best_lag + refine, static_cast<float>(best / mean)};
}

// ---- DelayFit ----

void DelayFit::add(double delay, double time_mid) noexcept {
  // The first measurement puts the line at `delay` with zero slope and sets the base that `step`
  // measures change against.
  if (!locked_) {
    base_ = delay - offset_;
    intercept_ = delay;
    slope_ = 0.0;
    anchor_ = time_mid;
    outlier_count_ = 0;
    locked_ = true;
    return;
  }
  // The prediction never looks before the anchor and extrapolates at most kHorizonSamples past it.
  const double predicted =
      intercept_ + slope_ * std::clamp(time_mid - anchor_, 0.0, kHorizonSamples);
  const double error = delay - predicted;
  if (std::abs(error) <= kAcceptSamples) {
    outlier_count_ = 0;
    // An accepted measurement pulls the intercept 30% of the way to itself and nudges the slope.
    // Example: an error of 10 samples, 12000 samples after the anchor, adds 0.05·10/12000 ≈ 4.2e-5
    // to the slope.
    intercept_ = predicted + 0.3 * error;
    slope_ = std::clamp(slope_ + 0.05 * error / std::max(time_mid - anchor_, 1.0), -kMaxSlope,
                        kMaxSlope);
    anchor_ = time_mid;
    return;
  }
  // The count is reset on reaching 3, so at most three entries are used. Three outliers within 24
  // samples of each other restart the line at the newest one; otherwise all three are dropped.
  outliers_[outlier_count_++] = delay;
  if (outlier_count_ >= 3) {
    const auto [lo, hi] =
        std::minmax_element(outliers_.begin(), outliers_.begin() + outlier_count_);
    if (*hi - *lo <= kOutlierSpreadSamples) {  // the echo path really moved
      intercept_ = delay;
      slope_ = 0.0;
      anchor_ = time_mid;
    }
    outlier_count_ = 0;
  }
}

void DelayFit::step(double time) noexcept {
  if (!locked_) return;
  const double predicted = intercept_ + slope_ * std::clamp(time - anchor_, 0.0, kHorizonSamples);
  double change = predicted - base_;
  // 480 ± 462 spans 18 to 942, which stays inside FractionalDelay's [16, 960]. On a rebase the
  // change becomes 0, so the offset then slides back towards 0.
  if (std::abs(change) > kRebaseSamples) {  // beyond what the delay line can follow
    base_ = predicted;
    change = 0.0;
  }
  // The offset moves at most 0.02 samples per call, so closing a 10-sample change takes 500
  // samples.
  offset_ += std::clamp(change - offset_, -kOffsetStepSamples, kOffsetStepSamples);
}

// ---- DriftAligner ----

DriftAligner::DriftAligner(bool enabled) : enabled_(enabled) {
  // The histories are allocated only when enabled; the disabled path in `process` never touches
  // them.
  if (enabled_) {
    ref_history_.assign(2 * DelayMeter::kWindow, 0.0f);
    mic_history_.assign(2 * DelayMeter::kWindow, 0.0f);
  }
}

float DriftAligner::process(float mic_sample, float ref_sample) noexcept {
  time_ += 1.0;
  if (!enabled_) return line_.process(ref_sample, kFixedDelaySamples);

  constexpr std::size_t kWindow = DelayMeter::kWindow;
  ref_history_[history_head_] = ref_sample;
  ref_history_[history_head_ + kWindow] = ref_sample;
  mic_history_[history_head_] = mic_sample;
  mic_history_[history_head_ + kWindow] = mic_sample;
  history_head_ = history_head_ + 1 == kWindow ? 0 : history_head_ + 1;
  // Because `since_measure_` keeps counting while the history fills, the first measurement comes
  // at sample 16384.
  if (history_fill_ < kWindow) ++history_fill_;
  ++since_measure_;

  if (since_measure_ >= kMeasureEverySamples && history_fill_ == kWindow) {
    since_measure_ = 0;
    measure();
  }
  fit_.step(time_);
  return line_.process(ref_sample, kFixedDelaySamples + fit_.offset());
}

void DriftAligner::measure() noexcept {
  constexpr std::size_t kWindow = DelayMeter::kWindow;
  // Starting at `history_head_` (the oldest sample) yields the last kWindow samples in time order.
  const std::span<const float> ref(ref_history_.data() + history_head_, kWindow);
  const std::span<const float> mic(mic_history_.data() + history_head_, kWindow);
  const auto m = meter_.measure(ref, mic);
  // Absent or low-quality measurements leave the fit unchanged and are not counted.
  if (!m || m->quality < DelayFit::kMinQuality) return;
  ++measurements_;
  // Dating the measurement kWindowMiddleSamples back places it at the middle of its window.
  fit_.add(m->delay_samples, time_ - kWindowMiddleSamples);
}

}  // namespace mk::audio::dsp::align

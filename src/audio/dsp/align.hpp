// audio/dsp/align.hpp: delay measurement and drift alignment of the echo reference.
//
// The microphone and the playback run on different clocks, so the delay between a sound played
// and its echo in the microphone drifts during a long call. `DriftAligner` keeps that delay
// constant for the echo canceller: every 250 ms `DelayMeter` measures the echo delay (GCC-PHAT),
// `DelayFit` fits a line of delay over time, and the reference is delayed by a fixed 480 samples
// plus an offset that follows the change of the fitted delay since the first measurement
// (never the measured delay itself). `FractionalDelay` applies it with sub-sample precision.
// All values are samples at 48000 Hz. Single-threaded; `process` allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mk::audio::dsp::align {

// FractionalDelay: a 994-sample delay line read through the shared interpolation table.
class FractionalDelay {
 public:
  static constexpr std::size_t kLength = 994;
  static constexpr double kMinDelaySamples = 16.0;
  static constexpr double kMaxDelaySamples = 960.0;

  FractionalDelay() = default;

  // Pushes `sample` and returns the signal `delay_samples` ago (clamped to [16, 960]).
  float process(float sample, double delay_samples) noexcept;

 private:
  // Each sample is written twice, so the newest kLength are always contiguous at head_.
  std::array<float, 2 * kLength> ring_{};
  std::size_t head_ = 0;  // index of the oldest of the kLength samples
};

struct DelayMeasurement {
  double delay_samples = 0;  // positive when the microphone lags the reference
  float quality = 0;         // correlation peak over the mean absolute correlation
};

// DelayMeter: generalised cross-correlation with phase transform over 16384-sample windows,
// band 199 Hz to 8 kHz, lags within ±2400 samples (±50 ms).
class DelayMeter {
 public:
  static constexpr std::size_t kWindow = 16384;
  static constexpr std::size_t kFftSize = 32768;
  static constexpr int kMaxLag = 2400;

  DelayMeter();
  ~DelayMeter();
  DelayMeter(DelayMeter&&) noexcept;
  DelayMeter& operator=(DelayMeter&&) noexcept;

  // Both spans hold kWindow samples. Nothing when the reference is below RMS 0.001 or no clear
  // peak exists.
  std::optional<DelayMeasurement> measure(std::span<const float> reference,
                                          std::span<const float> mic) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// DelayFit: the line of echo delay over time and the offset that follows its change.
class DelayFit {
 public:
  static constexpr float kMinQuality = 15.0f;
  static constexpr double kMaxSlope = 0.001;
  static constexpr double kAcceptSamples = 48.0;       // a measurement this close updates the fit
  static constexpr double kOutlierSpreadSamples = 24;  // three outliers this close move the fit
  static constexpr double kRebaseSamples = 462.0;      // a change this large resets the base
  static constexpr double kOffsetStepSamples = 0.02;   // per sample
  static constexpr double kHorizonSamples = 96000.0;   // the fit is extrapolated at most 2 s

  // A measurement `delay` whose window is centred at sample time `time_mid`.
  void add(double delay, double time_mid) noexcept;
  // Moves the offset one sample towards the fitted change at sample time `time`.
  void step(double time) noexcept;

  bool locked() const noexcept { return locked_; }
  double offset() const noexcept { return offset_; }
  double intercept() const noexcept { return intercept_; }
  double slope() const noexcept { return slope_; }
  double base() const noexcept { return base_; }

 private:
  std::array<double, 4> outliers_{};
  std::size_t outlier_count_ = 0;
  double base_ = 0;
  double intercept_ = 0;
  double slope_ = 0;
  double anchor_ = 0;
  double offset_ = 0;
  bool locked_ = false;
};

// DriftAligner: the echo reference delayed by 480 + offset samples.
class DriftAligner {
 public:
  static constexpr double kFixedDelaySamples = 480.0;
  static constexpr std::uint64_t kMeasureEverySamples = 12000;

  // With `enabled` false nothing is measured and the delay stays exactly 480.
  explicit DriftAligner(bool enabled);

  // One sample of each signal; returns the aligned reference sample.
  float process(float mic_sample, float ref_sample) noexcept;

  bool enabled() const noexcept { return enabled_; }
  bool locked() const noexcept { return fit_.locked(); }
  double offset_samples() const noexcept { return fit_.offset(); }
  std::uint32_t measurements() const noexcept { return measurements_; }

 private:
  void measure() noexcept;

  FractionalDelay line_;
  DelayMeter meter_;
  // The last kWindow samples of each signal, written twice so that they are contiguous.
  std::vector<float> ref_history_;
  std::vector<float> mic_history_;
  std::size_t history_head_ = 0;
  std::size_t history_fill_ = 0;
  DelayFit fit_;
  std::uint64_t since_measure_ = 0;
  double time_ = 0;
  std::uint32_t measurements_ = 0;
  bool enabled_;
};

}  // namespace mk::audio::dsp::align

// audio/dsp/resample.hpp: the sample-rate converters behind the drift correction.
//
// Two converters with the contract the drift corrector relies on:
// - `DropRepeat` (our own), for input already at 48000 Hz: chunks of 480 samples in, 480 ± 3
//   out; each inserted or removed sample is hidden by a 128-sample crossfade. Ratios within
//   1 ± 3/480.
// - `SincResampler` (libsamplerate's sinc converter), for any other rate: fixed input chunks,
//   varying output, relative ratio within [1/1.1, 1.1] of its base ratio, resettable.
// Ratios are output rate over input rate. Single-threaded; `process` allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace mk::audio::dsp::resample {

class DropRepeat {
 public:
  static constexpr std::size_t kChunkSamples = 480;
  static constexpr int kMaxSlipSamples = 3;
  static constexpr std::size_t kCrossfadeSamples = 128;
  static constexpr double kMinRatio = 1.0 - 3.0 / 480.0;
  static constexpr double kMaxRatio = 1.0 + 3.0 / 480.0;
  static constexpr std::size_t kMaxOutputSamples = kChunkSamples + kMaxSlipSamples;

  // Only a chunk of 480 samples and one channel are supported; anything else is refused.
  static Result<DropRepeat> create(std::size_t chunk_samples, int channels);

  // Applies `ratio` limited to [kMinRatio, kMaxRatio] from the next chunk on. Returns an error
  // text when it had to be limited.
  std::optional<std::string> set_ratio(double ratio);
  double ratio() const noexcept { return ratio_; }

  // Converts exactly kChunkSamples of `in` into `out` (room for kMaxOutputSamples) and returns the
  // number of samples written: 480 + k, k = trunc(surplus + 480 * (ratio - 1)) within ±3, the
  // rest of the surplus carried to the next chunk. Error for a chunk of another length.
  Result<std::size_t> process(std::span<const float> in, std::span<float> out) noexcept;

 private:
  DropRepeat() = default;
  double ratio_ = 1.0;
  double surplus_ = 0.0;
};

class SincResampler {
 public:
  static constexpr double kMaxRelativeRatio = 1.1;

  // `base_ratio` = 48000 / input rate; `chunk_frames` input frames per conversion, one channel.
  static Result<SincResampler> create(double base_ratio, std::size_t chunk_frames);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  // Ratio = base × `relative`, `relative` within [1/1.1, 1.1]; else refused (error text) and the
  // ratio is unchanged.
  std::optional<std::string> set_relative_ratio(double relative);
  double ratio() const noexcept { return ratio_; }
  double base_ratio() const noexcept { return base_ratio_; }
  std::size_t chunk_frames() const noexcept { return chunk_frames_; }

  // Converts exactly `chunk_frames` of `in` and appends the output to `out` (whose capacity
  // should be reserved by the caller; see max_output_frames). Error text on failure.
  std::optional<std::string> process(std::span<const float> in, std::vector<float>& out);
  // The most frames one chunk can produce.
  std::size_t max_output_frames() const noexcept;

  // Clears the history; the ratio returns to the base ratio.
  void reset() noexcept;

 private:
  struct State;
  SincResampler(std::unique_ptr<State> state, double base_ratio, std::size_t chunk_frames);
  std::unique_ptr<State> state_;
  std::vector<float> scratch_;
  double base_ratio_;
  double ratio_;
  std::size_t chunk_frames_;
};

}  // namespace mk::audio::dsp::resample

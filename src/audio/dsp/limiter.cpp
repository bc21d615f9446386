#include "audio/dsp/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace mk::audio::dsp::limiter {
namespace {

constexpr float kCeiling = 0.8912509f;          // −1 dBFS
constexpr std::size_t kLookaheadSamples = 240;  // 5 ms at 48000 Hz
// The delay is one shorter than the window, so the sample leaves as the average reaches its gain.
constexpr std::size_t kDelaySamples = kLookaheadSamples - 1;
constexpr float kReleasePerSample = 0.00020831823f;  // about 1/4800: 100 ms at 48000 Hz

}  // namespace

Limiter::Limiter()
    : delay_(kDelaySamples, 0.0f),
      smooth_(kLookaheadSamples, 1.0f),
      smooth_sum_(static_cast<double>(kLookaheadSamples)),
      release_(kReleasePerSample) {}

float Limiter::process(float x) noexcept {
  if (!std::isfinite(x)) x = 0.0f;
  const float magnitude = std::fabs(x);
  const float required = magnitude > kCeiling ? kCeiling / magnitude : 1.0f;

  // Sliding minimum of the required gain over the last 240 samples.
  while (minima_size_ > 0) {
    const std::size_t back = (minima_front_ + minima_size_ - 1) % kMinimaSlots;
    if (minima_[back].gain < required) break;
    --minima_size_;
  }
  minima_[(minima_front_ + minima_size_) % kMinimaSlots] = {count_, required};
  ++minima_size_;
  while (minima_size_ > 0 && minima_[minima_front_].sample + kLookaheadSamples <= count_) {
    minima_front_ = (minima_front_ + 1) % kMinimaSlots;
    --minima_size_;
  }
  const float minimum = minima_size_ > 0 ? minima_[minima_front_].gain : 1.0f;

  if (minimum < gain_) {
    gain_ = minimum;
  } else {
    gain_ += (minimum - gain_) * release_;
  }

  smooth_sum_ += static_cast<double>(gain_) - static_cast<double>(smooth_.push_pop(gain_));
  const float applied =
      std::min(static_cast<float>(smooth_sum_ / static_cast<double>(kLookaheadSamples)), 1.0f);

  ++count_;
  const float delayed = delay_.push_pop(x);
  min_applied_ = std::min(min_applied_, applied);
  return std::clamp(delayed * applied, -1.0f, 1.0f);
}

float Limiter::take_min_applied() noexcept {
  const float value = min_applied_;
  min_applied_ = 1.0f;
  return value;
}

}  // namespace mk::audio::dsp::limiter

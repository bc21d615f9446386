// audio/dsp/limiter.hpp: the output limiter of the mix.
//
// Keeps the final mix below −1 dBFS (0.8912509) with a look-ahead of 240 samples (5 ms at
// 48000 Hz): the signal is delayed by 239 samples while the gain it will need is found by a
// sliding minimum over the last 240 samples and smoothed by a 240-sample moving average, so the
// gain is fully down when the loud sample leaves the delay. Instant attack, 100 ms release.
// Runs on the processing thread; one instance per recording.
#pragma once

#include <array>
#include <cstdint>

#include "audio/dsp/delay_line.hpp"

namespace mk::audio::dsp::limiter {

class Limiter {
 public:
  Limiter();

  // Returns one limited sample, 239 samples late, clamped to [−1, 1]. A non-finite sample counts
  // as 0. No allocation, lock, log or throw.
  float process(float x) noexcept;

  // The smallest gain applied since the last `take_min_applied` (1.0 when none below 1).
  float min_applied() const noexcept { return min_applied_; }
  // Returns `min_applied` and starts a new window at 1.0.
  float take_min_applied() noexcept;

 private:
  struct Minimum {
    std::uint64_t sample = 0;
    float gain = 1.0f;
  };
  // Monotonic queue of required gains, increasing from front to back; never holds more than 241.
  static constexpr std::size_t kMinimaSlots = 256;

  DelayLine<float> delay_;
  std::array<Minimum, kMinimaSlots> minima_{};
  std::size_t minima_front_ = 0;  // index of the front entry
  std::size_t minima_size_ = 0;
  DelayLine<float> smooth_;
  double smooth_sum_;
  std::uint64_t count_ = 0;
  float gain_ = 1.0f;
  float release_;
  float min_applied_ = 1.0f;
};

}  // namespace mk::audio::dsp::limiter

// audio/dsp/delay_line.hpp: a fixed-length delay line for the level stages.
//
// Holds exactly `length` values; every push takes out the oldest one, so the line never grows and
// never allocates after construction. A line of length 0 hands each value straight back.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace mk::audio::dsp {

template <typename T>
class DelayLine {
 public:
  DelayLine() = default;
  DelayLine(std::size_t length, T fill) : values_(length, fill) {}

  // Appends `value` and returns the value that entered `length` pushes earlier.
  T push_pop(T value) noexcept {
    if (values_.empty()) return value;
    T oldest = values_[head_];
    values_[head_] = value;
    head_ = head_ + 1 == values_.size() ? 0 : head_ + 1;
    return oldest;
  }

  // Appends `count` copies of `fill` behind the newest value: the line gets longer by `count`.
  void grow(std::size_t count, T fill) {
    std::vector<T> ordered;
    ordered.reserve(values_.size() + count);
    ordered.insert(ordered.end(), values_.begin() + static_cast<std::ptrdiff_t>(head_),
                   values_.end());
    ordered.insert(ordered.end(), values_.begin(),
                   values_.begin() + static_cast<std::ptrdiff_t>(head_));
    ordered.insert(ordered.end(), count, fill);
    values_ = std::move(ordered);
    head_ = 0;
  }

  // The value that the next push will take out.
  const T& oldest() const noexcept { return values_[head_]; }

  std::size_t length() const noexcept { return values_.size(); }

 private:
  std::vector<T> values_;
  std::size_t head_ = 0;  // index of the oldest value
};

}  // namespace mk::audio::dsp

// audio/dsp/highpass.hpp: the microphone's high-pass filter (rumble, handling noise, mains hum).
//
// A sixth-order elliptic high-pass for 48000 Hz, three second-order sections in cascade, computed
// in double precision: passband from 90 Hz (0.5 dB ripple), 80 dB down at 0 Hz and at least
// 77.8 dB down below 48 Hz. Runs on the processing thread; one instance per recording.
#pragma once

#include <array>
#include <span>

namespace mk::audio::dsp::highpass {

class HighPass {
 public:
  // Filters `block` in place. A non-finite result (non-finite input or runaway state) clears the
  // filter and writes 0 for that sample. No allocation, lock, log or throw.
  void process(std::span<float> block) noexcept;

 private:
  struct Section {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  };
  std::array<Section, 3> sections_{};
};

}  // namespace mk::audio::dsp::highpass

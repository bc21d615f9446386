// audio/dsp/speech_detector.hpp: the interface of a per-frame speech detector.
//
// The microphone gain control asks it once per 10 ms frame (480 samples at 48000 Hz) how likely
// the frame holds speech. Header only, so that an implementation over an outside library does not
// have to link the gain control.
#pragma once

#include <span>

namespace mk::audio::dsp::agc {

// Samples per frame the detector is asked about (10 ms at 48000 Hz).
inline constexpr std::size_t kDetectorFrameSamples = 480;

// SpeechDetector: one probability per frame. Runs on the processing thread only.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;

  // `frame` holds at least `kDetectorFrameSamples` samples in [-1, 1] (only the first 480 are
  // read). Returns a speech probability in [0, 1]; a non-finite value means the detector failed,
  // and the caller stops asking it.
  virtual float probability(std::span<const float> frame) = 0;
};

}  // namespace mk::audio::dsp::agc

// audio/dsp/speech_gate.hpp: turns a speech detector's per-frame probability into a verdict with a
// hold, for the microphone gain control.
//
// Five consecutive frames of probability 0.9 or more switch to speech, which then holds for at
// least 20 more frames. A detector that returns a non-finite probability is dropped after one
// warning and never asked again; the gate then answers "undecided".
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "audio/dsp/speech_detector.hpp"

namespace mk::audio::dsp::agc {

enum class Verdict : std::uint8_t { Undecided = 0, Speech, NoSpeech };

class SpeechGate {
 public:
  explicit SpeechGate(std::unique_ptr<SpeechDetector> detector);

  // The verdict of one frame (at least 480 samples). Logs once when the detector fails.
  Verdict frame(std::span<const float> samples);

  bool has_detector() const noexcept { return detector_ != nullptr; }
  std::uint32_t consecutive() const noexcept { return consecutive_; }

 private:
  std::unique_ptr<SpeechDetector> detector_;
  std::uint32_t consecutive_ = 0;
  std::uint32_t hangover_ = 0;
};

}  // namespace mk::audio::dsp::agc

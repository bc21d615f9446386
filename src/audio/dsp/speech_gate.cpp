/*
 * Turns the detector's probability for each frame into a verdict, using an onset count and a hold.
 * Once the detector returns a non-finite value it is released, and every later call answers
 * Undecided without asking it.
 */
#include "audio/dsp/speech_gate.hpp"

#include <cmath>
#include <string_view>

#include "core/logging.hpp"

namespace mk::audio::dsp::agc {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::dsp::agc";

constexpr float kSpeechProbability = 0.9f;
constexpr std::uint32_t kOnsetFrames = 4;      // more than this many sure frames switch to speech
constexpr std::uint32_t kHangoverFrames = 20;  // 200 ms hold after the last sure run

}  // namespace

SpeechGate::SpeechGate(std::unique_ptr<SpeechDetector> detector) : detector_(std::move(detector)) {}

Verdict SpeechGate::frame(std::span<const float> samples) {
  if (!detector_) return Verdict::Undecided;
  const float p = detector_->probability(samples);
  if (!std::isfinite(p)) {
    MK_LOG_WARN(kLog, "audio: speech detector failed, gain control goes on without it");
    detector_.reset();
    return Verdict::Undecided;
  }
  consecutive_ = p >= kSpeechProbability ? consecutive_ + 1 : 0;
  // Example: 0.95 on five frames in a row counts 1 to 5, so the fifth frame is the first Speech;
  // any lower frame after that still answers Speech for 20 frames.
  if (consecutive_ > kOnsetFrames) {
    hangover_ = kHangoverFrames;
    return Verdict::Speech;
  }
  if (hangover_ > 0) {
    --hangover_;
    return Verdict::Speech;
  }
  return Verdict::NoSpeech;
}

}  // namespace mk::audio::dsp::agc

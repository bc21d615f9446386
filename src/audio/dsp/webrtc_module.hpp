// audio/dsp/webrtc_module.hpp: our wrappers of the WebRTC audio processing module.
//
// `ApmEchoProcessor` is the module's third-generation echo canceller behind `EchoProcessor`;
// `WebRtcVadDetector` is its voice-activity detector behind `SpeechDetector`.
// The module's headers stay inside webrtc_module.cpp; link `mk_webrtc` to use these.
// The module's own log lines are routed into our log (warnings only) the first time either
// wrapper is built. Each object is single-threaded; separate objects may live on separate threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/dsp/echo_processor.hpp"
#include "audio/dsp/speech_detector.hpp"

namespace mk::audio::dsp {

namespace aec {

// One instance of the module with only its echo canceller on: 48000 Hz, one channel each way;
// noise suppression, both gain controllers, the high-pass filter and the rest off.
class ApmEchoProcessor final : public EchoProcessor {
 public:
  // Builds the module with the published echo canceller tuning, except that the suppressor's
  // masking thresholds (normal and near-end tuning, low and high band, all three values each) are
  // multiplied by `relax`. Null when the module cannot be built.
  static std::unique_ptr<ApmEchoProcessor> with_suppressor_relax(float relax);

  ~ApmEchoProcessor() override;
  ApmEchoProcessor(const ApmEchoProcessor&) = delete;
  ApmEchoProcessor& operator=(const ApmEchoProcessor&) = delete;

  // Render path on `render`, then capture path on `capture` in place. Errors: "render: {code}",
  // "capture: {code}" with the module's error code. No allocation.
  std::optional<std::string> process(std::span<const float> render,
                                     std::span<float> capture) override;
  std::optional<std::int32_t> delay_ms() override;
  std::optional<float> erle_db() override;

 private:
  struct Impl;
  explicit ApmEchoProcessor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The factory the mixing chain gives the echo stage: `ApmEchoProcessor::with_suppressor_relax`
// with the given relax value.
EchoProcessorFactory apm_factory(float relax);

}  // namespace aec

namespace agc {

// The module's voice-activity detector for 48000 Hz: its pitch-based detector combined with its
// Gaussian-mixture detector, as the module's first gain controller uses them. `probability`
// hands it the first 480 samples in 16-bit range (clamped) and returns the latest voice
// probability in [0, 1], which trails the audio by up to 30 ms. No allocation per call once
// running.
//
// Why not the recurrent-network detector of the second gain controller: in Debian's build of the
// module it is compiled out (the network's weights are not shipped) and answers 1 for every
// frame that is not digital silence, noise included. Revisit when the packaged module ships it.
class WebRtcVadDetector final : public SpeechDetector {
 public:
  WebRtcVadDetector();
  ~WebRtcVadDetector() override;
  WebRtcVadDetector(const WebRtcVadDetector&) = delete;
  WebRtcVadDetector& operator=(const WebRtcVadDetector&) = delete;

  // `frame` must hold at least 480 samples; a shorter one gives NaN (a failed detector).
  float probability(std::span<const float> frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The speech detector the mixing chain should use.
std::unique_ptr<SpeechDetector> make_speech_detector();

// The old name; it never was the recurrent network in this build. Use make_speech_detector().
using RnnDetector [[deprecated("use make_speech_detector() / WebRtcVadDetector")]] =
    WebRtcVadDetector;

}  // namespace agc

}  // namespace mk::audio::dsp

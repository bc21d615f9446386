// audio/dsp/webrtc_module.hpp: our wrappers of the WebRTC audio processing module.
//
// `ApmEchoProcessor` is the module's third-generation echo canceller behind `EchoProcessor`;
// `RnnDetector` is its recurrent-network voice-activity detector behind `SpeechDetector`.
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

// The module's recurrent-network voice-activity detector for 48000 Hz, using the best vector
// instruction set the processor offers. `probability` scales the first 480 samples by 32768 (the
// detector works in 16-bit range) and returns its speech probability. No allocation per call.
class RnnDetector final : public SpeechDetector {
 public:
  RnnDetector();
  ~RnnDetector() override;
  RnnDetector(const RnnDetector&) = delete;
  RnnDetector& operator=(const RnnDetector&) = delete;

  // `frame` must hold at least 480 samples; a shorter one gives NaN (a failed detector).
  float probability(std::span<const float> frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agc

}  // namespace mk::audio::dsp

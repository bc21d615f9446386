// audio/dsp/echo_processor.hpp: the interface of an echo canceller as the echo stage uses it.
//
// The echo stage (echo_stage.hpp) talks to its canceller only through `EchoProcessor`, so tests
// can hand it processors that fail, explode or are slow. The real one is `ApmEchoProcessor`
// (webrtc_module.hpp). Single-threaded: one processor lives on the processing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mk::audio::dsp::aec {

// Samples per frame handed to a processor: 10 ms at 48000 Hz.
inline constexpr std::size_t kFrameSamples = 480;

class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;

  // Processes one frame: `render` is the far end (what the computer plays), `capture` the near end
  // (the microphone), both `kFrameSamples` long. Replaces `capture` by the echo-cancelled frame.
  // Returns an empty optional on success, else the failure text. May throw; the stage catches it.
  virtual std::optional<std::string> process(std::span<const float> render,
                                             std::span<float> capture) = 0;

  // The processor's current estimate of the delay between its render and capture inputs, in ms.
  virtual std::optional<std::int32_t> delay_ms() = 0;

  // The processor's current echo return loss enhancement in dB.
  virtual std::optional<float> erle_db() = 0;
};

// Builds a new processor on each call (the stage calls it again to rebuild after a failure).
// A null result or a thrown exception counts as a failure to build.
using EchoProcessorFactory = std::function<std::unique_ptr<EchoProcessor>()>;

}  // namespace mk::audio::dsp::aec

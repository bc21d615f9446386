/*
 * Wraps the WebRTC audio processing module twice: as a 48 kHz mono echo canceller fed one 10 ms
 * frame of far-end and near-end audio per call, and as a voice-activity detector fed float frames
 * converted to 16-bit. Both wrappers route the module's own logging into the application log, once
 * per process, before building anything. The echo processor keeps the module handle, its stream
 * format and two fixed frame buffers in a private Impl, so processing allocates nothing; its
 * statistics are read back from the module on request. Factory functions hand each wrapper to the
 * mixing chain behind its interface.
 */
#include "audio/dsp/webrtc_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "modules/audio_processing/vad/voice_activity_detector.h"
#include "rtc_base/logging.h"

#include "core/logging.hpp"

namespace mk::audio::dsp {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::webrtc";

constexpr int kSampleRateHz = 48000;
// 480 samples at 48000 Hz is one 10 ms frame, the only block size both wrappers accept.
constexpr int kFrameSamples = 480;
// The detector works on 16-bit samples.
constexpr float kInt16Scale = 32768.0f;
// Clamping bounds: a full-scale 1.0 × 32768 would overflow int16, so it is pinned to 32767.
constexpr float kInt16Min = -32768.0f;
constexpr float kInt16Max = 32767.0f;

// The module writes configuration dumps and "Delay changed to ..." lines to stderr by default.
// Keep its warnings and errors in our log and drop the rest.
class ModuleLogSink final : public rtc::LogSink {
 public:
  // Both overloads end in forward, so the severity is dropped; only messages at or above the
  // minimum given when the sink was registered arrive here.
  void OnLogMessage(const std::string& message) override { forward(message); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity) override { forward(message); }

 private:
  // Trailing CR/LF are stripped so each module line becomes one log record; every message is
  // logged at warning level whatever its severity.
  static void forward(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.remove_suffix(1);
    MK_LOG_WARN(kLog, "audio module: {}", message);
  }
};

void route_module_logging() {
  // call_once sets this up a single time per process, even when both wrappers are built at once on
  // different threads.
  static std::once_flag once;
  std::call_once(once, [] {
    // The module's debug and stderr output are switched off before the sink is added, so its lines
    // reach only our log.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    static ModuleLogSink sink;  // lives until exit: the module keeps a pointer to it
    rtc::LogMessage::AddLogToStream(&sink, rtc::LS_WARNING);
  });
}

// Multiplies the three listed masking thresholds by relax; relax 1 keeps the published tuning,
// relax 2 doubles each value.
void scale_masking(webrtc::EchoCanceller3Config::Suppressor::MaskingThresholds& m, float relax) {
  m.enr_transparent *= relax;
  m.enr_suppress *= relax;
  m.emr_transparent *= relax;
}

}  // namespace

namespace aec {

// The module handle plus one mono 48 kHz stream format used for both directions, in and out, and
// fixed frame buffers so that process never allocates.
struct ApmEchoProcessor::Impl {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{kSampleRateHz, 1};
  std::array<float, kFrameSamples> capture_in{};
  std::array<float, kFrameSamples> render_out{};  // the module wants somewhere to write; unused
};

std::unique_ptr<ApmEchoProcessor> ApmEchoProcessor::with_suppressor_relax(float relax) {
  // Routing comes first so anything the module logs while it is being built already goes to our
  // log.
  route_module_logging();

  webrtc::EchoCanceller3Config ec_config;
  auto& sup = ec_config.suppressor;
  scale_masking(sup.normal_tuning.mask_lf, relax);
  scale_masking(sup.normal_tuning.mask_hf, relax);
  scale_masking(sup.nearend_tuning.mask_lf, relax);
  scale_masking(sup.nearend_tuning.mask_hf, relax);

  auto impl = std::make_unique<Impl>();
  impl->apm = webrtc::AudioProcessingBuilder()
                  .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(ec_config))
                  .Create();
  // A null Create result or a failing Initialize both give a null processor rather than an error
  // text.
  if (!impl->apm) return nullptr;

  // ApplyConfig runs before Initialize so the module sets itself up with only the echo canceller
  // on, at 48 kHz mono.
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = kSampleRateHz;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.high_pass_filter.enabled = false;  // the chain has its own in front of the stage
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  // Left on, the module runs its own high-pass filter over the whole capture band in front of the
  // canceller, although ours already ran: work for nothing, and processing beyond the canceller.
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  impl->apm->ApplyConfig(config);
  if (impl->apm->Initialize() != webrtc::AudioProcessing::kNoError) return nullptr;

  return std::unique_ptr<ApmEchoProcessor>(new ApmEchoProcessor(std::move(impl)));
}

ApmEchoProcessor::ApmEchoProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApmEchoProcessor::~ApmEchoProcessor() = default;

std::optional<std::string> ApmEchoProcessor::process(std::span<const float> render,
                                                     std::span<float> capture) {
  // Both spans must be exactly one 10 ms frame; a mismatch such as 960/480 is reported and capture
  // is left untouched.
  if (render.size() != kFrameSamples || capture.size() != kFrameSamples)
    return fmt::format("frame of {}/{} samples, expected {}", render.size(), capture.size(),
                       kFrameSamples);
  Impl& s = *impl_;

  const float* render_src[1] = {render.data()};
  float* render_dst[1] = {s.render_out.data()};
  // The far-end frame goes in before the near-end one so the canceller has this frame's reference
  // when it processes capture; a render error returns before capture is touched.
  int err = s.apm->ProcessReverseStream(render_src, s.stream, s.stream, render_dst);
  if (err != webrtc::AudioProcessing::kNoError) return fmt::format("render: {}", err);

  // Capture is copied into capture_in so the module reads from one buffer and writes its result to
  // another, the caller's span.
  std::copy(capture.begin(), capture.end(), s.capture_in.begin());
  const float* capture_src[1] = {s.capture_in.data()};
  float* capture_dst[1] = {capture.data()};
  err = s.apm->ProcessStream(capture_src, s.stream, s.stream, capture_dst);
  if (err != webrtc::AudioProcessing::kNoError) return fmt::format("capture: {}", err);
  return std::nullopt;
}

// Each call asks the module for fresh statistics; the value stays empty until the module reports
// it.
std::optional<std::int32_t> ApmEchoProcessor::delay_ms() {
  const auto stats = impl_->apm->GetStatistics();
  if (!stats.delay_ms) return std::nullopt;
  return *stats.delay_ms;
}

std::optional<float> ApmEchoProcessor::erle_db() {
  const auto stats = impl_->apm->GetStatistics();
  if (!stats.echo_return_loss_enhancement) return std::nullopt;
  return static_cast<float>(*stats.echo_return_loss_enhancement);
}

EchoProcessorFactory apm_factory(float relax) {
  // relax is captured by value; every call builds a new, independent module and may yield null.
  return [relax]() -> std::unique_ptr<EchoProcessor> {
    return ApmEchoProcessor::with_suppressor_relax(relax);
  };
}

}  // namespace aec

namespace agc {

struct WebRtcVadDetector::Impl {
  webrtc::VoiceActivityDetector vad;
  std::array<std::int16_t, kFrameSamples> scratch{};
};

// The comma expression runs the log routing before Impl, and with it the detector, is constructed.
WebRtcVadDetector::WebRtcVadDetector()
    : impl_((route_module_logging(), std::make_unique<Impl>())) {}
WebRtcVadDetector::~WebRtcVadDetector() = default;

float WebRtcVadDetector::probability(std::span<const float> frame) {
  // Samples after the first 480 are ignored; a shorter frame gives NaN, which callers treat as a
  // failed detector.
  if (frame.size() < kFrameSamples) return std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < kFrameSamples; ++i) {
    // Example: 0.5 becomes 16384, and 1.0 gives 32768, which is clamped to 32767; a NaN passes
    // clamp unchanged and the isfinite test turns it into 0.
    const float x = std::clamp(frame[i] * kInt16Scale, kInt16Min, kInt16Max);
    impl_->scratch[i] = static_cast<std::int16_t>(std::lrint(std::isfinite(x) ? x : 0.0f));
  }
  // The detector consumes the 16-bit copy; the probability read back is its latest estimate, not
  // necessarily for this exact chunk.
  impl_->vad.ProcessChunk(impl_->scratch.data(), kFrameSamples, kSampleRateHz);
  return impl_->vad.last_voice_probability();
}

std::unique_ptr<SpeechDetector> make_speech_detector() {
  return std::make_unique<WebRtcVadDetector>();
}

}  // namespace agc

}  // namespace mk::audio::dsp

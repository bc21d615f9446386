/*
 * Runs the settings-page level preview. `PreviewSession::start` connects a microphone capture
 * thread and an optional system monitor capture to sample channels, then spawns a level thread
 * running `preview_loop`, which drains the channels and emits their RMS levels. The session shares
 * one stop flag with the microphone and level threads. `stop` sets it, stops the system capture,
 * then joins both threads within time limits, and the destructor calls `stop`. A device that fails
 * is only logged.
 */
#include "audio/preview.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/mic_capture.hpp"
#include "core/logging.hpp"
#include "rt/channel.hpp"

namespace mk::audio {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::preview";

constexpr std::chrono::milliseconds kEmitInterval{50};
constexpr std::chrono::milliseconds kPassSleep{20};
// The level thread ends within one pass; this only keeps a wedged emitter from hanging stop.
constexpr std::chrono::milliseconds kLevelJoinLimit{3000};

// An f32 as the JSON number of its shortest decimal form (null when not finite).
nlohmann::ordered_json f32_json(float v) {
  // A non-finite level becomes JSON null.
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  // to_chars without a precision writes the shortest digits that read back as the same float, so
  // 0.1f gives "0.1" and strtod yields the double nearest 0.1, not the 0.100000001490116 a
  // widening cast gives; if formatting fails, the widened value is used.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return static_cast<double>(v);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

void drain(AudioSampleReceiver& rx, std::vector<float>& into) {
  // Takes only what is waiting now and stops at the first try_recv that yields nothing, so a pass
  // never blocks here.
  while (auto chunk = rx.try_recv()) {
    into.insert(into.end(), chunk->samples.begin(), chunk->samples.end());
  }
}

}  // namespace

nlohmann::ordered_json audio_level_payload(float mic, float system) {
  return nlohmann::ordered_json{{"mic", f32_json(mic)}, {"system", f32_json(system)}};
}

void preview_loop(EmitFn emit, AudioSampleReceiver mic, std::optional<AudioSampleReceiver> system,
                  std::shared_ptr<std::atomic<bool>> stop, bool include_mic) {
  std::vector<float> mic_samples;
  std::vector<float> system_samples;
  auto last_emit = std::chrono::steady_clock::now();
  // Relaxed order suffices: the flag guards no other data, and the loop only has to see it within
  // a pass or so.
  while (!stop->load(std::memory_order_relaxed)) {
    drain(mic, mic_samples);
    if (system) drain(*system, system_samples);
    const auto now = std::chrono::steady_clock::now();
    // Samples pile up across passes until 50 ms have gone by; with 20 ms sleeps, passes at 0, 20,
    // 40 and 60 ms emit at 60, so emissions come about every third pass.
    if (now - last_emit >= kEmitInterval) {
      // With `include_mic` false the microphone channel is still drained and cleared each time,
      // but its level is sent as 0.
      const float mic_level = include_mic ? rms(mic_samples) : 0.0f;
      const float system_level = rms(system_samples);
      emit_event(emit, kAudioLevelEvent, audio_level_payload(mic_level, system_level));
      mic_samples.clear();
      system_samples.clear();
      last_emit = now;
    }
    std::this_thread::sleep_for(kPassSleep);
  }
}

Result<std::unique_ptr<PreviewSession>> PreviewSession::start(bool include_mic,
                                                              const std::string& mic_device_id,
                                                              const std::string& system_device_id,
                                                              EmitFn emit) {
  // The constructor is private, so the session is made with new here.
  std::unique_ptr<PreviewSession> session(new PreviewSession());
  // The microphone channel always exists, so the level loop always has a microphone receiver, even
  // when no microphone is captured.
  auto [mic_tx, mic_rx] = make_sample_channel();

  if (include_mic) {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint32_t>>();
    session->mic_thread_ = start_mic_capture(MicCaptureParams{
        .sender = std::move(mic_tx),
        .reply = std::move(reply_tx),
        .device_id = mic_device_id,
        .stop = session->stop_flag_,
        .rate = std::make_shared<std::atomic<std::uint32_t>>(0),
        .pending_switch = std::make_shared<SharedText>(),
        .blocked = std::make_shared<SharedText>(),
        .current_device = nullptr,
        .emit = {},  // a preview tells the page nothing about a blocked microphone
    });
    // A timeout, an error or a rate of 0 is only logged; the session goes on either way.
    auto reply = reply_rx.recv_for(kMicStartReplyTimeout);
    if (!reply.value) {
      MK_LOG_WARN(kLog, "Preview mic capture did not start in time");
    } else if (!reply.value->ok()) {
      MK_LOG_WARN(kLog, "Preview mic capture failed: {}", reply.value->error().message());
    } else if (reply.value->value() == 0) {
      MK_LOG_WARN(kLog, "Preview mic capture: no usable microphone");
    } else {
      MK_LOG_INFO(kLog, "Preview mic capture started @ {}Hz", reply.value->value());
    }
  } else {
    AudioSampleSender unused = std::move(mic_tx);  // dropped: the microphone channel closes
  }

  auto [system_tx, system_rx] = make_sample_channel();
  std::optional<AudioSampleReceiver> system_receiver;
  // For "" or "none" no system receiver is made and the level loop drains only the microphone.
  if (!system_device_id.empty() && system_device_id != "none") {
    auto capture = std::make_unique<PulseMonitorCapture>();
    if (auto st = capture->start(system_device_id, system_tx); st.ok()) {
      MK_LOG_INFO(kLog, "Preview system audio capture started");
      session->system_capture_ = std::move(capture);
    } else {
      MK_LOG_WARN(kLog, "Preview system audio capture failed: {}", st.error().text());
    }
    system_receiver = std::move(system_rx);
  }

  // The move-only receivers travel in one shared struct, so the lambda captures just a shared
  // pointer; the thread moves them out when it starts.
  struct LevelInputs {
    AudioSampleReceiver mic;
    std::optional<AudioSampleReceiver> system;
  };
  auto inputs = std::make_shared<LevelInputs>(
      LevelInputs{.mic = std::move(mic_rx), .system = std::move(system_receiver)});
  session->level_thread_ = CaptureThread::spawn("mk-level", [inputs, emit = std::move(emit),
                                                             stop = session->stop_flag_,
                                                             include_mic]() mutable {
    auto own = std::move(inputs);
    preview_loop(std::move(emit), std::move(own->mic), std::move(own->system), stop, include_mic);
  });
  return session;  // start's own system sender goes here
}

Status PreviewSession::stop() {
  // `stopped_` lets `stop` run once; the destructor's call after an explicit stop returns at once.
  if (stopped_) return ok_status();
  stopped_ = true;
  // The flag is set before any join, so the microphone and level threads can see it and end.
  stop_flag_->store(true);
  if (system_capture_) (void)system_capture_->stop();
  if (mic_thread_ && !join_with_grace(*mic_thread_)) {
    MK_LOG_WARN(kLog, "Mic capture thread stuck in the driver, left behind");
  }
  // The handle is dropped even when the thread was left behind.
  mic_thread_.reset();
  if (!level_thread_.join_for(kLevelJoinLimit)) {
    MK_LOG_WARN(kLog, "Preview level thread did not end in time, left behind");
  }
  system_capture_.reset();
  MK_LOG_INFO(kLog, "Preview session stopped");
  return ok_status();
}

PreviewSession::~PreviewSession() { (void)stop(); }

}  // namespace mk::audio

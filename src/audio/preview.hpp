// audio/preview.hpp: the level preview of the device settings.
//
// Captures the chosen microphone and system output exactly as a recording would, and instead of
// recording, a level thread ("mk-level") emits "audio-level" {mic, system} (linear RMS of all the
// samples received since the previous emission) about every 60 ms. Nothing is written. A device
// that fails is logged and its level stays 0; start never fails for a device's sake.
//
//   auto preview = audio::PreviewSession::start(true, "default", "@DEFAULT_MONITOR@", emit);
//   ...
//   preview->stop();   // bounded: 3 s for a stuck microphone, one pass for the level thread
//
// Start and stop block the calling task (start up to 5 s while the microphone opens, plus the
// system capture's open); call them from the pool, never the main thread. Not for concurrent use:
// the caller keeps the session in the preview slot under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "audio/system_capture.hpp"
#include "core/error.hpp"

namespace mk::audio {

// The preview's event and its payload {mic, system} (two f32).
inline constexpr std::string_view kAudioLevelEvent = "audio-level";
nlohmann::ordered_json audio_level_payload(float mic, float system);

// The most start waits for the microphone's reply.
inline constexpr std::chrono::milliseconds kMicStartReplyTimeout{5000};

class PreviewSession {
 public:
  // Starts the microphone (when `include_mic`; "" or "default" is the server's default source),
  // the system capture (unless `system_device_id` is "" or "none") and the level thread.
  // Always gives a session (see the file comment).
  static Result<std::unique_ptr<PreviewSession>> start(bool include_mic,
                                                       const std::string& mic_device_id,
                                                       const std::string& system_device_id,
                                                       EmitFn emit);

  // Ends every thread of the preview; always succeeds. A microphone stuck in the driver is left
  // behind after 3 s. A session that was not stopped stops itself when destroyed.
  Status stop();

  ~PreviewSession();
  PreviewSession(const PreviewSession&) = delete;
  PreviewSession& operator=(const PreviewSession&) = delete;

 private:
  PreviewSession() = default;

  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<CaptureThread> mic_thread_;
  CaptureThread level_thread_;
  std::unique_ptr<SystemAudioCapture> system_capture_;
  bool stopped_ = false;
};

// The level thread's body: every pass (20 ms apart) drains both receivers without waiting; once
// at least 50 ms passed since the last emission, emits "audio-level" with the RMS of everything
// drained since (0 for an empty side, and for the microphone when `include_mic` is false) and
// starts over. Ends when `stop` is set. `system` may be absent (no system receiver).
void preview_loop(EmitFn emit, AudioSampleReceiver mic, std::optional<AudioSampleReceiver> system,
                  std::shared_ptr<std::atomic<bool>> stop, bool include_mic);

}  // namespace mk::audio

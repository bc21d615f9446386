// audio/session.hpp: one running recording.
//
// `RecordingSession::start` creates the recording's draft folder, starts the microphone capture
// thread, the system-audio capture and the processing thread, and hands back the session that the
// recording commands keep in the recording slot of `AppState` until they stop or cancel it. The
// session owns those threads and the capture, and the shared flags and cells through which the
// commands steer them (pause, mute, stop) and read their state (elapsed time, file size, blocked
// microphone, current devices). It runs no thread of its own.
//
//   MK_TRY(auto session, RecordingSession::start(opts, drafts_dir, host, limits.handles(), free));
//   session->pause();  session->resume();  session->set_mic_muted(true);
//   MK_TRY(std::string mp3, std::move(*session).stop());   // or std::move(*session).cancel()
//
// The operations are called by one command task at a time (the caller holds the recording slot's
// lock or has taken the session out of it); the getters may be read by others meanwhile. `start`
// waits at most 5 s for the microphone and 5 s for the processing thread; `stop` and `cancel` wait
// at most 3 s for the microphone thread and for the system capture's reader, and for the
// processing thread until it has finished the file (it ends within a pass of the stop flag).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "audio/events.hpp"
#include "audio/limits.hpp"
#include "audio/mic_capture.hpp"
#include "audio/options.hpp"
#include "audio/recorder.hpp"
#include "audio/system_capture.hpp"
#include "core/error.hpp"
#include "rt/clock.hpp"
#include "storage/draft_folder.hpp"

namespace mk::audio {

// How a session starts its parts; every empty member means the real one. Tests replace them.
struct SessionBackends {
  std::function<std::unique_ptr<SystemAudioCapture>()> make_system_capture;  // PulseMonitorCapture
  std::function<CaptureThread(MicCaptureParams)> start_mic;                  // start_mic_capture
  std::function<Result<encoder::Mp3Encoder>(const std::filesystem::path&)> make_encoder;
  const rt::Clock* clock = &rt::system_clock();     // ids, unix times, the processing loop's passes
  recorder::SuspendProbe suspended;                 // suspended_since_boot
  std::chrono::milliseconds start_wait{5000};       // for the microphone's start reply
  std::chrono::milliseconds processing_wait{5000};  // for the processing thread's
};

// A new recording id: a UUID of version 7 from `clock`'s wall time, hyphenated lower-case text.
std::string new_recording_id(const rt::Clock& clock = rt::system_clock());

class RecordingSession {
 public:
  // Starts a recording of `options` in a new folder inside `recordings_dir` (the signed-in user's
  // folder for new recordings). `plan` goes to the processing thread unchanged; `free_disk_bytes`
  // is refreshed by the caller. Errors: Internal "Failed to create draft dir: {}"; the microphone
  // thread's Audio error; Api "recording.output_failed" {details} when the processing thread did
  // not start. A failed start leaves no folder behind.
  static Result<std::unique_ptr<RecordingSession>> start(
      RecordingOptions options, const std::filesystem::path& recordings_dir,
      std::shared_ptr<RecorderHost> host, PlanLimitHandles plan,
      std::shared_ptr<std::atomic<std::uint64_t>> free_disk_bytes, SessionBackends backends = {});

  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  // Dropping a session that was neither stopped nor cancelled sets no flag and waits for nothing.
  ~RecordingSession();

  // Ends the recording: stop flag, system capture, microphone thread (3 s at most), then the
  // processing thread. The path of `recording.mp3`, or Audio with the processing thread's error
  // text, or Internal "Processing thread panicked". The draft folder stays.
  Result<std::string> stop() &&;
  // Ends the recording like `stop` and deletes the draft folder. Always succeeds.
  void cancel() &&;

  void pause();
  void resume();
  void set_mic_muted(bool muted);

  // Posts a microphone id for the capture thread, which moves to it between reads once the new
  // device opens; `current_mic_id` changes only then (a switch that fails changes nothing).
  void request_mic_switch(std::string mic_device_id);
  // Moves system capture to `device_id`, falling back to the previous device. Errors: Internal
  // "Recording has no system audio channel"; Api "recording.system_switch_failed" {device,
  // previous} (back on the previous device); Api "recording.system_switch_lost" {device} (no
  // system capture any more). The recording goes on in every case. Blocks up to a few seconds.
  Status switch_system_device(std::string_view device_id);

  // Readers for the commands and the system-audio watch.
  const std::string& id() const { return id_; }
  const std::filesystem::path& output_path() const { return output_path_; }
  // The recording's folder: where the markers lie and the draft's meta.json will.
  storage::drafts::DraftFolder draft_folder() const {
    return storage::drafts::DraftFolder(output_path_.parent_path());
  }
  const RecordingOptions& options() const { return options_; }
  std::optional<std::string> mic_blocked() const { return cells_->mic_blocked.get(); }
  std::string current_mic_id() const { return cells_->current_mic_id.get(); }
  std::string current_system_id() const { return current_system_id_.get(); }
  bool is_paused() const { return cells_->paused.load(); }
  bool is_mic_muted() const { return cells_->mic_muted.load(); }
  bool mic_lost() const { return cells_->mic_lost.load(); }
  bool system_lost() const { return cells_->system_lost.load(); }
  std::uint64_t elapsed_ms() const { return cells_->elapsed_ms.load(); }
  std::uint64_t file_size_bytes() const { return cells_->file_size_bytes.load(); }
  std::uint64_t last_system_audio_ms() const { return cells_->last_system_audio_ms.load(); }
  // The free-space reading of the recordings folder that the session was started with, as the
  // free-space poller keeps it; 0 = no reading.
  std::uint64_t free_disk_bytes() const { return cells_->free_disk_bytes->load(); }
  bool output_failed() const { return cells_->output_failed.load(); }
  bool processing_failed() const { return cells_->processing_failed.load(); }
  // True once the processing thread ended the recording by itself (a limit, a sleep, a stall).
  bool stop_requested() const { return cells_->stop.load(); }
  bool has_system_channel() const { return system_tx_.has_value(); }
  // Whether a system capture exists and its reader still runs.
  bool system_capture_alive() const { return system_capture_ && system_capture_->is_alive(); }
  bool system_pinned() const { return system_pinned_.load(); }
  void set_system_pinned(bool pinned) { system_pinned_.store(pinned); }

 private:
  RecordingSession() = default;
  // Starts a new system capture on `device_id` feeding the session's channel and keeps it;
  // false (logged) when it does not start.
  bool start_on(std::string_view device_id);
  // Stop flag, system capture and microphone thread, in this order; the stuck thread is logged.
  void end_captures();

  std::string id_;
  std::filesystem::path output_path_;
  RecordingOptions options_;
  std::optional<AudioSampleSender> system_tx_;
  // Shared with the processing thread and the microphone thread.
  std::shared_ptr<recorder::SessionCells> cells_ = std::make_shared<recorder::SessionCells>();
  LockedCell<std::string> current_system_id_;
  std::optional<CaptureThread> mic_thread_;
  std::optional<recorder::ProcessingThread> processing_thread_;
  std::unique_ptr<SystemAudioCapture> system_capture_;
  std::atomic<bool> system_pinned_{false};
  SessionBackends backends_;
};

}  // namespace mk::audio

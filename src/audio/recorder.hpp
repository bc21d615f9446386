// audio/recorder.hpp: the processing thread of a running recording.
//
// `processing_loop` receives the captured blocks of the microphone and the system audio, places
// them on a common 48000 Hz timeline with drift correction, runs the timeline through the mixing
// chain into `recording.mp3`, keeps the session's shared cells current, enforces the recording's
// limits, emits the recorder's events and, at the end, finishes the file and settles the cooldown,
// the tray and the limit prompt. It never creates the draft: when it ends a recording by itself it
// sets the stop flag and says why in "recording-stopped"; whoever stops the session saves it.
//
//   auto [reply_tx, reply_rx] = rt::oneshot<std::optional<std::string>>();
//   ProcessingInputs in{...};                          // the session's cells and channels
//   auto thread = start_processing_thread(std::move(in), processing_failed);
//   auto ready = reply_rx.recv_for(5s);                // nullopt inside: ready; else error text
//   ...
//   stop_flag->store(true);
//   auto result = thread.join();                       // nothing, or the loop's error text
//
// The timeline follows the monotonic clock, not the arrival of blocks: each pass pumps exactly
// the samples the recorded time calls for. A suspend of the computer (boot-time clock minus the
// monotonic clock grows) of 15 s or more ends the recording with "system_sleep"; a wall-clock step
// (NTP, a manual change) does not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture.hpp"
#include "audio/encoder.hpp"
#include "audio/events.hpp"
#include "audio/limits.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"

namespace mk::audio::recorder {

inline constexpr std::uint32_t kTimelineRateHz = 48000;
inline constexpr std::chrono::seconds kSleepStopThreshold{15};
inline constexpr std::chrono::milliseconds kLevelInterval{50};
inline constexpr std::chrono::milliseconds kProgressInterval{500};
inline constexpr std::chrono::seconds kReportInterval{10};
inline constexpr std::chrono::milliseconds kDeviceLostAfter{500};
inline constexpr std::chrono::milliseconds kRecordingPassSleep{5};
inline constexpr std::chrono::milliseconds kPausedPassSleep{10};

// How long the computer has been suspended since boot: CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
// Only a suspend makes it grow.
using SuspendProbe = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds suspended_since_boot();

// The start handshake: nothing (ready) or the error text of a failed start.
using StartReply = std::optional<std::string>;

using U64Cell = std::shared_ptr<std::atomic<std::uint64_t>>;
using U32Cell = std::shared_ptr<std::atomic<std::uint32_t>>;
using FlagCell = std::shared_ptr<std::atomic<bool>>;

// Everything the processing thread is given; the cells are the session's.
struct ProcessingInputs {
  std::shared_ptr<RecorderHost> host;
  std::optional<rt::OneShotSender<StartReply>> reply;  // the start handshake
  AudioSampleReceiver mic_rx;                          // empty and closed without a microphone
  std::optional<AudioSampleReceiver> sys_rx;  // only when the recording has a system channel
  std::string id;
  std::filesystem::path output_path;
  U64Cell mic_dropped;
  U64Cell sys_dropped;
  U32Cell mic_rate;
  FlagCell paused;
  FlagCell mic_muted;
  FlagCell stop_flag;
  FlagCell cancelled;
  U64Cell file_size_bytes;
  U64Cell elapsed_ms;
  FlagCell output_failed;
  PlanLimitHandles plan;
  U64Cell free_disk_bytes;
  U64Cell last_system_audio_ms;
  bool include_mic = false;

  // Time sources, replaceable in tests: passes, sleeps and unix times on `clock`; suspends from
  // `suspended`.
  const rt::Clock* clock = &rt::system_clock();
  SuspendProbe suspended = suspended_since_boot;
  // Makes the encoder of `output_path`; empty: `Mp3Encoder::create` at 48000 Hz stereo.
  std::function<Result<encoder::Mp3Encoder>(const std::filesystem::path&)> make_encoder;
};

// The body of the processing thread: nothing after a recording that ended (for any reason), or
// the error text of a failed start. Blocks until `stop_flag` is set or a limit ends the recording.
std::optional<std::string> processing_loop(ProcessingInputs in);

// The processing thread's handle: its result once it has ended.
class ProcessingThread {
 public:
  // What the thread ended with.
  struct Outcome {
    bool panicked = false;             // the thread itself ended by an exception
    std::optional<std::string> error;  // the loop's error text
  };

  ProcessingThread() = default;
  ProcessingThread(ProcessingThread&&) noexcept = default;
  ProcessingThread& operator=(ProcessingThread&& other) noexcept;
  ProcessingThread(const ProcessingThread&) = delete;
  ProcessingThread& operator=(const ProcessingThread&) = delete;
  // Lets a thread that was neither joined nor released run on by itself.
  ~ProcessingThread();

  bool valid() const { return thread_.joinable(); }
  // True once the body has returned.
  bool finished() const;
  // Waits for the thread without a limit (it ends within a pass once `stop_flag` is set).
  Outcome join();
  // Lets it run on by itself; the handle becomes empty.
  void release();

 private:
  friend ProcessingThread start_processing_thread(ProcessingInputs in, FlagCell processing_failed);
  struct Slot {
    mutable std::mutex mu;
    bool finished = false;  // guarded by mu
    std::optional<std::optional<std::string>>
        result;  // guarded by mu; unset: ended by an exception
  };
  std::thread thread_;
  std::shared_ptr<Slot> slot_;
};

// Starts the thread ("mk-processing") that runs `processing_loop` under a guard: an exception in
// the loop becomes the error text "Processing thread panicked"; any error is logged ("Processing
// thread failed: {}") and sets `processing_failed`.
ProcessingThread start_processing_thread(ProcessingInputs in, FlagCell processing_failed);

// The text that log lines and the start reply show for `e`: the bare text of Audio, Internal and
// PermissionDenied errors, the text form (`message()`) of every other kind.
std::string error_text(const AppError& e);

}  // namespace mk::audio::recorder

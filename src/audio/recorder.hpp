// audio/recorder.hpp: the processing thread of a running recording.
//
// `processing_loop` receives the captured blocks of the microphone and the system audio, places
// them on a common 48000 Hz timeline with drift correction, runs the timeline through the mixing
// chain into `recording.mp3`, keeps the session's shared cells current, enforces the recording's
// limits, emits the recorder's events and, at the end, finishes the file and settles the cooldown,
// the tray and the limit prompt. It never creates the draft: when it ends a recording by itself it
// sets the stop flag and says why in "recording-stopped"; whoever stops the session saves it.
//
//   auto cells = std::make_shared<SessionCells>();     // shared with the session and the mic
//   auto [reply_tx, reply_rx] = rt::oneshot<StartReply>();
//   ProcessingInputs in{...};                          // the cells, channels and options
//   auto failed = share(cells, &SessionCells::processing_failed);
//   auto thread = start_processing_thread(std::move(in), failed);
//   auto ready = reply_rx.recv_for(5s);                // ok: ready; else the start's error
//   ...
//   cells->stop.store(true);
//   auto outcome = thread.join();                      // ok, or the loop's error
//
// The timeline follows the monotonic clock, not the arrival of blocks: each pass pumps exactly
// the samples the recorded time calls for (due minus pumped). A suspend of the computer (boot-time
// clock minus the monotonic clock grows) of 15 s or more ends the recording with "system_sleep"; a
// wall-clock step (NTP, a manual change) does not.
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
#include "audio/dsp/echo_stage.hpp"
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
// A recording pass pumps about one 10 ms frame of the chain's stages: a wake-up of the thread costs
// more than pumping a few ms, and stop, pause and the limits are still seen within a frame.
inline constexpr std::chrono::milliseconds kRecordingPassSleep{10};
inline constexpr std::chrono::milliseconds kPausedPassSleep{10};

// How long the computer has been suspended since boot: CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
// Only a suspend makes it grow.
using SuspendProbe = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds suspended_since_boot();

// The start handshake: ok (ready) or the error of a failed start.
using StartReply = Status;

using U64Cell = std::shared_ptr<std::atomic<std::uint64_t>>;
using U32Cell = std::shared_ptr<std::atomic<std::uint32_t>>;
using FlagCell = std::shared_ptr<std::atomic<bool>>;

// The cells one recording's session, its processing thread and its microphone thread share.
// The commands steer through the first four and read the rest.
struct SessionCells {
  std::atomic<bool> paused{false};
  std::atomic<bool> mic_muted{false};
  std::atomic<bool> stop{false};  // set by a stop or cancel, or by the loop ending by itself
  std::atomic<bool> cancelled{false};
  // Kept by the processing thread.
  std::atomic<std::uint64_t> elapsed_ms{0};  // recorded (not paused) time
  std::atomic<std::uint64_t> file_size_bytes{0};
  std::atomic<bool> output_failed{false};              // the file may be incomplete
  std::atomic<bool> processing_failed{false};          // the processing thread failed or threw
  std::atomic<std::uint64_t> last_system_audio_ms{0};  // unix ms of the last system block
  std::atomic<bool> mic_lost{false};                   // as "recording-device-lost" last said
  std::atomic<bool> system_lost{false};
  // Kept by the microphone thread.
  std::atomic<std::uint32_t> mic_rate{0};  // 0 until the microphone opens
  SharedText pending_mic_switch;           // a posted device id, taken by the thread
  SharedText mic_blocked;                  // why the microphone is blocked
  LockedCell<std::string> current_mic_id;
  // Refreshed by the caller's free-space poller; 0: no reading.
  U64Cell free_disk_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A handle on one cell of `cells` that keeps the whole record alive, for the parts that take a
// cell of their own (the microphone thread, the limits).
template <class T>
std::shared_ptr<T> share(const std::shared_ptr<SessionCells>& cells, T SessionCells::*cell) {
  return std::shared_ptr<T>(cells, &((*cells).*cell));
}

// The mixing chain's switches, read once when a recording starts.
struct ProcessingOptions {
  bool echo_cancellation = false;  // needs both streams; MIREKODA_AEC or the user's switch
  bool speech_detector = false;    // with the microphone, unless MIREKODA_VAD is "0"
  bool lookahead = false;          // with the microphone, unless MIREKODA_LOOKAHEAD is "0"
  bool residual_ducking = false;   // unless MIREKODA_RESIDUAL is "0"; needs echo stage and gate
  dsp::aec::EchoStage::Options echo_stage;  // MIREKODA_AEC_ALIGN
};
// Reads the environment switches and `dsp::aec::user_setting`.
ProcessingOptions read_processing_options(bool include_mic, bool has_system);

// Everything the processing thread is given.
struct ProcessingInputs {
  std::shared_ptr<RecorderHost> host;
  std::shared_ptr<SessionCells> cells;                 // null: fresh ones
  std::optional<rt::OneShotSender<StartReply>> reply;  // the start handshake
  AudioSampleReceiver mic_rx;                          // empty and closed without a microphone
  std::optional<AudioSampleReceiver> sys_rx;  // only when the recording has a system channel
  std::string id;
  std::filesystem::path output_path;
  U64Cell mic_dropped;  // the channels' counters of blocks they had no room for
  U64Cell sys_dropped;
  PlanLimitHandles plan;
  bool include_mic = false;
  // Empty: `read_processing_options` when the loop starts.
  std::optional<ProcessingOptions> options;
  // When the first capture opened (on `clock`): the recorded time counts from there, so what the
  // captures heard while the processing started is pumped at its first pass. Empty: the loop's
  // start.
  std::optional<std::chrono::steady_clock::time_point> captures_opened_at;

  // Time sources, replaceable in tests: passes, sleeps and unix times on `clock`; suspends from
  // `suspended`.
  const rt::Clock* clock = &rt::system_clock();
  SuspendProbe suspended = suspended_since_boot;
  // Makes the encoder of `output_path`; empty: `Mp3Encoder::create` at 48000 Hz stereo.
  std::function<Result<encoder::Mp3Encoder>(const std::filesystem::path&)> make_encoder;
};

// The body of the processing thread: ok after a recording that ended (for any reason), or the
// error of a failed start. Blocks until the stop cell is set or a limit ends the recording.
Status processing_loop(ProcessingInputs in);

// The processing thread's handle: its result once it has ended.
class ProcessingThread {
 public:
  // What the thread ended with.
  struct Outcome {
    bool panicked = false;  // the thread itself ended by an exception
    Status status;          // the loop's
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
  // Waits for the thread without a limit (it ends within a pass once the stop cell is set).
  Outcome join();
  // Lets it run on by itself; the handle becomes empty.
  void release();

 private:
  friend ProcessingThread start_processing_thread(ProcessingInputs in, FlagCell processing_failed);
  struct Slot {
    mutable std::mutex mu;
    bool finished = false;         // guarded by mu
    std::optional<Status> result;  // guarded by mu; unset: ended by an exception
  };
  std::thread thread_;
  std::shared_ptr<Slot> slot_;
};

// Starts the thread ("mk-processing") that runs `processing_loop` under a guard: an exception in
// the loop becomes the Audio error "Processing thread panicked"; any error is logged ("Processing
// thread failed: {}") and sets `processing_failed`.
ProcessingThread start_processing_thread(ProcessingInputs in, FlagCell processing_failed);

// The text that log lines and the start reply show for `e`: the bare text of Audio, Internal and
// PermissionDenied errors, the text form (`message()`) of every other kind.
std::string error_text(const AppError& e);

}  // namespace mk::audio::recorder

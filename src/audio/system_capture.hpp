// audio/system_capture.hpp: capture of what the computer plays, from a sink's monitor source.
//
// `SystemAudioCapture` is the interface the recording session and the level preview use;
// `PulseMonitorCapture` is its implementation over PulseAudio. `start` opens a record stream
// (stereo f32, 48000 Hz) on the device and runs a reader thread that averages every 8192-byte
// read to 1024 mono samples and hands them, time-stamped, to the sender it was given.
//
//   audio::PulseMonitorCapture cap;
//   if (auto st = cap.start("default", tx); !st.ok()) MK_LOG_WARN(kLog, "{}", st.error().text());
//   ...
//   (void)cap.stop();                                   // at most ~3 s, even if the server stalls
//
// When a read fails because the server died or restarted, the reader logs "PulseAudio read error:
// {}" once, opens the same source again (after 100 ms, then at most every 500 ms) and feeds the
// same sender; it stays alive meanwhile and ends only when stopped or when the source cannot be
// opened for `reopen_give_up` (10 s unless told).
//
// A capture on "@DEFAULT_MONITOR@" stays on the sink that was the default when it opened; to
// follow a new default output the owner stops it and starts another (the system-audio watch).
// Failures are `AppError::audio` whose `text()` is the failure text. Call the methods from one
// thread at a time (the session's owner); `is_alive` from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.hpp"
#include "audio/platform/pulse_introspect.hpp"
#include "core/error.hpp"

namespace mk::audio {

// The device id that records whatever sink is the default when the stream opens.
inline constexpr std::string_view kDefaultMonitorId = "@DEFAULT_MONITOR@";

// AudioSource: one capturable system-audio source.
struct AudioSource {
  std::string id;    // PulseAudio source name to pass to `start`
  std::string name;  // display name
  std::uint32_t sample_rate = kCaptureRateHz;
  std::uint16_t channels = 2;
  bool is_default = false;  // the entry that follows the default output

  friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;

  // The capturable sources. Never fails for PulseAudio's sake: without an answer it offers the
  // default monitor alone. Blocks at most about 2 s. Call without any capture lock held.
  virtual Result<std::vector<AudioSource>> list_sources() = 0;
  // Opens the stream on `device_id` ("" or "default": the default output's monitor) and starts
  // the reader, which takes over `sender`. A reader left from an earlier start is let go without
  // waiting. Blocks until the stream is ready, at most a few seconds.
  virtual Status start(std::string_view device_id, AudioSampleSender sender) = 0;
  // Ends the reader and waits for it, at most ~3 s (a reader that does not end is left running
  // detached and the result is an error). Idempotent.
  virtual Status stop() = 0;
  // True while a reader thread runs, reopening included (false after stop, or once reopening
  // after a failed read gave up).
  virtual bool is_alive() const = 0;
};

class PulseMonitorCapture final : public SystemAudioCapture {
 public:
  // The most `start` waits for the server to accept the stream.
  static constexpr std::chrono::milliseconds kOpenTimeout{3000};
  // The most `stop` waits for the reader.
  static constexpr std::chrono::milliseconds kStopGrace{3000};

  // How long a reader whose stream failed keeps trying to open its source again.
  static constexpr std::chrono::milliseconds kReopenGiveUp{10000};

  explicit PulseMonitorCapture(std::chrono::milliseconds reopen_give_up = kReopenGiveUp)
      : reopen_give_up_(reopen_give_up) {}
  PulseMonitorCapture(const PulseMonitorCapture&) = delete;
  PulseMonitorCapture& operator=(const PulseMonitorCapture&) = delete;
  // Stops the reader as `stop` does.
  ~PulseMonitorCapture() override;

  // First "@DEFAULT_MONITOR@" ("Default Output (Monitor)"), then every monitor source in the
  // server's order, named "<sink description> (Monitor)". Without an answer from the server
  // within 2000 ms: only "@DEFAULT_MONITOR@" named "System Audio (Monitor)".
  Result<std::vector<AudioSource>> list_sources() override;
  // Errors: "Invalid PulseAudio sample spec", "Failed to connect to PulseAudio monitor: {}".
  Status start(std::string_view device_id, AudioSampleSender sender) override;
  Status stop() override;
  bool is_alive() const override;

 private:
  // Each start gets a fresh flag, so a reader let go by a later start still ends.
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  CaptureThread reader_;
  std::chrono::milliseconds reopen_give_up_;
};

// The source list `PulseMonitorCapture::list_sources` builds from a device snapshot.
std::vector<AudioSource> monitor_sources(
    const platform::pulse_introspect::PaDeviceSnapshot& snapshot);

}  // namespace mk::audio

/*
 * Runs one recording from start to stop or cancel. start creates the draft folder, opens the
 * microphone thread and the system capture, then launches the processing thread and waits for its
 * ready reply; if that fails, it unwinds the captures and removes the folder. The session and its
 * threads share one SessionCells record: pause, mute and mic switch only store into those cells,
 * and the threads pick the values up. stop and cancel both call end_captures before joining the
 * processing thread; cancel also marks the cells cancelled and then deletes the draft folder.
 */
#include "audio/session.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "storage/draft_folder.hpp"

namespace mk::audio {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "mirekoda_recorder::audio::session";

// The error_code overload of remove_all reports failure instead of throwing, so cleanup on a
// failed start or a cancel never raises.
void remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a failure leaves a folder the integrity check will clear
}

}  // namespace

// The id is a UUID v7 built from the clock's unix milliseconds, or from zero when the clock gives
// none.
std::string new_recording_id(const rt::Clock& clock) {
  return uuid::v7(rt::unix_millis_or_zero(clock));
}

Result<std::unique_ptr<RecordingSession>> RecordingSession::start(
    RecordingOptions options, const fs::path& recordings_dir, std::shared_ptr<RecorderHost> host,
    PlanLimitHandles plan, std::shared_ptr<std::atomic<std::uint64_t>> free_disk_bytes,
    SessionBackends backends) {
  // Only backends left empty get a default, so tests can replace any subset; backends.clock gets
  // no default and is dereferenced below, so it must be set.
  if (!backends.make_system_capture)
    backends.make_system_capture = [] { return std::make_unique<PulseMonitorCapture>(); };
  if (!backends.start_mic) backends.start_mic = start_mic_capture;
  if (!backends.suspended) backends.suspended = recorder::suspended_since_boot;

  std::unique_ptr<RecordingSession> s(new RecordingSession());
  s->id_ = new_recording_id(*backends.clock);
  // The draft folder exists before any capture starts, and every failure path after this point
  // removes it.
  MK_TRY(const storage::drafts::DraftFolder folder,
         storage::drafts::create_draft_folder(recordings_dir, s->id_));
  const fs::path& draft_dir = folder.dir();
  s->output_path_ = folder.recording();

  using recorder::SessionCells;
  using recorder::share;
  const auto& cells = s->cells_;
  // A supplied poller cell replaces the record's own zero cell; a null one keeps the default 0,
  // meaning no reading.
  if (free_disk_bytes) cells->free_disk_bytes = std::move(free_disk_bytes);
  cells->current_mic_id.set(options.mic_device_id);
  s->current_system_id_.set(options.system_device_id);

  // When the first capture opened: the recording's time starts there.
  std::optional<std::chrono::steady_clock::time_point> opened_at;

  // Microphone.
  auto [mic_tx, mic_rx] = make_sample_channel();
  auto mic_dropped = mic_rx.dropped();
  if (!options.include_mic) {
    // Replacing the sender drops the channel's only sender, which closes the channel.
    mic_tx = AudioSampleSender();  // the processing thread finds the channel empty and closed
    MK_LOG_INFO(kLog, "Recording without microphone: capture not started");
  } else {
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint32_t>>();
    std::weak_ptr<RecorderHost> weak_host = host;
    MicCaptureParams p{
        .sender = std::move(mic_tx),
        .reply = std::move(reply_tx),
        .device_id = options.mic_device_id,
        .stop = share(cells, &SessionCells::stop),
        .rate = share(cells, &SessionCells::mic_rate),
        .pending_switch = share(cells, &SessionCells::pending_mic_switch),
        .blocked = share(cells, &SessionCells::mic_blocked),
        .current_device = share(cells, &SessionCells::current_mic_id),
        .emit =
            [weak_host](std::string_view event, const nlohmann::ordered_json& payload) {
              if (auto h = weak_host.lock()) recorder::detail::emit_json(*h, event, payload);
            },
    };
    s->mic_thread_.emplace(backends.start_mic(std::move(p)));
    // The reply carries the microphone's sample rate; waiting is bounded by start_wait so a slow
    // driver cannot hold up the start.
    auto reply = reply_rx.recv_for(backends.start_wait);
    if (reply.value) {
      if (!reply.value->ok()) {
        cells->stop.store(true);
        remove_folder(draft_dir);
        return std::move(*reply.value).error();  // the thread is not waited for
      }
      // A successful reply with rate 0 leaves mic_rate at 0 and opened_at empty. For example, a
      // reply of 44100 stores 44100 and starts the recorded time now.
      if (const std::uint32_t rate = reply.value->value(); rate != 0) {
        cells->mic_rate.store(rate);
        opened_at = backends.clock->steady_now();
      }
    } else if (reply.closed) {
      MK_LOG_ERROR(kLog, "Mic capture thread exited without reporting; recording without mic");
    } else {
      MK_LOG_WARN(kLog,
                  "Mic did not open within {} s; recording starts without it, mic joins when ready",
                  std::chrono::duration_cast<std::chrono::seconds>(backends.start_wait).count());
    }
  }

  // System audio.
  std::optional<AudioSampleReceiver> sys_rx;
  std::shared_ptr<std::atomic<std::uint64_t>> sys_dropped;
  // The channel is made even when the capture then fails, so the processing thread still gets a
  // system channel and switch_system_device can start a capture on system_tx_ later.
  if (!is_no_system_device(options.system_device_id)) {
    auto [sys_tx, rx] = make_sample_channel();
    sys_dropped = rx.dropped();
    sys_rx.emplace(std::move(rx));
    s->system_tx_.emplace(std::move(sys_tx));
    auto capture = backends.make_system_capture();
    if (auto st = capture->start(options.system_device_id, *s->system_tx_); st.ok()) {
      MK_LOG_INFO(kLog, "System audio capture started");
      // If the microphone already opened, its earlier time is kept as the start of the recorded
      // time.
      if (!opened_at) opened_at = backends.clock->steady_now();
      s->system_capture_ = std::move(capture);
    } else {
      MK_LOG_WARN(kLog, "System audio capture failed, continuing without: {}",
                  recorder::error_text(st.error()));
    }
  }

  // Seeds the last system block time with the start time rather than leaving it at 0.
  cells->last_system_audio_ms.store(rt::unix_millis_or_zero(*backends.clock));

  // Processing thread.
  auto [ready_tx, ready_rx] = rt::oneshot<recorder::StartReply>();
  recorder::ProcessingInputs in;
  in.host = host;
  in.reply = std::move(ready_tx);
  in.mic_rx = std::move(mic_rx);
  in.sys_rx = std::move(sys_rx);
  in.cells = cells;
  in.id = s->id_;
  in.output_path = s->output_path_;
  in.mic_dropped = mic_dropped;
  in.sys_dropped = sys_dropped;
  in.plan = std::move(plan);
  in.include_mic = options.include_mic;
  // has_value reflects the channel, not a running capture, so a failed system capture still counts
  // as having system audio here.
  in.options = recorder::read_processing_options(options.include_mic, in.sys_rx.has_value());
  in.captures_opened_at = opened_at;
  in.clock = backends.clock;
  in.suspended = backends.suspended;
  in.make_encoder = backends.make_encoder;
  // The handle is stored before the wait, so the failure path below can join it or release it.
  s->processing_thread_.emplace(recorder::start_processing_thread(
      std::move(in), share(cells, &SessionCells::processing_failed)));

  auto ready = ready_rx.recv_for(backends.processing_wait);
  // A timeout and an error reply both end in recording.output_failed; details tells them apart.
  if (!ready.value || !ready.value->ok()) {
    const std::string details = ready.value
                                    ? recorder::error_text(ready.value->error())
                                    : std::string("Processing thread did not start in time");
    cells->stop.store(true);
    if (s->system_capture_) (void)s->system_capture_->stop();
    if (s->mic_thread_ && !join_with_grace(*s->mic_thread_))
      MK_LOG_WARN(kLog, "Mic capture thread stuck in the driver, left behind");
    // A finished thread is joined; one still running is released so start does not block, and it
    // ends once it sees the stop cell.
    if (s->processing_thread_->finished()) {
      (void)s->processing_thread_->join();
    } else {
      s->processing_thread_->release();
    }
    remove_folder(draft_dir);
    return AppError::api(ApiErrorCode("recording.output_failed").with_param("details", details));
  }

  // Options and backends are kept only on success; start_on later uses
  // backends_.make_system_capture.
  s->options_ = std::move(options);
  s->backends_ = std::move(backends);
  return s;
}

RecordingSession::~RecordingSession() = default;

void RecordingSession::end_captures() {
  cells_->stop.store(true);
  if (system_capture_) (void)system_capture_->stop();
  if (mic_thread_) {
    if (!join_with_grace(*mic_thread_))
      MK_LOG_WARN(kLog, "Mic capture thread stuck in the driver, left behind");
    mic_thread_.reset();
  }
}

// Rvalue-qualified, so it consumes the session. The result defaults to the recording's path; a
// panic becomes an Internal error and a loop error becomes an Audio error.
Result<std::string> RecordingSession::stop() && {
  end_captures();
  Result<std::string> result = output_path_.string();
  if (processing_thread_) {
    const auto outcome = processing_thread_->join();
    processing_thread_.reset();
    if (outcome.panicked) {
      result = AppError::internal("Processing thread panicked");
    } else if (!outcome.status.ok()) {
      result = AppError::audio(recorder::error_text(outcome.status.error()));
    }
  }
  // The system capture object is released only after the processing thread has been joined.
  system_capture_.reset();
  return result;
}

void RecordingSession::cancel() && {
  // cancelled is stored before end_captures sets stop, so the cancel is already visible when stop
  // is seen.
  cells_->cancelled.store(true);
  end_captures();
  if (processing_thread_) {
    (void)processing_thread_->join();
    processing_thread_.reset();
  }
  system_capture_.reset();
  // The folder is removed only after the join, once the processing thread no longer writes the
  // file.
  remove_folder(output_path_.parent_path());
  MK_LOG_INFO(kLog, "Recording {} cancelled", id_);
}

void RecordingSession::pause() {
  cells_->paused.store(true);
  MK_LOG_INFO(kLog, "Recording {} paused", id_);
}

void RecordingSession::resume() {
  cells_->paused.store(false);
  MK_LOG_INFO(kLog, "Recording {} resumed", id_);
}

void RecordingSession::set_mic_muted(bool muted) {
  cells_->mic_muted.store(muted);
  MK_LOG_INFO(kLog, "Recording {} mic_muted={}", id_, muted);
}

void RecordingSession::request_mic_switch(std::string mic_device_id) {
  MK_LOG_INFO(kLog, "Recording {} mic switch requested -> {}", id_, mic_device_id);
  cells_->pending_mic_switch.set(std::move(mic_device_id));
}

// Dereferences system_tx_, so callers must have checked that the channel exists. Only a capture
// that started replaces system_capture_.
bool RecordingSession::start_on(std::string_view device_id) {
  auto capture = backends_.make_system_capture();
  if (auto st = capture->start(device_id, *system_tx_); !st.ok()) {
    MK_LOG_WARN(kLog, "Recording {}: system capture on {} failed: {}", id_, device_id,
                recorder::error_text(st.error()));
    return false;
  }
  system_capture_ = std::move(capture);
  return true;
}

// Example: previous is A and the switch to B fails. If A restarts, the result is
// system_switch_failed; if A also fails, or previous is the no-device id, the result is
// system_switch_lost and no capture runs. current_system_id_ changes only on success.
Status RecordingSession::switch_system_device(std::string_view device_id) {
  if (!system_tx_) return AppError::internal("Recording has no system audio channel");
  const std::string previous = current_system_id_.get();
  // The old capture always ends before a new one starts.
  if (system_capture_) {
    (void)system_capture_->stop();
    system_capture_.reset();
  }
  if (start_on(device_id)) {
    MK_LOG_INFO(kLog, "Recording {} system device switched -> {}", id_, device_id);
    current_system_id_.set(std::string(device_id));
    return ok_status();
  }
  if (!is_no_system_device(previous)) {
    if (start_on(previous)) {
      MK_LOG_WARN(kLog, "Recording {}: switch to {} failed, back on {}", id_, device_id, previous);
      return AppError::api(ApiErrorCode("recording.system_switch_failed")
                               .with_param("device", std::string(device_id))
                               .with_param("previous", previous));
    }
  }
  MK_LOG_ERROR(kLog, "Recording {}: system audio lost (switch to {} and rollback failed)", id_,
               device_id);
  return AppError::api(
      ApiErrorCode("recording.system_switch_lost").with_param("device", std::string(device_id)));
}

}  // namespace mk::audio

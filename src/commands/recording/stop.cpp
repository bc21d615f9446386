// The stop of a recording into a draft, and the overlay's stop button.
#include <mutex>
#include <utility>

#include "audio/session.hpp"
#include "commands/recording/session.hpp"
#include "cooldown/cooldown.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"
#include "storage/draft.hpp"
#include "storage/draft_folder.hpp"
#include "storage/drafts.hpp"
#include "storage/markers.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";
// Recordings shorter than this are not judged by their size.
constexpr std::uint64_t kShortestSizedRecordingMs = 3000;
// Together with kShortestSizedRecordingMs, this makes a recording of at least 3 s suspect when its
// file holds under 85% of the bytes its elapsed time should give.
constexpr std::uint64_t kSmallestSizeSharePercent = 85;

using storage::drafts::Draft;
using storage::drafts::DraftIntegrity;

AppError refusal(std::string code) { return AppError::api(ApiErrorCode(std::move(code))); }

// Returns nullopt when the size cannot be read, for example when the file is missing; callers
// treat that as no audio.
std::optional<std::uint64_t> recording_file_size(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Ends the recording's busy entry, which the start left in `recording_busy_guard`.
void end_recording_busy(AppState& state) {
  // Declared before the lock, so the taken guard is destroyed after the lock is released and ends
  // its busy entry outside the mutex.
  std::optional<busy::BusyGuard> guard;
  std::lock_guard lock(state.recording_busy_guard.mu);
  guard = std::exchange(state.recording_busy_guard.guard, std::nullopt);
}

}  // namespace

void end_recording_busy_entry(AppState& state) { end_recording_busy(state); }

audio::SaveOptions unattended_save_options() {
  // Defaults for a stop with no user present: no topic, automatic language, -1 speakers and
  // denoiser 0.
  return audio::SaveOptions{.topic = "", .language = "auto", .speakers_count = -1, .denoiser = 0};
}

Result<std::string> stop_session(const Env& env, const std::optional<std::string>& id,
                                 const audio::SaveOptions& save, bool submit) {
  AppState& state = *env.state;
  // Held for the whole function, so recording_start's finalize check refuses a new start until the
  // draft is saved or the stop has failed.
  busy::BusyGuard finalizing = busy::BusyGuard::begin(
      state.busy_registry, busy::BusyKind::RecordingFinalize, kFinalizeBusyTtl);
  std::shared_ptr<audio::RecordingSession> session;
  {
    std::lock_guard slot(state.recording_session.mu);
    auto& held = state.recording_session.session;
    // An absent session, or an id that does not match the held one, is refused, and the held
    // session is left untouched.
    if (!held || (id && held->id() != *id)) return refusal("recording.not_active");
    // The session is taken out under the lock, so a concurrent stop finds nothing and gets
    // recording.not_active.
    session = std::exchange(held, nullptr);
  }
  end_recording_busy(state);

  // The status reset and org clearing below run whether finalization succeeds or fails.
  Result<std::string> result = finalize_stopped_session(env, std::move(session), save, submit);

  state.recording_status.store(0);
  state.subscription_limits.clear_recording_org();
  env.hide_overlay();
  env.update_tray();
  return result;
}

Result<std::string> finalize_stopped_session(const Env& env,
                                             std::shared_ptr<audio::RecordingSession> session,
                                             const audio::SaveOptions& save, bool submit) {
  StoppedRecording stopped{
      .id = session->id(), .file = session->output_path(), .options = session->options()};
  // The stop result is kept rather than returned on failure, because save_stopped_recording may
  // still salvage the file.
  stopped.stopped = env.recorder.stop(*session);
  // Read once the processing has ended: its end writes what it still held back.
  stopped.elapsed_ms = session->elapsed_ms();
  stopped.integrity_failed = session->output_failed();
  // The session is released before saving, so the draft is written without holding it.
  session.reset();
  return save_stopped_recording(env, std::move(stopped), save, submit);
}

Result<std::string> save_stopped_recording(const Env& env, StoppedRecording stopped,
                                           const audio::SaveOptions& save, bool submit) {
  AppState& state = *env.state;
  const std::string& id = stopped.id;
  const cooldown::RecordingCooldown::Emit emit = env.emit;
  if (!stopped.stopped.ok()) {
    MK_LOG_ERROR(kLog, "Recording {}: processing failed, stop returned: {}", id,
                 stopped.stopped.error().message());
  }
  const std::optional<std::uint64_t> size = recording_file_size(stopped.file);
  const std::filesystem::path draft_dir = stopped.file.parent_path();
  const bool has_dir = !draft_dir.empty();

  std::uint64_t duration_ms = stopped.elapsed_ms;
  bool suspect = false;
  if (!stopped.stopped.ok()) {
    // After a failed stop, a missing or empty file means nothing is saved: the cooldown is
    // discarded, the draft directory is removed and the command is refused.
    if (!size || *size == 0) {
      MK_LOG_ERROR(kLog, "Recording {}: no audio on disk, nothing to save", id);
      state.recording_cooldown->discard(emit, id);
      if (has_dir) {
        std::error_code ec;
        std::filesystem::remove_all(draft_dir, ec);
      }
      return refusal("recording.finalize_failed");
    }
    // The duration is estimated from the file size, and the shorter of that and the elapsed time
    // is used. An estimate of 0, from a file holding under one second's worth of bytes, falls back
    // to elapsed_ms.
    const std::uint64_t estimate_ms = *size * 1000 / kRecordingBytesPerSecond;
    duration_ms = estimate_ms == 0 ? stopped.elapsed_ms : std::min(estimate_ms, stopped.elapsed_ms);
    // A salvaged recording is always marked suspect, which keeps it from automatic upload.
    suspect = true;
    // The processing thread did not reach its end, where it finishes the cooldown itself.
    (void)state.recording_cooldown->finish(emit, id);
    MK_LOG_WARN(kLog, "Recording {}: salvaged {} bytes after processing failure", id, *size);
  } else {
    const std::uint64_t bytes = size.value_or(0);
    // Example: 10,000 ms elapsed means 10,000 × (kRecordingBytesPerSecond / 1000) expected bytes.
    // With fewer than 85% of those on disk, the draft is suspect. Below 3,000 ms, only
    // integrity_failed counts.
    suspect = stopped.integrity_failed ||
              (stopped.elapsed_ms >= kShortestSizedRecordingMs &&
               bytes * 100 < stopped.elapsed_ms * (kRecordingBytesPerSecond / 1000) *
                                 kSmallestSizeSharePercent);
  }

  Draft draft;
  draft.id = id;
  draft.filename = id + ".mp3";
  draft.file_path = utf8::decode_lossy(stopped.file.string());
  draft.duration_ms = duration_ms;
  draft.size_bytes = size.value_or(0);
  draft.created_at = rt::unix_seconds_or_zero(env.executor->clock());
  draft.include_mic = stopped.options.include_mic;
  draft.system_device_id = stopped.options.system_device_id;
  draft.mic_device_id = stopped.options.mic_device_id;
  draft.status = storage::drafts::DraftStatus::Recorded;
  draft.language = save.language;
  draft.topic = save.topic;
  draft.speakers_count = save.speakers_count;
  draft.denoiser = save.denoiser;
  draft.recording_session_id =
      has_dir ? storage::drafts::read_session_marker(draft_dir) : std::nullopt;
  draft.integrity = suspect ? DraftIntegrity::Suspect : DraftIntegrity::Ok;
  draft.target_org_guid = stopped.options.target_org_guid;
  draft.target_folder_guid = stopped.options.target_folder_guid;
  // Copied before the draft is moved into the store, because the backend session is closed only
  // after a successful add.
  const std::optional<std::string> backend_session = draft.recording_session_id;

  // A failed add leaves the markers and the backend session in place and refuses the command.
  if (Status added = state.draft_store->add(std::move(draft)); !added.ok()) {
    MK_LOG_ERROR(kLog, "Recording {}: draft not saved: {}", id, added.error().message());
    return refusal("recording.save_failed");
  }
  if (has_dir) storage::drafts::remove_markers(draft_dir);
  if (backend_session) env.close_backend_session(*backend_session);
  MK_LOG_INFO(kLog, "Recording stopped, draft created: {} (integrity_suspect={})", id, suspect);
  env.emit("drafts-changed", nullptr);
  // A suspect draft never starts an upload, even when submit is true.
  if (suspect) {
    MK_LOG_WARN(kLog, "Draft {} held (integrity suspect) — auto-upload skipped", id);
  } else if (submit) {
    env.start_upload(id);
  } else {
    MK_LOG_INFO(kLog, "Draft {} finalized without submit (save-audio flow)", id);
  }
  return id;
}

Status overlay_stop_recording(const Env& env) {
  AppState& state = *env.state;
  {
    std::lock_guard slot(state.recording_session.mu);
    const auto& session = state.recording_session.session;
    if (!session) return refusal("recording.not_active");
    // The session is paused and left in its slot rather than removed. A later stop_session still
    // finds it, and respawn_recording_tasks can resume it by id.
    session->pause();
    state.recording_status.store(0);
    state.subscription_limits.clear_recording_org();
    // Listeners are told "stopped" while the recording itself stays held in the slot.
    emit_state(env, "stopped", session->id(), session->is_mic_muted(),
               session->options().include_mic);
  }
  env.update_tray();
  env.reveal_main();
  return ok_status();
}

}  // namespace mk::commands::recording

// Pause, resume, cancel and mute of the recording in the slot, and the state event they send.
#include <mutex>
#include <utility>

#include "audio/session.hpp"
#include "commands/recording/session.hpp"
#include "cooldown/cooldown.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

// Refusals are API errors carrying a code string such as "recording.not_active", which the page
// can match on.
AppError refusal(std::string code) { return AppError::api(ApiErrorCode(std::move(code))); }

}  // namespace

// Builds the "recording-state-changed" payload; the status view is copied into a string before the
// emit.
void emit_state(const Env& env, std::string_view status, const std::string& recording_id,
                bool mic_muted, bool mic_available) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["status"] = std::string(status);
  payload["recording_id"] = recording_id;
  payload["mic_muted"] = mic_muted;
  payload["mic_available"] = mic_available;
  env.emit("recording-state-changed", payload);
}

Status recording_pause(const Env& env) {
  AppState& state = *env.state;
  MK_LOG_INFO(kLog, "cmd recording_pause: enter");
  // The slot's mutex is held for the whole body, so cancel or the exit save cannot take the
  // session while it is paused and the event sent.
  std::lock_guard slot(state.recording_session.mu);
  MK_LOG_INFO(kLog, "cmd recording_pause: lock acquired");
  const auto& session = state.recording_session.session;
  if (!session) return refusal("recording.not_active");
  // A session whose stop was requested or whose processing failed has ended its capture, so
  // pausing it is refused.
  if (env.recorder.capture_finished(*session)) return refusal("recording.capture_finished");
  session->pause();
  // Status 2 stands for paused; resume below stores 1 with the "recording" event.
  state.recording_status.store(2);
  emit_state(env, "paused", session->id(), session->is_mic_muted(), session->options().include_mic);
  env.update_tray();
  return ok_status();
}

Status recording_resume(const Env& env) {
  AppState& state = *env.state;
  MK_LOG_INFO(kLog, "cmd recording_resume: enter");
  std::lock_guard slot(state.recording_session.mu);
  const auto& session = state.recording_session.session;
  if (!session) return refusal("recording.not_active");
  if (env.recorder.capture_finished(*session)) return refusal("recording.capture_finished");
  session->resume();
  // After the overlay's stop the status was idle and the tasks beside the recording ended.
  const std::uint8_t was = state.recording_status.exchange(1);
  emit_state(env, "recording", session->id(), session->is_mic_muted(),
             session->options().include_mic);
  env.update_tray();
  // The companion tasks are started again only when the status was 0 before; resuming from an
  // ordinary pause (2) leaves the running ones alone.
  if (was == 0) respawn_recording_tasks(env, session->id());
  return ok_status();
}

Status recording_cancel(const Env& env) {
  AppState& state = *env.state;
  // Registered before the slot empties, so that a start meanwhile is refused as finalizing and
  // never runs beside the threads this cancel is still joining.
  busy::BusyGuard finalizing = busy::BusyGuard::begin(
      state.busy_registry, busy::BusyKind::RecordingFinalize, kFinalizeBusyTtl);
  std::shared_ptr<audio::RecordingSession> session;
  {
    std::lock_guard slot(state.recording_session.mu);
    // The session is moved out under the lock and the lock released at once, so the slower cancel
    // below runs without holding other commands off the slot.
    session = std::exchange(state.recording_session.session, nullptr);
  }
  if (!session) return refusal("recording.not_active");
  // Id and elapsed time are read before the cancel and before the reset drops this reference,
  // because the cancellation event needs them afterwards.
  const std::uint64_t elapsed_ms = session->elapsed_ms();
  const std::string id = session->id();
  env.recorder.cancel(*session);
  session.reset();
  state.recording_cooldown->discard(env.emit, id);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = id;
  payload["elapsed_ms"] = elapsed_ms;
  env.emit("recording-cancelled", payload);
  // The teardown follows: busy entry ended, status back to 0, workspace forgotten by the limits,
  // overlay hidden, tray updated and detector told; the finalizing guard taken at the start lives
  // until this function returns.
  end_recording_busy_entry(state);
  state.recording_status.store(0);
  state.subscription_limits.clear_recording_org();
  env.hide_overlay();
  env.update_tray();
  env.tell_detector_cancelled();
  MK_LOG_INFO(kLog, "Recording cancelled");
  return ok_status();
}

Status recording_set_mic_muted(const Env& env, bool muted) {
  AppState& state = *env.state;
  MK_LOG_INFO(kLog, "cmd recording_set_mic_muted: enter");
  std::lock_guard slot(state.recording_session.mu);
  const auto& session = state.recording_session.session;
  if (!session) return refusal("recording.not_active");
  // The current status is echoed unchanged, since muting never changes it.
  const std::string_view status = status_text(state.recording_status.load());
  // Without a microphone in the options the request is ignored: the event reports the mic as
  // unmuted and unavailable, and the command still answers ok.
  if (session->options().include_mic) {
    session->set_mic_muted(muted);
    emit_state(env, status, session->id(), muted, true);
  } else {
    emit_state(env, status, session->id(), false, false);
  }
  return ok_status();
}

// The operations behind env.recorder in the running program; stop and cancel consume the session
// through std::move.
RecorderOps real_recorder_ops() {
  return RecorderOps{
      .stop = [](audio::RecordingSession& s) { return std::move(s).stop(); },
      .cancel = [](audio::RecordingSession& s) { std::move(s).cancel(); },
      .processing_failed = [](const audio::RecordingSession& s) { return s.processing_failed(); },
      // The processing thread ends by itself only after raising the stop flag, or by failing.
      .capture_finished =
          [](const audio::RecordingSession& s) {
            return s.stop_requested() || s.processing_failed();
          },
  };
}

}  // namespace mk::commands::recording

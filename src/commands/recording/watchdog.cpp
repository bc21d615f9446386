// The processing watchdog: stops a recording whose processing thread failed.
#include <mutex>
#include <utility>

#include "audio/events.hpp"
#include "audio/session.hpp"
#include "commands/recording/session.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";
constexpr std::chrono::seconds kWatchdogPeriod{1};

// Waits one watchdog period on the executor's timer, then runs a pass on the blocking pool. The
// chain goes on only while the pass answers true, so it ends by itself once the recording is gone,
// no longer current or stopped. Env and id are moved through each hop.
void schedule(Env env, std::string recording_id) {
  rt::Executor* executor = env.executor;
  executor->after(kWatchdogPeriod, [env = std::move(env), id = std::move(recording_id)]() mutable {
    // The pass may stop the recording, which joins its threads: not on a timer's worker.
    env.executor->spawn_blocking([env = std::move(env), id = std::move(id)]() mutable {
      if (processing_watchdog_pass(env, id)) schedule(std::move(env), std::move(id));
    });
  });
}

}  // namespace

void spawn_processing_watchdog(const Env& env, std::string recording_id) {
  schedule(env, std::move(recording_id));
}

// Answers whether the watchdog goes on. It acts only while the status is 1 or 2 and the slot still
// holds this recording. The slot lock is dropped at the block's end, so stop_session runs without
// the slot held.
bool processing_watchdog_pass(const Env& env, const std::string& recording_id) {
  AppState& state = *env.state;
  const std::uint8_t status = state.recording_status.load();
  if (status != 1 && status != 2) return false;
  {
    std::lock_guard slot(state.recording_session.mu);
    const auto& session = state.recording_session.session;
    if (!session || session->id() != recording_id) return false;
    // A healthy processing thread just keeps the watchdog running for another period.
    if (!env.recorder.processing_failed(*session)) return true;
  }
  MK_LOG_ERROR(kLog,
               "Recording {}: processing died mid-recording, stopping and saving what was recorded",
               recording_id);
  Result<std::string> stopped =
      stop_session(env, recording_id, unattended_save_options(), /*submit=*/false);
  audio::recorder::RecordingStoppedPayload payload{.id = recording_id,
                                                   .reason = "processing_failed"};
  if (stopped.ok()) {
    payload.draft_id = stopped.value();
  } else if (stopped.error().kind() == AppError::Kind::Api) {
    // "recording.not_active" means the recording had already ended another way, so no stopped
    // event is sent.
    if (stopped.error().api_code().code() == "recording.not_active") return false;
    payload.error = stopped.error().api_code().code();
  } else {
    payload.error = "internal";
  }
  env.emit(audio::recorder::RecordingStoppedPayload::kEvent, audio::recorder::to_json(payload));
  // Every stop attempt, failed or not, ends the watchdog.
  return false;
}

}  // namespace mk::commands::recording

// The start of a recording and the tasks that run beside it.
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "audio/events.hpp"
#include "audio/preview.hpp"
#include "audio/session.hpp"
#include "commands/recording/session.hpp"
#include "commands/recording/tasks.hpp"
#include "cooldown/cooldown.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "storage/markers.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";
// 18000 seconds is five hours, the time-to-live of the Recording busy entry.
constexpr std::chrono::seconds kRecordingBusyTtl{18000};
// A start that leaves fewer than this many minutes of recording room emits a low-disk warning.
constexpr std::uint64_t kLowDiskWarningMinutes = 120;

// A refusal is an API error that carries only a code.
AppError refusal(std::string code) { return AppError::api(ApiErrorCode(std::move(code))); }

std::string optional_text(const std::optional<std::string>& value) {
  // Used only for log text: an absent value prints as "None".
  return value ? *value : "None";
}

// The arguments of the last started recording's tasks, so that a resume after the overlay's stop
// can start them again with the same free-space cell and start instant.
std::mutex g_tasks_mu;
// Only the last set of tasks is kept. A later start replaces it, so a respawn for an older id
// finds nothing.
std::optional<RecordingTasks> g_tasks;  // guarded by g_tasks_mu

void stop_preview(AppState& state) {
  // The session is taken out under the lock and stopped after the lock is released, so a slow stop
  // does not hold preview_session.mu. A second caller finds nullptr and does nothing.
  std::shared_ptr<audio::PreviewSession> preview;
  {
    std::lock_guard lock(state.preview_session.mu);
    preview = std::exchange(state.preview_session.session, nullptr);
  }
  if (preview) (void)preview->stop();
}

bool finalize_running(AppState& state) {
  // Scans the busy registry for a RecordingFinalize entry, which stop_session holds for the whole
  // of its finalization.
  for (const auto& entry : state.busy_registry->snapshot()) {
    if (entry.kind == busy::BusyKind::RecordingFinalize) return true;
  }
  return false;
}

nlohmann::ordered_json started_payload(const std::string& id, const audio::RecordingOptions& o) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["id"] = id;
  // An absent source or target is written as JSON null, so the payload always has the same keys.
  p["source"] = o.source ? nlohmann::ordered_json(*o.source) : nlohmann::ordered_json(nullptr);
  p["include_mic"] = o.include_mic;
  p["target_org_guid"] =
      o.target_org_guid ? nlohmann::ordered_json(*o.target_org_guid) : nlohmann::ordered_json();
  // The folder is reported only together with an org, the same rule apply_target follows.
  p["target_folder_guid"] = o.target_org_guid && o.target_folder_guid
                                ? nlohmann::ordered_json(*o.target_folder_guid)
                                : nlohmann::ordered_json();
  return p;
}

}  // namespace

void apply_default_org(audio::RecordingOptions& options,
                       const std::optional<std::string>& default_org) {
  // An org given in the options wins. The default fills in only when none was given, and the
  // default may itself be absent.
  if (!options.target_org_guid) options.target_org_guid = default_org;
}

void apply_target(storage::drafts::Draft& draft, const std::optional<std::string>& org_guid,
                  const std::optional<std::string>& folder_guid) {
  // Without an org, the draft's target is left as it was. With an org, the folder is overwritten
  // too, even by an empty folder_guid, so an old folder never stays paired with a new org.
  if (!org_guid) return;
  draft.target_org_guid = org_guid;
  draft.target_folder_guid = folder_guid;
}

void spawn_recording_tasks(const Env& env, const RecordingTasks& tasks) {
  {
    std::lock_guard lock(g_tasks_mu);
    // The tasks are stored before they start, so respawn_recording_tasks can find them by id once
    // any task is running.
    g_tasks = tasks;
  }
  spawn_processing_watchdog(env, tasks.recording_id);
  spawn_system_audio_watch(env, tasks.recording_id);
  spawn_plan_limit_poller(env, tasks.recording_id, tasks.target_org_guid);
  // The session keeper is spawned only when the subscription limits do not report the system as
  // off; the other tasks always start.
  if (!env.state->subscription_limits.system_off()) {
    env.spawn_session_keeper(KeeperArgs{.recording_id = tasks.recording_id,
                                        .draft_dir = tasks.recordings_dir / tasks.recording_id,
                                        .target_org_guid = tasks.target_org_guid,
                                        .started_at = tasks.started_at});
  }
  spawn_free_space_poller(env, tasks.recording_id, tasks.recordings_dir, tasks.free_space);
}

void respawn_recording_tasks(const Env& env, const std::string& recording_id) {
  std::optional<RecordingTasks> tasks;
  {
    std::lock_guard lock(g_tasks_mu);
    // Stored tasks are reused only for the same recording. A different id finds nothing, and no
    // task is started.
    if (g_tasks && g_tasks->recording_id == recording_id) tasks = g_tasks;
  }
  if (tasks) spawn_recording_tasks(env, *tasks);
}

Result<std::string> recording_start(const Env& env, audio::RecordingOptions options) {
  AppState& state = *env.state;
  // The start instant is taken before any check, so the tasks' started_at counts from when the
  // command arrived.
  const auto started_at = env.executor->clock().steady_now();
  MK_LOG_INFO(kLog, "recording_start: source={}, include_mic={}, mic_device={}",
              optional_text(options.source), options.include_mic,
              options.mic_device_id.empty() ? "default" : "chosen");

  // The preview is stopped before the recording slot is locked, so the preview's lock is never
  // held together with the slot's lock.
  stop_preview(state);

  // The slot lock stays held until return. A second start waits here and is then refused because
  // it sees the session.
  std::unique_lock slot(state.recording_session.mu);
  if (state.recording_session.session) {
    MK_LOG_WARN(kLog, "recording_start rejected: recording already in progress");
    return refusal("recording.already_running");
  }
  if (state.update_blocks_recording()) {
    MK_LOG_WARN(kLog, "recording_start rejected: app update in progress");
    return refusal("recording.update_in_progress");
  }
  if (finalize_running(state)) {
    MK_LOG_WARN(kLog, "recording_start rejected: previous recording is finalizing");
    return refusal("recording.finalizing");
  }
  if (!state.draft_store) return AppError::internal("DraftStore not active");
  MK_TRY(std::filesystem::path recordings_dir, state.draft_store->current_recording_dir());

  const std::uint64_t free_bytes = env.free_bytes(recordings_dir);
  // Example: 300,000,000 free bytes report available_mb as 300 (decimal megabytes, truncated)
  // against the fixed required value of 500.
  if (disk_blocks_recording(free_bytes)) {
    MK_LOG_WARN(kLog, "recording_start rejected: only {} bytes free", free_bytes);
    return AppError::api(ApiErrorCode("disk.insufficient_space")
                             .with_param("available_mb", std::to_string(free_bytes / 1000000))
                             .with_param("required_mb", "500"));
  }

  const PlanLimitHandles plan = state.subscription_limits.handles();
  // The default org is applied before the emptiness check below, so an empty default id is also
  // cleared.
  apply_default_org(options, state.default_target_org->get());
  // An empty workspace id names no workspace: nothing is noted, marked or reported for it.
  if (options.target_org_guid && options.target_org_guid->empty()) options.target_org_guid.reset();
  const std::optional<std::string> org = options.target_org_guid;

  // The fresh check, which calls the network, runs only while a cooldown is still counting down.
  // With zero remaining, the start goes ahead without it.
  if (const std::uint64_t remaining = state.recording_cooldown->remaining_ms(); remaining > 0) {
    if (cooldown_applies_fresh(env, org)) {
      MK_LOG_WARN(kLog, "recording_start rejected: cooldown {}ms (org={})", remaining,
                  optional_text(org));
      return AppError::api(
          ApiErrorCode("recording.cooldown").with_param("remaining_ms", std::to_string(remaining)));
    }
  }

  // The org is set before start_session so the session's start already sees its workspace; a
  // failed start clears it again below.
  state.subscription_limits.set_recording_org(org);
  // The free-space cell starts from the measurement above. It is shared with the session and,
  // through spawn_recording_tasks, with the free-space poller that keeps it current.
  auto free_space = std::make_shared<std::atomic<std::uint64_t>>(free_bytes);
  auto started = env.start_session(options, recordings_dir, plan, free_space);
  if (!started.ok()) {
    // A recording that never ran counts against no workspace.
    state.subscription_limits.clear_recording_org();
    return std::move(started).error();
  }
  std::shared_ptr<audio::RecordingSession> session = std::move(started).value();
  const std::string id = session->id();

  // The target marker is written in the draft's directory, beside the output file. Stop removes
  // the markers once the draft is saved.
  storage::drafts::write_target_marker(session->output_path().parent_path(), org,
                                       options.target_folder_guid);
  state.recording_session.session = session;
  {
    // Declared before the inner lock, so any replaced guard ends its busy entry only after the
    // lock is released.
    std::optional<busy::BusyGuard> previous;
    busy::BusyGuard guard =
        busy::BusyGuard::begin(state.busy_registry, busy::BusyKind::Recording, kRecordingBusyTtl);
    {
      std::lock_guard lock(state.recording_busy_guard.mu);
      previous = std::exchange(state.recording_busy_guard.guard, std::move(guard));
    }
  }
  // 1 marks a recording in progress. stop_session and overlay_stop_recording set it back to 0.
  state.recording_status.store(1);

  spawn_recording_tasks(env, RecordingTasks{.recording_id = id,
                                            .target_org_guid = org,
                                            .recordings_dir = recordings_dir,
                                            .free_space = free_space,
                                            .started_at = started_at});

  // Zero free bytes, which measure_free_bytes also returns when it cannot measure, sends no
  // warning.
  if (free_bytes > 0) {
    // Example: if recording_ms_above_floor returns 5,400,000 ms, minutes is 90. That is below 120,
    // so a warning with remaining_minutes 90 is emitted.
    const std::uint64_t minutes = recording_ms_above_floor(free_bytes) / 60000;
    if (minutes < kLowDiskWarningMinutes) {
      env.emit(audio::recorder::RecordingWarningPayload::kEvent,
               audio::recorder::to_json(audio::recorder::RecordingWarningPayload{
                   .id = id,
                   .kind = "disk_space",
                   .message = "Low disk space",
                   .remaining_minutes = static_cast<std::uint32_t>(minutes)}));
    }
  }
  emit_state(env, "recording", id, false, options.include_mic);
  env.emit("recording-started", started_payload(id, options));
  env.after_start_windows();
  env.update_tray();
  MK_LOG_INFO(kLog, "Recording started: {}", id);
  return id;
}

}  // namespace mk::commands::recording

/*
 * Device switching, preview, overlay snapshot, disk status, the recording folder and the drafts'
 * integrity check for the page's recording commands. Commands on a live recording take the
 * recording slot's mutex and refuse with "recording.not_active" when the slot is empty. Preview
 * commands use their own slot plus an atomic sequence number, so only the newest request acts.
 * countdown merges the plan's cap with the time the free disk still allows, and overlay_state puts
 * it together with the session's figures in one snapshot.
 */
#include "commands/recording/device_controls.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/dsp/echo_stage.hpp"
#include "audio/preview.hpp"
#include "audio/session.hpp"
#include "commands/recording/session.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "storage/integrity.hpp"
#include "storage/paths.hpp"

namespace mk::commands::recording {

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

// The countdown shows only once the limit is within this many milliseconds of the elapsed time
// (300,000 ms, five minutes).
constexpr std::uint64_t kWarningWindowMs = 300'000;

AppError not_active() { return AppError::api(ApiErrorCode("recording.not_active")); }

// Saturating add: sat_add(max - 1, 5) gives max, so a huge free-space figure cannot wrap round to
// a small limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// preview_seq := max(preview_seq, seq), never lowering it under concurrent requests.
void raise_seq(std::atomic<std::uint64_t>& counter, std::uint64_t seq) {
  // compare_exchange_weak reloads `seen` on failure, so the loop ends once the counter is at least
  // `seq`, whether this thread or another raised it.
  std::uint64_t seen = counter.load();
  while (seen < seq && !counter.compare_exchange_weak(seen, seq)) {
  }
}

// Callers hold the slot's mutex; the returned shared pointer keeps the session alive for the rest
// of the call.
std::shared_ptr<audio::RecordingSession> session_in_slot(AppState& state) {
  return state.recording_session.session;
}

}  // namespace

// --- Devices ------------------------------------------------------------------------------------

Status set_system_device(const Env& env, const std::string& device_id) {
  AppState& state = *env.state;
  std::lock_guard lock(state.recording_session.mu);
  auto session = session_in_slot(state);
  if (!session) return not_active();
  // The session is marked pinned before the switch is tried, and that mark stays even when the
  // switch fails.
  session->set_system_pinned(true);
  return session->switch_system_device(device_id);
}

Status set_mic_device(const Env& env, const std::string& device_id) {
  AppState& state = *env.state;
  std::lock_guard lock(state.recording_session.mu);
  auto session = session_in_slot(state);
  if (!session) return not_active();
  // With no microphone in the options the request is dropped and ok is still returned; the switch
  // is only requested, not awaited.
  if (session->options().include_mic) session->request_mic_switch(device_id);
  return ok_status();
}

// A process-wide atomic setting, so it needs no session and holds for later recordings too.
void set_echo_cancellation(bool enabled) { audio::dsp::aec::user_setting.store(enabled); }

// --- Preview ------------------------------------------------------------------------------------

Status preview_start(const Env& env, const audio::PreviewOptions& options, std::uint64_t seq) {
  AppState& state = *env.state;
  {
    std::lock_guard lock(state.recording_session.mu);
    // A preview is refused while a recording is in the slot; that lock is released before the
    // preview slot's lock is taken.
    if (state.recording_session.session) {
      return AppError::internal("Cannot start preview while recording is active");
    }
  }
  // The sequence is raised before waiting on the preview lock, so an older request still waiting
  // sees a larger value and gives up at the check below: with starts 5 and 6 racing, 5 finds
  // preview_seq at 6 and returns ok without starting.
  raise_seq(state.preview_seq, seq);
  std::lock_guard lock(state.preview_session.mu);
  if (seq < state.preview_seq.load()) return ok_status();
  // Any earlier preview is stopped first and its result ignored.
  if (auto old = std::exchange(state.preview_session.session, nullptr)) (void)old->stop();
  auto emit = env.emit;
  auto started = audio::PreviewSession::start(
      options.include_mic, options.mic_device_id, options.system_device_id,
      [emit](std::string_view event, const nlohmann::ordered_json& payload) {
        if (emit) emit(event, payload);
      });
  // On failure the slot stays empty, the earlier preview already stopped.
  if (!started.ok()) return std::move(started).error();
  state.preview_session.session =
      std::shared_ptr<audio::PreviewSession>(std::move(started).value());
  return ok_status();
}

void preview_stop(const Env& env, std::uint64_t seq) {
  AppState& state = *env.state;
  raise_seq(state.preview_seq, seq);
  std::lock_guard lock(state.preview_session.mu);
  // As in preview_start, a stop older than the newest request does nothing.
  if (seq < state.preview_seq.load()) return;
  if (auto old = std::exchange(state.preview_session.session, nullptr)) (void)old->stop();
}

// --- Overlay ------------------------------------------------------------------------------------

Countdown countdown(std::uint64_t plan_limit_ms, std::uint64_t free_bytes, std::uint64_t elapsed_ms,
                    bool free_plan) {
  // The disk limit is elapsed time plus what the free space still allows, at least 1; zero free
  // bytes means no disk figure at all, not a limit of zero.
  std::optional<std::uint64_t> disk_limit;
  if (free_bytes != 0) {
    disk_limit =
        std::max<std::uint64_t>(sat_add(elapsed_ms, recording_ms_above_floor(free_bytes)), 1);
  }
  std::uint64_t limit = 0;
  bool disk = false;
  // The smaller limit wins, and disk is chosen only when strictly below the plan's, so a tie
  // counts as plan. Example: plan 3,600,000, elapsed 3,400,000 and disk room for 1,000,000 more
  // give a disk limit of 4,400,000, so the plan's limit is kept.
  if (plan_limit_ms != 0 && disk_limit) {
    disk = *disk_limit < plan_limit_ms;
    limit = disk ? *disk_limit : plan_limit_ms;
  } else if (plan_limit_ms != 0) {
    limit = plan_limit_ms;
  } else if (disk_limit) {
    limit = *disk_limit;
    disk = true;
  }
  Countdown out;
  // Continuing the example, 3,600,000 ≤ 3,400,000 + 300,000, so the limit is shown; at 3,000,000
  // elapsed it would stay unset.
  if (limit != 0 && limit <= sat_add(elapsed_ms, kWarningWindowMs)) out.limit_ms = limit;
  out.disk = disk;
  // An upgrade is offered only when the limit in force is the plan's and the user is on a free
  // plan.
  out.plan_upgrade_available = !disk && free_plan;
  return out;
}

Result<nlohmann::ordered_json> overlay_state(const Env& env) {
  AppState& state = *env.state;
  // The whole snapshot is read under the slot's lock, so every field describes the same session at
  // one moment.
  std::lock_guard lock(state.recording_session.mu);
  auto session = session_in_slot(state);
  if (!session) return not_active();

  const std::uint64_t elapsed = session->elapsed_ms();
  const Countdown cut =
      countdown(state.subscription_limits.max_recording_ms(), session->free_disk_bytes(), elapsed,
                state.subscription_limits.free_plan());
  const std::uint8_t status = state.recording_status.load();
  const auto& opts = session->options();
  // Absent optional strings become JSON null rather than empty strings.
  auto text_or_null = [](const std::optional<std::string>& s) -> nlohmann::ordered_json {
    if (!s) return nullptr;
    return *s;
  };

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = std::string(status_text(status));
  out["recording_id"] = session->id();
  out["elapsed_ms"] = elapsed;
  out["file_size_bytes"] = session->file_size_bytes();
  out["mic_muted"] = session->is_mic_muted();
  out["mic_available"] = opts.include_mic;
  out["mic_blocked"] = text_or_null(session->mic_blocked());
  out["target_org_guid"] = text_or_null(opts.target_org_guid);
  out["target_folder_guid"] = text_or_null(opts.target_folder_guid);
  out["mic_device_id"] = session->current_mic_id();
  out["system_device_id"] = session->current_system_id();
  out["countdown_limit_ms"] =
      cut.limit_ms ? nlohmann::ordered_json(*cut.limit_ms) : nlohmann::ordered_json(nullptr);
  // The reason reads "plan" whenever disk is false, including when no limit applies at all.
  out["countdown_reason"] = cut.disk ? "disk" : "plan";
  out["plan_upgrade_available"] = cut.plan_upgrade_available;
  // A page opened after a device went missing learns it here, not from the event it missed.
  out["mic_lost"] = session->mic_lost();
  out["system_lost"] = session->system_lost();
  return out;
}

// --- Folders and disk ---------------------------------------------------------------------------

nlohmann::ordered_json disk_status_json(std::uint64_t available_bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available_bytes"] = available_bytes;
  out["remaining_ms"] = recording_ms_above_floor(available_bytes);
  out["blocked"] = disk_blocks_recording(available_bytes);
  return out;
}

Result<nlohmann::ordered_json> disk_status(const Env& env) {
  // Free space is measured at the current recording folder; an error finding that folder is passed
  // on unchanged.
  auto dir = env.state->draft_store->current_recording_dir();
  if (!dir.ok()) return std::move(dir).error();
  return disk_status_json(env.free_bytes(dir.value()));
}

Status set_user_path(const Env& env, const std::optional<std::string>& path) {
  AppState& state = *env.state;
  // Without a path the folder falls back to "recordings" under the data folder.
  std::filesystem::path folder = state.data_dir / "recordings";
  if (path) {
    // Refused before any look at the disk: the page must not learn of, create or fill a folder
    // the user never chose.
    std::optional<std::filesystem::path> chosen =
        storage::paths::chosen_root(*state.paths_history, *path);
    if (!chosen) {
      MK_LOG_WARN(kLog, "recording_set_user_path: {} was not chosen in the folder dialog — refused",
                  debug_quote(*path));
      return AppError::api(ApiErrorCode("recording.path_not_granted")
                               .with_param("path", fs::path_text_lossy(*path)));
    }
    folder = std::move(*chosen);
  }
  // The default and a chosen folder alike must be writable before anything is stored.
  if (!storage::paths::is_writable(folder)) {
    return AppError::api(ApiErrorCode("recording.path_not_writable")
                             .with_param("path", fs::path_text_lossy(folder)));
  }
  // The history is updated before the draft store, whose root is moved only while it is active; an
  // error from either is returned at once.
  if (auto set = state.paths_history->set_current(folder); !set.ok()) return set;
  if (state.draft_store->is_active()) {
    if (auto moved = state.draft_store->set_current_root(folder); !moved.ok()) return moved;
  }
  return ok_status();
}

nlohmann::ordered_json integrity_check(const Env& env) {
  AppState& state = *env.state;
  // An inactive store answers an empty report without running the check or logging.
  if (!state.draft_store->is_active())
    return json::write_record(storage::drafts::IntegrityReport{});
  const storage::drafts::IntegrityReport report =
      storage::drafts::integrity_check(*state.draft_store);
  MK_LOG_INFO(kLog, "Integrity check: {}", storage::drafts::log_text(report));
  return json::write_record(report);
}

}  // namespace mk::commands::recording

// commands/recording/session.hpp: the bodies of the recording session commands: start, stop into
// a draft, pause, resume, cancel, mute, the overlay's stop, the processing watchdog and the save
// at exit.
//
// Each body takes the environment (`Env`) and the decoded arguments, and answers the page's value
// or an `AppError`; the command rows in commands/recording.cpp only decode and call. Refusals are
// Api errors with a "recording." code ("recording.not_active", "recording.already_running", ...).
//
//   MK_TRY(std::string id, recording_start(env, options));
//   MK_TRY(std::string draft_id, stop_session(env, std::nullopt, save_options, /*submit=*/true));
//
// Every body blocks its thread (the blocking pool): the start waits for the recorder, the stop and
// the cancel for its threads. Locks, in this order only: the busy registry, the recording slot,
// then `recording_busy_guard`. The slot is held by the start for its whole run, by the other
// commands only to test, take or steer the session; never while a recorder's threads are joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/options.hpp"
#include "commands/recording/env.hpp"
#include "core/error.hpp"
#include "storage/draft.hpp"

namespace mk::commands::recording {

// Time-to-live of the busy entry that covers a stop or a cancel while it finishes the recorder.
inline constexpr std::chrono::seconds kFinalizeBusyTtl{180};
// Free bytes held back on the recordings' file system; a start below them is refused.
inline constexpr std::uint64_t kDiskFloorBytes = 500000000;
// The recording file's nominal data rate (192 kbit/s).
inline constexpr std::uint64_t kRecordingBytesPerSecond = 24000;

// True when `free_bytes` is a reading (not 0) below the floor: a start is refused.
constexpr bool disk_blocks_recording(std::uint64_t free_bytes) {
  return free_bytes >= 1 && free_bytes < kDiskFloorBytes;
}

// Milliseconds of recording that the free bytes above the floor hold, rounded down.
constexpr std::uint64_t recording_ms_above_floor(std::uint64_t free_bytes) {
  const std::uint64_t above = free_bytes > kDiskFloorBytes ? free_bytes - kDiskFloorBytes : 0;
  // above * 1000 overflows only past 18 EB; divide first then.
  if (above > UINT64_MAX / 1000) return above / kRecordingBytesPerSecond * 1000;
  return above * 1000 / kRecordingBytesPerSecond;
}

// The recording status as the page reads it: 2 "paused", 1 "recording", anything else "stopped".
constexpr std::string_view status_text(std::uint8_t status) {
  return status == 2 ? "paused" : status == 1 ? "recording" : "stopped";
}

// The options of a draft that nobody named: the watchdog's and the exit's.
audio::SaveOptions unattended_save_options();

// If `options` name no workspace, the default one (which may be none) becomes theirs; a workspace
// given as the empty text is kept.
void apply_default_org(audio::RecordingOptions& options,
                       const std::optional<std::string>& default_org);

// A retried draft's target: with a workspace given, it and the folder (none clears it) become the
// draft's; without one the draft keeps both, whatever folder is given. Runs inside a store update.
void apply_target(storage::drafts::Draft& draft, const std::optional<std::string>& org_guid,
                  const std::optional<std::string>& folder_guid);

// Starts a recording of `options`: refuses ("recording.already_running",
// "recording.update_in_progress", "recording.finalizing", the drafts store's error without a user,
// "disk.insufficient_space" {available_mb, required_mb}, "recording.cooldown" {remaining_ms}) or
// starts the recorder, puts the session into the slot, starts the tasks beside it and tells the
// pages. The recording id.
Result<std::string> recording_start(const Env& env, audio::RecordingOptions options);

// Emits "recording-state-changed" {status, recording_id, mic_muted, mic_available}.
void emit_state(const Env& env, std::string_view status, const std::string& recording_id,
                bool mic_muted, bool mic_available);

// Stops the recording in the slot (only the recording `id` when given) and makes its draft.
// "recording.not_active" when there is none; else `finalize_stopped_session`'s answer. Whatever
// that was, the status is idle, no workspace is counted, the overlay hidden and the tray updated.
Result<std::string> stop_session(const Env& env, const std::optional<std::string>& id,
                                 const audio::SaveOptions& save, bool submit);

// Stops `session` (already out of the slot) and keeps it as a draft with status recorded: the
// draft's id, or "recording.finalize_failed" (processing failed, no audio on disk: the folder is
// removed) or "recording.save_failed" (the draft could not be written). Starts the upload when
// `submit` and the draft is not suspect.
Result<std::string> finalize_stopped_session(const Env& env,
                                             std::shared_ptr<audio::RecordingSession> session,
                                             const audio::SaveOptions& save, bool submit);

// What a stopped recorder left, as `finalize_stopped_session` notes it.
struct StoppedRecording {
  std::string id;
  std::filesystem::path file;                   // the recording file
  audio::RecordingOptions options;              // devices, workspace, folder, microphone flag
  std::uint64_t elapsed_ms = 0;                 // as published before the stop
  Result<std::string> stopped = std::string();  // the recorder's stop
  bool integrity_failed = false;                // read after the stop
};

// The decisions of `finalize_stopped_session` once the recorder has stopped.
Result<std::string> save_stopped_recording(const Env& env, StoppedRecording stopped,
                                           const audio::SaveOptions& save, bool submit);

// Ends the running recording's busy entry (kind recording) that the start left in the state.
void end_recording_busy_entry(AppState& state);

// The overlay's stop button: pauses the recording, reports it "stopped" and sets the status idle;
// the session stays in the slot. "recording.not_active" when the slot is empty.
Status overlay_stop_recording(const Env& env);

// "recording.not_active"; "recording.capture_finished" once the recorder ended the capture.
Status recording_pause(const Env& env);
// The same refusals. Resuming after the overlay's stop starts the tasks beside the recording
// again (they ended when the status went idle).
Status recording_resume(const Env& env);
// Throws the recording away (folder deleted, cooldown dropped). "recording.not_active".
Status recording_cancel(const Env& env);
// "recording.not_active". A recording without the microphone is left as it is.
Status recording_set_mic_muted(const Env& env, bool muted);

// The tasks beside a running recording: watchdog, system-audio follower, plan-limit poller,
// backend session keeper (unless the limits' system-off switch is on) and free-space poller.
struct RecordingTasks {
  std::string recording_id;
  std::optional<std::string> target_org_guid;
  std::filesystem::path recordings_dir;
  FreeSpaceCell free_space;
  std::chrono::steady_clock::time_point started_at;
};
void spawn_recording_tasks(const Env& env, const RecordingTasks& tasks);
// The same tasks again for the recording `recording_id`, with the arguments they were last
// started with; nothing when they were started for another recording since.
void respawn_recording_tasks(const Env& env, const std::string& recording_id);

// Checks the recording every second and, once its processing thread failed, stops it into a
// draft and emits "recording-stopped" {id, reason "processing_failed", error, draft_id}.
void spawn_processing_watchdog(const Env& env, std::string recording_id);

// One check of the watchdog. True: check again in a second.
bool processing_watchdog_pass(const Env& env, const std::string& recording_id);

}  // namespace mk::commands::recording

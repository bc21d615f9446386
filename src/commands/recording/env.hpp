// commands/recording/env.hpp: what the recording commands and the tasks beside a recording reach
// of the application.
//
// The commands and tasks take an `Env` by value (every member is a shared handle or a function),
// so a task keeps its own copy for as long as it runs. The program builds it from the shell with
// `env_for`; tests fill the members with fakes. Window work is queued to the main thread by the
// members themselves: none of them blocks on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/devices.hpp"
#include "audio/limits.hpp"
#include "audio/options.hpp"
#include "core/error.hpp"

namespace mk {
class AppState;
}
namespace mk::audio {
class RecordingSession;
}
namespace mk::rt {
class Executor;
}
namespace mk::shell {
class Application;
}

namespace mk::commands::recording {

using FreeSpaceCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the backend session keeper of a recording is started with.
struct KeeperArgs {
  std::string recording_id;
  std::filesystem::path draft_dir;
  std::optional<std::string> target_org_guid;
  std::chrono::steady_clock::time_point started_at;
};

// What the commands ask of a session in the slot beyond its getters. The real ones call the
// session; tests replace them to play a recorder whose processing failed or whose stop hangs.
struct RecorderOps {
  // Ends the recording (the session is spent afterwards): the recording file's path or the
  // processing thread's error. Blocks until the recorder's threads end.
  std::function<Result<std::string>(audio::RecordingSession&)> stop;
  // Ends the recording and deletes its folder. Blocks likewise.
  std::function<void(audio::RecordingSession&)> cancel;
  // The processing thread failed (it raised the session's processing-failed flag).
  std::function<bool(const audio::RecordingSession&)> processing_failed;
  // The processing thread has ended, by itself or by failing: the capture is finished.
  std::function<bool(const audio::RecordingSession&)> capture_finished;
};
RecorderOps real_recorder_ops();

struct Env {
  std::shared_ptr<AppState> state;
  rt::Executor* executor = nullptr;  // background tasks and their timers

  // Sends an event to every page; failures are dropped.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;

  // Window and tray work, queued to the main thread.
  std::function<void()> update_tray;          // tray::update
  std::function<void()> hide_overlay;         // overlay::hide_overlay
  std::function<void()> reveal_main;          // overlay::reveal_main
  std::function<void()> show_main;            // tray::show_from_tray with the main window
  std::function<void()> after_start_windows;  // main window to the tray, overlay by status

  // Starts the recorder for `options` in `recordings_dir` (the draft folder is made inside).
  std::function<Result<std::unique_ptr<audio::RecordingSession>>(
      audio::RecordingOptions options, const std::filesystem::path& recordings_dir,
      PlanLimitHandles plan, FreeSpaceCell free_space)>
      start_session;

  // Detached work of later stages; nobody waits for it.
  std::function<void(std::string draft_id)> start_upload;             // upload pipeline
  std::function<void(std::string draft_id)> start_reprocess;          // a draft's existing order
  std::function<void(std::string session_id)> close_backend_session;  // logs its failure
  std::function<void(KeeperArgs args)> spawn_session_keeper;          // backend session
  std::function<void()> tell_detector_cancelled;                      // call detector
  std::function<void()> present_session_dead;  // the unprotected-recording prompt

  // Blocking probes of the machine.
  std::function<std::uint64_t(const std::filesystem::path& dir)> free_bytes;  // 0: no reading
  std::function<Result<api::models::DeviceList>()> list_devices;

  RecorderOps recorder = real_recorder_ops();
};

// The program's environment: the shell's application, its state and `executor`.
Env env_for(shell::Application& app, rt::Executor& executor);

// True when the status is recording or paused and the slot holds the recording `id` (bytes).
bool recording_is_current(AppState& state, std::string_view id);

}  // namespace mk::commands::recording

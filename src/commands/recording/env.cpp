// The program's environment for the recording commands.
#include "commands/recording/env.hpp"

#include <utility>

#include "audio/session.hpp"
#include "calldetect/calldetect.hpp"
#include "commands/recording/host.hpp"
#include "commands/recording/keeper.hpp"
#include "commands/recording/tasks.hpp"
#include "core/logging.hpp"
#include "overlay/overlay.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"
#include "upload/pipeline.hpp"
#include "upload/reprocess.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

}  // namespace

// Every member captures the application pointer and, where state is needed, a weak reference. An
// Env copied into a long task therefore does not keep AppState alive by itself. Window and tray
// members wrap their work in `run_on_main`, so they can be called from blocking threads.
Env env_for(shell::Application& app, rt::Executor& executor) {
  Env env;
  env.state = app.state<AppState>();
  env.executor = &executor;
  shell::Application* a = &app;
  env.emit = [a](std::string_view event, const nlohmann::ordered_json& payload) {
    a->emit_ordered(std::string(event), payload);
  };
  env.update_tray = [a] { shell::run_on_main([a] { tray::update(*a); }); };
  env.hide_overlay = [a] { shell::run_on_main([a] { overlay::hide_overlay(*a); }); };
  env.reveal_main = [a] { shell::run_on_main([a] { overlay::reveal_main(*a); }); };
  env.show_main = [a] {
    shell::run_on_main([a] {
      // When no window named "main" exists, the queued work does nothing.
      if (shell::Window* main = a->window("main")) tray::show_from_tray(*a, *main);
    });
  };
  std::weak_ptr<AppState> weak_state = env.state;
  env.after_start_windows = [a, weak_state] {
    shell::run_on_main([a, weak_state] {
      auto state = weak_state.lock();
      // If the state is gone by the time the main thread runs this, status 0 is passed instead.
      overlay::hide_main_for_recording(*a, state ? state->recording_status.load() : 0);
    });
  };
  env.start_session =
      [a, weak_state](
          audio::RecordingOptions options, const std::filesystem::path& recordings_dir,
          PlanLimitHandles plan,
          FreeSpaceCell free_space) -> Result<std::unique_ptr<audio::RecordingSession>> {
    auto state = weak_state.lock();
    // The state is locked at call time, so a session cannot start after the state is released; the
    // start command gets an internal error instead.
    if (!state) return AppError::internal("the application state is gone");
    return audio::RecordingSession::start(std::move(options), recordings_dir,
                                          app_recorder_host(*a, state), std::move(plan),
                                          std::move(free_space));
  };
  rt::Executor* ex = &executor;
  // The state is locked once here. The spawned task then holds a strong reference until the
  // pipeline returns. If the state is already gone, no task is spawned.
  env.start_upload = [ex, weak_state, emit = env.emit](std::string draft_id) {
    auto state = weak_state.lock();
    if (!state) return;
    ex->spawn_blocking([state, emit, id = std::move(draft_id)] {
      upload::upload_and_process(state->api_client, state->draft_store, state->busy_registry, id,
                                 emit);
    });
  };
  env.start_reprocess = [ex, weak_state, emit = env.emit](std::string draft_id) {
    auto state = weak_state.lock();
    if (!state) return;
    ex->spawn_blocking([state, emit, id = std::move(draft_id)] {
      upload::reprocess(state->api_client, state->draft_store, state->busy_registry, id, emit);
    });
  };
  // Nothing is spawned without a state or an API client. A failed stop is only logged, never
  // reported to the page.
  env.close_backend_session = [ex, weak_state](std::string session_id) {
    auto state = weak_state.lock();
    if (!state || !state->api_client) return;
    ex->spawn_blocking([api = state->api_client, id = std::move(session_id)] {
      if (Status stopped = upload::close_recording_session_once(*api, id); !stopped.ok()) {
        MK_LOG_WARN(kLog, "recording session {}: stop after recording failed: {}", id,
                    stopped.error().message());
      }
    });
  };
  env.tell_detector_cancelled = [a] {
    // The call detector handle may be absent from the application state; the notice is then
    // dropped.
    if (auto handle = a->state<calldetect::CallDetectorHandle>()) {
      handle->send(calldetect::RecordingCancelled{});
    }
  };
  env.present_session_dead = [a] {
    if (auto handle = a->state<calldetect::CallDetectorHandle>()) handle->present_session_dead();
  };
  env.free_bytes = measure_free_bytes;
  env.list_devices = [] { return audio::devices::list_devices(); };
  // The keeper runs on a copy of this environment (taken before this member is set).
  env.spawn_session_keeper = [base = env](KeeperArgs args) {
    spawn_session_keeper(base, std::move(args));
  };
  return env;
}

}  // namespace mk::commands::recording

// The program's environment for the recording commands.
#include "commands/recording/env.hpp"

#include "audio/session.hpp"
#include "commands/recording/tasks.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {

Env env_for(shell::Application& app, rt::Executor& executor) {
  Env env;
  env.state = app.state<AppState>();
  env.executor = &executor;
  shell::Application* a = &app;
  env.emit = [a](std::string_view event, const nlohmann::ordered_json& payload) {
    a->emit(std::string(event), nlohmann::json(payload));
  };
  env.update_tray = [] {};
  env.hide_overlay = [] {};
  env.reveal_main = [] {};
  env.show_main = [] {};
  env.after_start_windows = [] {};
  env.start_upload = [](std::string) {};
  env.close_backend_session = [](std::string) {};
  env.spawn_session_keeper = [](KeeperArgs) {};
  env.tell_detector_cancelled = [] {};
  env.free_bytes = measure_free_bytes;
  env.list_devices = [] { return audio::devices::list_devices(); };
  return env;
}

}  // namespace mk::commands::recording

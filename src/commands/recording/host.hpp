// commands/recording/host.hpp: the application as a recording's own threads reach it.
#pragma once

#include <memory>

#include "audio/events.hpp"

namespace mk {
class AppState;
}
namespace mk::shell {
class Application;
}

namespace mk::commands::recording {

// Events go to every page of `app`; the cooldown calls go to the state's recording cooldown; tray
// and overlay work is queued to the main thread. `app` must outlive the recording.
std::shared_ptr<audio::RecorderHost> app_recorder_host(shell::Application& app,
                                                       std::shared_ptr<AppState> state);

}  // namespace mk::commands::recording

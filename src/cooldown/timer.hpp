// cooldown/timer.hpp: the background task that follows the recording cooldown.
//
// For now only its start; refreshing the tray, announcing the end of the cooldown and re-prompting
// through the call detector come with the cooldown itself.
#pragma once

#include <memory>

namespace mk::shell {
class Application;
}
namespace mk::rt {
class Executor;
}

namespace mk::cooldown {

class RecordingCooldown;

// Starts the task for the application state's shared cooldown. Main thread; returns at once.
void spawn_timer(shell::Application& app, rt::Executor& executor,
                 std::shared_ptr<RecordingCooldown> cooldown);

}  // namespace mk::cooldown

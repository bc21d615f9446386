#include "cooldown/timer.hpp"

namespace mk::cooldown {

void spawn_timer(shell::Application& app, rt::Executor& executor,
                 std::shared_ptr<RecordingCooldown> cooldown) {
  (void)app;
  (void)executor;
  (void)cooldown;
}

}  // namespace mk::cooldown

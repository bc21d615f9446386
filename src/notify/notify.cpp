#include "notify/notify.hpp"

namespace mk::notify {

void install(shell::Application& app) { (void)app; }

void spawn_hidden_poller(shell::Application& app, rt::Executor& executor) {
  (void)app;
  (void)executor;
}

}  // namespace mk::notify

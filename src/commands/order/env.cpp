/*
 * Builds an import `Env` from the app state's backend client, busy registry and data folder. Its
 * emit forwards each event to the application.
 */
#include "commands/order/env.hpp"

#include <string>

#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands::order {

Env env_for(shell::Application& app, const std::shared_ptr<AppState>& state) {
  Env env;
  env.api = state->api_client;
  env.busy = state->busy_registry;
  env.data_dir = state->data_dir;
  shell::Application* a = &app;
  // Only a raw pointer to the application is captured, so the returned `Env` must not outlive
  // `app`.
  env.emit = [a](std::string_view event, const nlohmann::ordered_json& payload) {
    a->emit_ordered(std::string(event), payload);
  };
  return env;
}

}  // namespace mk::commands::order

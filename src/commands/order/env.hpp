// commands/order/env.hpp: what the media import commands reach of the application.
//
// Taken by value (every member is a shared handle or a function). The program builds it with
// `env_for`; tests fill it with a backend client on the test server, a registry and a folder.
#pragma once

#include <filesystem>
#include <memory>

#include "upload/outcome.hpp"

namespace mk {
class AppState;
}
namespace mk::api {
class ApiClient;
}
namespace mk::busy {
class BusyRegistry;
}
namespace mk::shell {
class Application;
}

namespace mk::commands::order {

struct Env {
  std::shared_ptr<const api::ApiClient> api;
  std::shared_ptr<busy::BusyRegistry> busy;
  std::filesystem::path data_dir;  // holds the scratch folder "upload_extract"
  upload::Emit emit;               // to every page; failures are dropped
};

Env env_for(shell::Application& app, const std::shared_ptr<AppState>& state);

}  // namespace mk::commands::order

// Restarting the program after an update.
#include "commands/table.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// The exit path holds any exit while an install runs; the page asks for the restart only once
// the install is done, so the flag is cleared first to let it through.
Answer app_relaunch(Call& call) {
  MK_TRY(auto state, call.state());
  shell::Application& app = call.app();
  state->update_installing = false;
  app.restart();
  return nullptr;
}

const CommandRow kPermissionRows[] = {
    {.name = "app_relaunch", .mode = Mode::AtOnce, .handler = bind<app_relaunch>},
};

}  // namespace

std::span<const CommandRow> permission_rows() { return kPermissionRows; }

}  // namespace mk::commands

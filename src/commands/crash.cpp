// The crash report's command.
#include "core/crash.hpp"

#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// The last crash report's text, once; null when there is none.
Answer take_crash_report(Call& call) {
  MK_TRY(auto state, call.state());
  auto report = crash::take_report(state->data_dir);
  if (!report) return nullptr;
  return nlohmann::ordered_json(std::move(*report));
}

const CommandRow kCrashRows[] = {
    {.name = "take_crash_report", .mode = Mode::AtOnce, .handler = bind<take_crash_report>},
};

}  // namespace

std::span<const CommandRow> crash_rows() { return kCrashRows; }

}  // namespace mk::commands

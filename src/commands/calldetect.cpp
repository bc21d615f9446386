// The call detector's commands.
#include "calldetect/calldetect.hpp"

#include <memory>
#include <optional>
#include <string>

#include "callprompt/callprompt.hpp"
#include "commands/table.hpp"

namespace mk::commands {
namespace {

// The prompt the window shows or last showed, as the page reads it back; null when none.
Answer calldetect_get_pending(Call& call) {
  MK_TRY(auto handle, call.handle());
  std::optional<calldetect::PromptContent> pending = handle->pending();
  if (!pending) return nullptr;
  return calldetect::to_json(*pending);
}

Answer calldetect_prompt_shown(Call& call, std::string call_id) {
  MK_TRY(auto handle, call.handle());
  handle->send(calldetect::PromptShown{.call_id = std::move(call_id)});
  return nullptr;
}

Answer calldetect_prompt_menu(Call& call, bool open) {
  shell::Application& app = call.app();
  callprompt::set_menu_open(app, open);
  return nullptr;
}

// Empties the slot before hiding, so a page that reloads meanwhile finds nothing to show.
Answer calldetect_prompt_closed(Call& call) {
  shell::Application& app = call.app();
  MK_TRY(auto handle, call.handle());
  handle->clear_pending();
  callprompt::hide(app);
  return nullptr;
}

Answer calldetect_dismiss(Call& call, std::string call_id, bool ignore_app) {
  MK_TRY(auto handle, call.handle());
  handle->send(calldetect::Dismiss{.call_id = std::move(call_id), .ignore_app = ignore_app});
  return nullptr;
}

Answer calldetect_set_config(Call& call, calldetect::DetectorConfig config) {
  MK_TRY(auto handle, call.handle());
  handle->send(calldetect::SetConfig{.config = std::move(config)});
  return nullptr;
}

// Simulates a detected (or ended) call in debug builds; this build refuses it. The application
// handle comes first (it cannot fail and is not used here), then the detector's, before the flags.
Answer calldetect_debug_trigger(Call&, std::shared_ptr<calldetect::CallDetectorHandle> handle,
                                bool ended, bool automatic) {
  (void)handle;
  (void)ended;
  (void)automatic;
  return AppError::internal("debug builds only");
}

const CommandRow kCalldetectRows[] = {
    {.name = "calldetect_get_pending", .mode = Mode::Task, .handler = bind<calldetect_get_pending>},
    {.name = "calldetect_prompt_shown",
     .mode = Mode::Task,
     .handler = bind<calldetect_prompt_shown, "callId">},
    {.name = "calldetect_prompt_menu",
     .mode = Mode::Task,
     .handler = bind<calldetect_prompt_menu, "open">},
    {.name = "calldetect_prompt_closed",
     .mode = Mode::Task,
     .handler = bind<calldetect_prompt_closed>},
    {.name = "calldetect_dismiss",
     .mode = Mode::Task,
     .handler = bind<calldetect_dismiss, "callId", "ignoreApp">},
    {.name = "calldetect_set_config",
     .mode = Mode::Task,
     .handler = bind<calldetect_set_config, "config">},
    {.name = "calldetect_debug_trigger",
     .mode = Mode::Task,
     .handler = bind<calldetect_debug_trigger, "ended", "auto">},
};

}  // namespace

std::span<const CommandRow> calldetect_rows() { return kCalldetectRows; }

}  // namespace mk::commands

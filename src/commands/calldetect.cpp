// The call detector's commands.
#include "calldetect/calldetect.hpp"

#include <optional>

#include "commands/table.hpp"

namespace mk::commands {
namespace {

// Simulates a detected (or ended) call in debug builds; this build refuses it.
Answer calldetect_debug_trigger(Call& call) {
  // The application handle comes first; it cannot fail and is not used here.
  MK_TRY(auto handle, call.handle());
  MK_TRY(auto ended, call.arg<std::optional<bool>>("ended"));
  MK_TRY(auto automatic, call.arg<std::optional<bool>>("auto"));
  (void)handle;
  (void)ended;
  (void)automatic;
  return AppError::internal("debug builds only");
}

const CommandRow kCalldetectRows[] = {
    {.name = "calldetect_debug_trigger", .mode = Mode::Task, .handler = calldetect_debug_trigger},
};

}  // namespace

std::span<const CommandRow> calldetect_rows() { return kCalldetectRows; }

}  // namespace mk::commands

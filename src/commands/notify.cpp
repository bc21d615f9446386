// Desktop notifications: the page switches them on and off.
#include "notify/notify.hpp"
#include "commands/table.hpp"

namespace mk::commands {
namespace {

Answer notifications_set_enabled(Call&, bool enabled) {
  notify::OS_ENABLED.store(enabled);
  return nullptr;
}

const CommandRow kNotifyRows[] = {
    {.name = "notifications_set_enabled",
     .mode = Mode::AtOnce,
     .handler = bind<notifications_set_enabled, "enabled">},
};

}  // namespace

std::span<const CommandRow> notify_rows() { return kNotifyRows; }

}  // namespace mk::commands

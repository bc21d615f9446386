// Desktop notifications: the page switches them on and off.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> notify_rows() { return {}; }

}  // namespace mk::commands

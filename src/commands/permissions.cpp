// Restarting the program after an update.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> permission_rows() { return {}; }

}  // namespace mk::commands

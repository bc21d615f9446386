// The update policy, the install guard and the download mark.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> update_rows() { return {}; }

}  // namespace mk::commands

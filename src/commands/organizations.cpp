// The page's commands over team workspaces: creation, renaming, invitations, members and usage.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> organization_rows() { return {}; }

}  // namespace mk::commands

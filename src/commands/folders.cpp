// The page's commands over a workspace's folders: the list, the icons, changes and moving recordings.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> folder_rows() { return {}; }

}  // namespace mk::commands

// The program's release notes, page by page.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> release_notes_rows() { return {}; }

}  // namespace mk::commands

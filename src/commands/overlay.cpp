// The overlay's layout and its device menu window.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> overlay_rows() { return {}; }

}  // namespace mk::commands

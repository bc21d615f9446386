// The page's commands of the recordings library: llm.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> llm_rows() { return {}; }

}  // namespace mk::commands

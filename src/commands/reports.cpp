// The page's commands of the recordings library: reports.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> report_rows() { return {}; }

}  // namespace mk::commands

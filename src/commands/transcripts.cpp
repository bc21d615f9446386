// The page's commands of the recordings library: transcripts.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> transcript_rows() { return {}; }

}  // namespace mk::commands

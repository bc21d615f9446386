// The user's feedback, sent with the newest log lines.
#include "commands/table.hpp"

namespace mk::commands {

std::span<const CommandRow> feedback_rows() { return {}; }

}  // namespace mk::commands

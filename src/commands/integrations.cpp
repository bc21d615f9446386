// The page's commands: The cloud MCP access: summary, connected apps, personal tokens, the
// instructions file.
#include "commands/table.hpp"

namespace mk::commands {
namespace {

const CommandRow kRows[] = {
    {.name = "", .mode = Mode::Invalid, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> integration_rows() {
  return std::span<const CommandRow>(kRows).first(0);
}

}  // namespace mk::commands

// The page's commands: Report templates, template drafts, test runs and report runs.
#include "commands/table.hpp"

namespace mk::commands {
namespace {

const CommandRow kRows[] = {
    {.name = "", .mode = Mode::Invalid, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> smart_report_rows() {
  return std::span<const CommandRow>(kRows).first(0);
}

}  // namespace mk::commands

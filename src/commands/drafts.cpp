// The page's commands over the local drafts: each decodes its arguments and calls the body in
// commands/recording/drafts.hpp.
#include <optional>
#include <string>

#include "commands/recording/drafts.hpp"
#include "commands/recording/env.hpp"
#include "commands/table.hpp"

namespace mk::commands {
namespace {

namespace rec = recording;

const CommandRow kDraftRows[] = {
    {.name = "drafts_placeholder_until_built", .mode = Mode::Task, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> draft_rows() { return std::span(kDraftRows).first(0); }

}  // namespace mk::commands

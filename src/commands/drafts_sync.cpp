// The commands that bring drafts up to date with the backend: the reconciliation pass and the
// stale-draft check of the drafts list.
#include "commands/recording/env.hpp"
#include "commands/recording/reconcile.hpp"
#include "commands/table.hpp"

namespace mk::commands {
namespace {

namespace rec = recording;

const CommandRow kDraftSyncRows[] = {
    {.name = "drafts_sync_placeholder_until_built", .mode = Mode::Task, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> draft_sync_rows() { return std::span(kDraftSyncRows).first(0); }

}  // namespace mk::commands

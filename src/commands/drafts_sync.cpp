// The commands that bring drafts up to date with the backend: the reconciliation pass and the
// stale-draft check of the drafts list.
#include <utility>

#include "commands/recording/env.hpp"
#include "commands/recording/reconcile.hpp"
#include "commands/table.hpp"

namespace mk::commands {
namespace {

namespace rec = recording;

Answer drafts_resolve_processing(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return nlohmann::ordered_json(
      rec::resolve_pending_drafts(rec::env_for(call.app(), call.executor())));
}

Answer drafts_check_stale(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  auto drafts = rec::drafts_check_stale(rec::env_for(call.app(), call.executor()));
  if (!drafts.ok()) return std::move(drafts).error();
  return std::move(drafts).value();
}

const CommandRow kDraftSyncRows[] = {
    {.name = "drafts_resolve_processing",
     .mode = Mode::Task,
     .handler = bind<drafts_resolve_processing>},
    {.name = "drafts_check_stale", .mode = Mode::Task, .handler = bind<drafts_check_stale>},
};

}  // namespace

std::span<const CommandRow> draft_sync_rows() { return kDraftSyncRows; }

}  // namespace mk::commands

// upload/reprocess.hpp: a retried draft that already has an order: adopt the order's result,
// process the same order again, or start over with a full upload when the order is gone.
//
// Blocks its thread (the blocking pool).
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "upload/outcome.hpp"

namespace mk::api {
class ApiClient;
}
namespace mk::storage::drafts {
class DraftStore;
}
namespace mk::busy {
class BusyRegistry;
}

namespace mk::upload {

enum class ReprocessOutcome { Resubmitted, AlreadyProcessed, OrderGone };

// The whole reprocessing of `draft_id`; every outcome ends in the draft, the log and the events.
void reprocess(std::shared_ptr<api::ApiClient> api,
               std::shared_ptr<storage::drafts::DraftStore> store,
               std::shared_ptr<busy::BusyRegistry> busy, const std::string& draft_id,
               const Emit& emit);

// The status check and resubmission, under a busy entry of kind order_submit.
Result<ReprocessOutcome> reprocess_inner(const storage::drafts::Draft& draft,
                                         const std::string& draft_id, const api::ApiClient& api,
                                         storage::drafts::DraftStore& store,
                                         busy::BusyRegistry& busy, const Emit& emit);

}  // namespace mk::upload

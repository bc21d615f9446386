// upload/submit.hpp: starting an order's processing in the draft's target workspace and taking
// its first answer into the draft.
//
// Block their thread (the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "core/error.hpp"
#include "storage/draft.hpp"
#include "upload/outcome.hpp"

namespace mk::storage::drafts {
class DraftStore;
}

namespace mk::upload {

// The rule of `own_workspace_guid` over a listing, in list order; none when nothing is owned.
std::optional<std::string> choose_own_workspace(
    const std::vector<api::models::Organization>& workspaces, std::int64_t user_id);

// The signed-in user's own workspace: the first owned one of type "personal", else the first
// owned one; Api "no_own_workspace" when none (or the store has no user). Lists the workspaces.
Result<std::string> own_workspace_guid(const api::ApiClient& api,
                                       const storage::drafts::DraftStore& store);

// Processes the order in the draft's target (or own) workspace and folder, reads its status once
// and writes the outcome into the draft; emits "processing-status" "processing". The draft copy
// is the caller's (read at its start).
Status submit_order(const std::string& draft_id, const storage::drafts::Draft& draft,
                    const std::string& order_code, const api::ApiClient& api,
                    storage::drafts::DraftStore& store, const Emit& emit);

// Logs the backend's view of the files' durations next to the draft's; never fails.
void log_server_duration(const api::ApiClient& api, const std::string& order_code,
                         const std::string& draft_id, const storage::drafts::Draft& draft);

}  // namespace mk::upload

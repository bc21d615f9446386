// commands/recording/reconcile.hpp: bringing drafts that wait on the backend up to date — the
// reconciliation pass, the look-up of a draft's recording on the service, and the stale-draft
// check of the drafts list.
//
// All block their thread (the blocking pool). One reconciliation pass runs at a time (busy kind
// draft_resolve, kept alive while it runs); a second caller gets 0 at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/models/library.hpp"
#include "commands/recording/env.hpp"
#include "core/error.hpp"
#include "storage/draft.hpp"
#include "upload/outcome.hpp"

namespace mk::commands::recording {

// One pass over the drafts that still wait on the backend; the number of drafts it changed.
// Emits "drafts-changed" once when that is above 0. Never fails.
std::uint32_t resolve_pending_drafts(const Env& env);

// Applies a stuck verdict to a draft that is still processing; true when it changed the draft.
bool apply_stuck_verdict(const Env& env, const std::string& draft_id,
                         const std::string& order_code, const upload::StuckVerdict& verdict);

// The draft's target workspace, else the user's own one ("no_own_workspace").
Result<std::string> org_guid_for_draft(const Env& env, const storage::drafts::Draft& draft);

// Workspace, its first 50 recordings, the match; nothing on any failure.
std::optional<api::models::ConferenceListItem> find_conference_for_stuck_draft(
    const Env& env, const storage::drafts::Draft& draft);

// Writes a matched recording's id and state into the draft.
Status update_draft_from_conference(const Env& env, const std::string& draft_id,
                                    const api::models::ConferenceListItem& recording);

// The recording's name (trimmed) becomes the draft's topic and its file's name.
void apply_server_name(const Env& env, const std::string& draft_id,
                       const std::optional<std::string>& name);

// The stale-draft check: fails interrupted drafts, looks up processing ones, reconciles, refines
// recovered drafts' durations; the drafts list afterwards ([] with nobody signed in).
Result<nlohmann::ordered_json> drafts_check_stale(const Env& env);

// The look-up of one processing draft in its workspace's first 20 recordings.
Status resolve_processing_draft(const Env& env, const storage::drafts::Draft& draft);

}  // namespace mk::commands::recording

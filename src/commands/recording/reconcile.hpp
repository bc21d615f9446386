// commands/recording/reconcile.hpp: bringing drafts that wait on the backend up to date — the
// reconciliation pass, the look-up of a draft's recording on the service, and the stale-draft
// check of the drafts list.
//
// All block their thread (the blocking pool). One reconciliation pass runs at a time (busy kind
// draft_resolve, kept alive while it runs); a second caller gets 0 at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/models/library.hpp"
#include "commands/matching.hpp"
#include "commands/recording/env.hpp"
#include "core/error.hpp"
#include "media/probe.hpp"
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

// A recording found for a draft, and how it was recognised.
struct FoundConference {
  api::models::ConferenceListItem item;
  matching::MatchKind kind = matching::MatchKind::ById;
};

// Workspace, its first 50 recordings, the match; nothing on any failure.
std::optional<FoundConference> find_match_for_stuck_draft(const Env& env,
                                                          const storage::drafts::Draft& draft);
// The same, the recording only.
std::optional<api::models::ConferenceListItem> find_conference_for_stuck_draft(
    const Env& env, const storage::drafts::Draft& draft);

// Writes a matched recording's id and state into the draft. A match by title only links the
// recording (`conference_id`) and leaves the draft's status and errors alone.
Status update_draft_from_conference(const Env& env, const std::string& draft_id,
                                    const api::models::ConferenceListItem& recording);
Status update_draft_from_conference(const Env& env, const std::string& draft_id,
                                    const api::models::ConferenceListItem& recording,
                                    matching::MatchKind kind);

// The recording's name (trimmed) becomes the draft's topic and its file's name.
void apply_server_name(const Env& env, const std::string& draft_id,
                       const std::optional<std::string>& name);

// The stale-draft check: fails interrupted drafts, looks up processing ones, reconciles, refines
// recovered drafts' durations; the drafts list afterwards ([] with nobody signed in). A draft
// that an upload or reprocessing holds (its in-flight key) is left to it.
Result<nlohmann::ordered_json> drafts_check_stale(const Env& env);

// The media probe the duration refinement asks (tests hand in their own).
using ProbeFn = std::function<media::probe::ProbeResult(const std::filesystem::path&)>;
Result<nlohmann::ordered_json> drafts_check_stale(const Env& env, const ProbeFn& probe);

// The look-up of one processing draft in its workspace's first 20 recordings.
Status resolve_processing_draft(const Env& env, const storage::drafts::Draft& draft);

}  // namespace mk::commands::recording

// commands/matching.hpp: which recording on the service a local draft became.
//
// By id: the recording's `draft_id` is the draft's id, or the id followed by "-". By title, only
// for a draft that never got an order: a recording without a `draft_id` whose title is the
// draft's name (with or without ".mp3"), made by the same user after the draft. Among the
// candidates the newest wins. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "api/models/library.hpp"
#include "storage/draft.hpp"

namespace mk::matching {

// How a recording was recognised.
enum class MatchKind { ById, ByTitle };

struct Match {
  const api::models::ConferenceListItem* item = nullptr;
  MatchKind kind = MatchKind::ById;
};

// `user_id`: the signed-in user (title matches need it; none: no title match).
std::optional<Match> find_conference_for_draft(
    std::span<const api::models::ConferenceListItem> items, const storage::drafts::Draft& draft,
    std::optional<std::int64_t> user_id);

}  // namespace mk::matching

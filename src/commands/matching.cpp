#include "commands/matching.hpp"

namespace mk::matching {

std::optional<Match> find_conference_for_draft(std::span<const api::models::ConferenceListItem>,
                                               const storage::drafts::Draft&,
                                               std::optional<std::int64_t>) {
  return std::nullopt;
}

}  // namespace mk::matching

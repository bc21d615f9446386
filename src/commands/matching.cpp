#include "commands/matching.hpp"

#include <string>
#include <string_view>

#include "core/dates.hpp"

namespace mk::matching {
namespace {

using api::models::ConferenceListItem;

bool belongs_by_id(const ConferenceListItem& item, const std::string& draft_id) {
  if (!item.draft_id) return false;
  const std::string& d = *item.draft_id;
  if (d == draft_id) return true;
  return d.size() > draft_id.size() && d.compare(0, draft_id.size(), draft_id) == 0 &&
         d[draft_id.size()] == '-';
}

bool ends_with_mp3(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".mp3";
}

// A recording made before the draft was finalized cannot be this draft's; an unreadable date
// proves nothing either way, so it does not match.
bool made_after(const ConferenceListItem& item, const storage::drafts::Draft& draft) {
  const auto made = dates::parse_iso8601_ms(item.creation_date);
  if (!made) return false;
  return *made >= static_cast<std::int64_t>(draft.created_at) * 1000;
}

bool matches_by_title(const ConferenceListItem& item, const storage::drafts::Draft& draft,
                      std::int64_t user_id) {
  if (item.draft_id && !item.draft_id->empty()) return false;
  if (item.conference.guid.empty()) return false;
  if (item.user.id != user_id) return false;
  const std::string& name = draft.topic.empty() ? draft.filename : draft.topic;
  const std::string with_ext = ends_with_mp3(name) ? name : name + ".mp3";
  auto same = [&](const std::optional<std::string>& title) {
    return title && (*title == name || *title == with_ext);
  };
  if (!same(item.topic) && !same(item.conference.topic)) return false;
  return made_after(item, draft);
}

// Greatest creation date as text, then greatest id; on a full tie the later item.
bool newer_or_same(const ConferenceListItem& a, const ConferenceListItem& b) {
  if (a.creation_date != b.creation_date) return a.creation_date > b.creation_date;
  return a.id >= b.id;
}

}  // namespace

std::optional<Match> find_conference_for_draft(std::span<const ConferenceListItem> items,
                                               const storage::drafts::Draft& draft,
                                               std::optional<std::int64_t> user_id) {
  bool any_by_id = false;
  const ConferenceListItem* best = nullptr;
  for (const auto& item : items) {
    if (!belongs_by_id(item, draft.id)) continue;
    any_by_id = true;
    if (item.conference.guid.empty()) continue;
    if (best == nullptr || newer_or_same(item, *best)) best = &item;
  }
  if (any_by_id) {
    if (best == nullptr) return std::nullopt;
    return Match{.item = best, .kind = MatchKind::ById};
  }

  // A title says little: only a draft that never reached an order, only a recording of the same
  // user made after the draft.
  if (draft.order_code || !user_id) return std::nullopt;
  for (const auto& item : items) {
    if (!matches_by_title(item, draft, *user_id)) continue;
    if (best == nullptr || newer_or_same(item, *best)) best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return Match{.item = best, .kind = MatchKind::ByTitle};
}

}  // namespace mk::matching

// Which recording on the service a draft became: by id, else by title under the title rule's
// limits (no order, same user, made after the draft), the newest candidate winning.
#include "commands/matching.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mk::matching {
namespace {

using api::models::ConferenceListItem;
using storage::drafts::Draft;

// The signed-in user passed to most rows; items default to this owner, so the title rule's
// same-user check passes unless a row sets user 7.
constexpr std::int64_t kUser = 42;
// The draft was finalized at 2023-11-14T22:13:20Z.
constexpr std::uint64_t kCreatedAt = 1700000000;
// Both times lie on the draft's day: 22:20:00 is after the draft's 22:13:20 and 22:00:00 is before
// it, so items made at kBefore can still match by id but fail the title rule.
constexpr char kAfter[] = "2023-11-14T22:20:00";
constexpr char kBefore[] = "2023-11-14T22:00:00";

// Each field defaults to an item made after the draft by kUser, with no draft id and no topic, so
// a row sets only what it tests; the guid defaults to empty.
struct ItemSpec {
  std::int64_t id = 1;
  std::string guid;  // the recording's conference guid
  std::optional<std::string> draft_id;
  std::optional<std::string> topic;
  std::optional<std::string> conference_topic;
  std::string created = kAfter;
  std::int64_t user = kUser;
};

// The spec's topic goes to the item's own topic and conference_topic to the conference's topic;
// the rows show that the title rule reads both.
ConferenceListItem item(const ItemSpec& s) {
  ConferenceListItem i;
  i.id = s.id;
  i.creation_date = s.created;
  i.draft_id = s.draft_id;
  i.topic = s.topic;
  i.conference.guid = s.guid;
  i.conference.topic = s.conference_topic;
  i.user.id = s.user;
  return i;
}

// "d1" is the id the by-id rows compare against ("d1" and "d1-2" match, "d12" does not), "Standup"
// is the title, and the file name stands in when a row clears the topic; no order code is set.
Draft draft() {
  Draft d;
  d.id = "d1";
  d.filename = "d1.mp3";
  d.topic = "Standup";
  d.created_at = kCreatedAt;
  return d;
}

TEST(Matching, TheRuleAsATable) {
  struct Row {
    const char* name;
    std::vector<ItemSpec> items;
    // Applied after draft() builds the draft, so every row starts from the same draft.
    std::function<void(Draft&)> adjust;  // null: the draft as made
    // The signed-in user; none is still enough for an id match but not for a title match.
    std::optional<std::int64_t> user;
    std::optional<std::string> guid;  // the chosen recording; none: no match
    // Defaults to ById, so only the title rows name their kind.
    MatchKind kind = MatchKind::ById;
  };
  // A worked tie-break: in "newest date wins", id 9 at 10:00 loses to id 1 at 11:00, so the date
  // is compared before the id, and the id only when the dates are equal.
  const std::vector<Row> rows = {
      {"same id", {{.guid = "g1", .draft_id = "d1"}}, nullptr, kUser, "g1"},
      {"id and a hyphen", {{.guid = "g1", .draft_id = "d1-2"}}, nullptr, kUser, "g1"},
      {"id and a digit is another draft", {{.guid = "g1", .draft_id = "d12"}}, nullptr, kUser,
       std::nullopt},
      {"by id, whoever made it and whenever",
       {{.guid = "g1", .draft_id = "d1", .created = kBefore, .user = 7}},
       [](Draft& d) { d.order_code = "o-1"; }, std::nullopt, "g1"},
      {"by-id items without a guid stop the title rule",
       {{.id = 1, .guid = "", .draft_id = "d1"}, {.id = 2, .guid = "g2", .topic = "Standup"}},
       nullptr, kUser, std::nullopt},
      {"another draft's recording never matches by title",
       {{.guid = "g1", .draft_id = "other", .topic = "Standup"}}, nullptr, kUser, std::nullopt},
      {"title", {{.guid = "g1", .topic = "Standup"}}, nullptr, kUser, "g1", MatchKind::ByTitle},
      {"an empty draft_id is none",
       {{.guid = "g1", .draft_id = "", .topic = "Standup"}},
       nullptr, kUser, "g1", MatchKind::ByTitle},
      {"conference topic with the extension",
       {{.guid = "g1", .conference_topic = "Standup.mp3"}},
       nullptr, kUser, "g1", MatchKind::ByTitle},
      {"empty topic: the file name", {{.guid = "g1", .topic = "d1.mp3"}},
       [](Draft& d) { d.topic.clear(); }, kUser, "g1", MatchKind::ByTitle},
      {"a name with the extension does not match one without",
       {{.guid = "g1", .topic = "d1"}}, [](Draft& d) { d.topic.clear(); }, kUser, std::nullopt},
      {"title match without a guid", {{.guid = "", .topic = "Standup"}}, nullptr, kUser,
       std::nullopt},
      {"title, but the draft got an order", {{.guid = "g1", .topic = "Standup"}},
       [](Draft& d) { d.order_code = "o-1"; }, kUser, std::nullopt},
      {"title, made before the draft", {{.guid = "g1", .topic = "Standup", .created = kBefore}},
       nullptr, kUser, std::nullopt},
      {"title, made in the draft's second", {{.guid = "g1", .topic = "Standup",
                                              .created = "2023-11-14T22:13:20.250Z"}},
       nullptr, kUser, "g1", MatchKind::ByTitle},
      {"title, an unreadable date", {{.guid = "g1", .topic = "Standup", .created = "yesterday"}},
       nullptr, kUser, std::nullopt},
      {"title, another user", {{.guid = "g1", .topic = "Standup", .user = 7}}, nullptr, kUser,
       std::nullopt},
      {"title, nobody signed in", {{.guid = "g1", .topic = "Standup"}}, nullptr, std::nullopt,
       std::nullopt},
      {"newest date wins",
       {{.id = 9, .guid = "old", .draft_id = "d1", .created = "2023-11-15T10:00:00"},
        {.id = 1, .guid = "new", .draft_id = "d1-1", .created = "2023-11-15T11:00:00"}},
       nullptr, kUser, "new"},
      {"equal dates: the greater id",
       {{.id = 5, .guid = "big", .draft_id = "d1"}, {.id = 3, .guid = "small", .draft_id = "d1"}},
       nullptr, kUser, "big"},
      {"equal date and id: the later item",
       {{.id = 5, .guid = "first", .topic = "Standup"},
        {.id = 5, .guid = "second", .topic = "Standup"}},
       nullptr, kUser, "second", MatchKind::ByTitle},
      {"no items", {}, nullptr, kUser, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ConferenceListItem> items;
    for (const auto& s : row.items) items.push_back(item(s));
    Draft d = draft();
    if (row.adjust) row.adjust(d);
    const auto match = find_conference_for_draft(items, d, row.user);
    // An assertion rather than an expectation: a wrong presence ends the row's checks before the
    // dereference below.
    ASSERT_EQ(match.has_value(), row.guid.has_value());
    // A row that expects no match has nothing more to check.
    if (!match) continue;
    EXPECT_EQ(match->item->conference.guid, *row.guid);
    EXPECT_EQ(match->kind, row.kind);
  }
}

}  // namespace
}  // namespace mk::matching

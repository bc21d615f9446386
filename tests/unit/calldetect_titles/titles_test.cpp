// The window-title matchers: which platform a list of titles names, how strongly, and the two
// helpers they lean on, as tables of titles that break the obvious readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calldetect/titles.hpp"

namespace mk::calldetect {
namespace {

// "Meet strong", "Other(\"Discord\") weak", or "none".
std::string verdict(const std::optional<TitleMatch>& m) {
  if (!m) return "none";
  return m->platform.debug() + (m->weak ? " weak" : " strong");
}

struct TitleRow {
  const char* title;
  const char* expected;
};

TEST(MatchPlatform, OneTitle) {
  const TitleRow rows[] = {
      // Zoom
      {"Zoom Meeting", "Zoom strong"},
      {"Zoom Webinar - Quarterly", "Zoom strong"},
      {"Zoom Workplace", "none"},
      // Meet codes, after each of the three dashes, with or without an unread counter
      {"(2) Meet – abc-defg-hij", "Meet strong"},
      {"Meet — abc-defg-hij - Google Chrome", "Meet strong"},
      {"Meet - abc-defg-hij", "Meet strong"},
      {"Meet -   abc-defg-hij", "Meet strong"},  // blanks before the word
      {"MEET – ABC-DEFG-HIJ", "Meet strong"},    // lower-cased first
      {"Meet – 123-4", "Meet weak"},             // one dash: no code, still the brand
      {"Meet – abc_defg-hij", "Meet weak"},      // not only letters, digits and dashes
      {"Meet – abc-dé-hij", "Meet weak"},        // a non-ASCII letter
      {"Meet – Team sync", "Meet weak"},
      {"Meet – ", "Meet weak"},
      {"Meet –abc-defg-hij", "Meet weak"},  // no blank after the dash: only the brand
      {"Meet ", "none"},                    // nothing after the blank
      {"Meeting notes", "none"},
      {"Meet: the team", "none"},
      {"Google Meet", "Meet weak"},
      {"Weekly – Google Meet", "Meet weak"},
      // The first occurrence of a separator decides for that separator; the next one gets its turn
      {"Meet – notes | Meet - abc-defg-hij", "Meet strong"},
      {"Meet – notes | Meet – abc-defg-hij", "Meet weak"},
      // Telemost: both words of a pair
      {"Звонок в Телемосте", "Telemost strong"},
      {"Телемост", "none"},
      {"Telemost call", "Telemost strong"},
      {"Yandex Telemost", "none"},
      // Teams: a meeting word, optional blanks, then "|"
      {"Meeting | Microsoft Teams", "Teams strong"},
      {"(3) Meeting| Microsoft Teams", "Teams strong"},
      {"Besprechung   | Microsoft Teams", "Teams strong"},
      {"Собрание | Microsoft Teams", "Teams strong"},
      {"会議 | Microsoft Teams", "Teams strong"},
      {"Chat | Microsoft Teams", "none"},
      {"Meeting with Anna | Microsoft Teams", "none"},
      {"Meeting | Teams", "none"},
      {"Meet | Microsoft Teams", "Teams strong"},  // "meet" is one of the words too
      // Slack
      {"Slack | huddle with Anna", "Slack strong"},
      {"Huddle: design", "Slack strong"},
      {"Slack | general", "none"},
      {"huddle notes", "none"},
      // The weak platforms
      {"SaluteJazz", "SaluteJazz weak"},
      {"МТС Линк — вебинар", "MtsLink weak"},
      {"MTS Link", "MtsLink weak"},
      {"mts-link.ru", "MtsLink weak"},
      {"VK WorkSpace", "VkWorkspace weak"},
      {"VK Звонки", "VkCalls weak"},
      {"VK Calls", "VkCalls weak"},
      {"#general | Discord", "Discord weak"},
      // Rule order within one title: Zoom before Discord, Slack before the Meet brand
      {"Zoom meeting link in #general | Discord", "Zoom strong"},
      {"Slack huddle - Google Meet", "Slack strong"},
      // Nothing
      {"", "none"},
      {"Inbox - Mail", "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(verdict(match_platform({row.title}, {})), row.expected);
  }
}

TEST(MatchPlatform, AllMeetingWordsOpenATeamsMeeting) {
  const char* words[] = {
      "собрание", "meet",        "meeting",   "besprechung", "réunion",   "reunión", "riunione",
      "reunião",  "vergadering", "spotkanie", "toplantı",    "möte",      "møde",    "møte",
      "kokous",   "schůzka",     "schôdza",   "értekezlet",  "întâlnire", "σύσκεψη", "нарада",
      "събрание", "sastanak",    "会議",      "모임",        "会议",      "會議",    "اجتماع",
      "פגישה",    "การประชุม",    "cuộc họp",  "rapat",       "मीटिंग"};
  ASSERT_EQ(std::size(words), 33u);
  for (const char* word : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(verdict(match_platform({std::string(word) + " | Microsoft Teams"}, {})),
              "Teams strong");
  }
}

TEST(MatchPlatform, FirstMatchingTitleWins) {
  struct Row {
    std::vector<std::string> titles;
    const char* expected;
    const char* title;  // the title reported as matching
  } rows[] = {
      // An earlier weak match wins over a later strong one.
      {{"Google Meet", "Meet – abc-defg-hij"}, "Meet weak", "Google Meet"},
      {{"#general | Discord", "Zoom Meeting"}, "Discord weak", "#general | Discord"},
      // Titles that match nothing, or lower-case to nothing, are passed over.
      {{"", "Inbox", "Zoom Meeting"}, "Zoom strong", "Zoom Meeting"},
      {{"Inbox", "Notes"}, "none", ""},
      {{}, "none", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    const auto m = match_platform(row.titles, {});
    EXPECT_EQ(verdict(m), row.expected);
    if (m) {
      EXPECT_EQ(m->title, row.title);
    }
  }
}

TEST(MatchPlatform, UserPatterns) {
  const auto user_with = [](std::vector<UserTitlePattern> patterns) {
    UserWhitelist user;
    user.title_patterns = std::move(patterns);
    return user;
  };
  struct Row {
    std::vector<UserTitlePattern> patterns;
    const char* title;
    const char* expected;
  } rows[] = {
      // A pattern is tried before the built-in rules, case-insensitively on both sides.
      {{{"Standup", "zoom"}}, "Daily STANDUP - Google Meet", "Zoom strong"},
      {{{"ВСТРЕЧА", "teams"}}, "Встреча отдела", "Teams strong"},
      // The weak platforms stay weak; a slug is case-sensitive, so "Discord" is a free text.
      {{{"standup", "discord"}}, "standup", "Discord weak"},
      {{{"standup", "vkcalls"}}, "standup", "VkCalls weak"},
      {{{"standup", "Discord"}}, "standup", "Other(\"Discord\") strong"},
      {{{"standup", "Webex"}}, "standup", "Other(\"Webex\") strong"},
      // An empty `contains` never matches, and the next pattern is tried.
      {{{"", "zoom"}, {"stand", "slack"}}, "standup", "Slack strong"},
      {{{"", "zoom"}}, "standup", "none"},
      // In list order.
      {{{"stand", "slack"}, {"standup", "zoom"}}, "standup", "Slack strong"},
      // No pattern matches: the built-in rules still apply.
      {{{"retro", "zoom"}}, "Google Meet", "Meet weak"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(verdict(match_platform({row.title}, user_with(row.patterns))), row.expected);
  }
}

TEST(MeetBrandTitle, LowerCasedTitles) {
  const struct {
    const char* title;
    bool expected;
  } rows[] = {
      {"google meet", true},
      {"weekly sync - google meet - chrome", true},
      {"meet – team sync", true},
      {"meet — team sync", true},
      {"meet - team sync", true},
      {"(12) meet – team sync", true},
      {"  meet – x", true},
      {"meet –", true},
      {"meet ", false},  // nothing after the blank
      {"meet", false},
      {"meet x – y", false},
      {"meet\t– y", false},  // the blank is a space
      {"meeting – y", false},
      {"my meet – y", false},
      {"Google Meet", false},  // the caller lower-cases
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(meet_brand_title(row.title), row.expected);
  }
}

TEST(StripUnreadPrefix, Counters) {
  const struct {
    const char* title;
    const char* expected;
  } rows[] = {
      {"(3) Inbox", "Inbox"},
      {"  (3)   Inbox", "Inbox"},
      {"(99+) Chat | Teams", "Chat | Teams"},
      {"\u00a0\u2003(1) x", "x"},  // Unicode white space
      {"Inbox (3) ", "Inbox (3) "},
      {"(3)Inbox", "(3)Inbox"},  // no ") "
      {"(a) (b) c", "(b) c"},    // only the first counter goes
      {"(3) ", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(strip_unread_prefix(row.title), row.expected);
  }
}

}  // namespace
}  // namespace mk::calldetect

// The folder records: a folder and its rights as read and written back for the page, the bodies
// of a creation, a change and a bulk move to the byte, and the move's reply.
#include "api/models/folders.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_table.hpp"

namespace mk::api::models {
namespace {

using testing::check_cases;
using testing::RecordCase;

// All four rights false, in the order the record writes them back.
constexpr const char* kNoRights =
    R"({"rename":false,"move":false,"delete":false,"delete_recursive":false})";

// Only guid and name: every default, all eleven keys written.
constexpr const char* kBare =
    R"({"guid":"g","name":"N","description":null,"icon":null,"parent_guid":null,"depth":0,)"
    R"("transcripts_count":0,"subfolders_count":0,"created_at":"","updated_at":"",)"
    R"("policy":{"rename":false,"move":false,"delete":false,"delete_recursive":false}})";

// Puts the required guid and name first; rest must be one or more keys with no leading comma,
// since an empty rest leaves a trailing comma.
std::string folder_with(std::string_view rest) {
  return R"({"guid":"g","name":"N",)" + std::string(rest) + "}";
}

// In each row the third field picks a part of the written-back record by JSON pointer, empty for
// the whole, and the fourth is that text or, after "ERR ", the read's error. Keys come back in
// declared order whatever the input order, null optional texts equal absent ones, and depth is
// checked as i32 and the counts as i64.
TEST(FolderRecord, ReadsAndWritesBackAllElevenKeys) {
  check_cases<OrganizationFolder>({
      {"only guid and name", R"({"name":"N","guid":"g"})", "", kBare},
      {"every key, reversed",
       R"({"policy":{"delete_recursive":true,"delete":true,"move":false,"rename":true},)"
       R"("updated_at":"2026-12-02T08:00:00","created_at":"2026-12-01T10:00:00.123456",)"
       R"("subfolders_count":3,"transcripts_count":42,"depth":1,"parent_guid":"p",)"
       R"("icon":"sales","description":"Звонки \"клиентам\"","name":"Продажи","guid":"f-1"})",
       "",
       R"({"guid":"f-1","name":"Продажи","description":"Звонки \"клиентам\"","icon":"sales",)"
       R"("parent_guid":"p","depth":1,"transcripts_count":42,"subfolders_count":3,)"
       R"("created_at":"2026-12-01T10:00:00.123456","updated_at":"2026-12-02T08:00:00",)"
       R"("policy":{"rename":true,"move":false,"delete":true,"delete_recursive":true}})"},
      {"null optional texts read as none",
       R"({"guid":"g","name":"N","description":null,)"
       R"("icon":null,"parent_guid":null})",
       "", kBare},
      {"texts kept as sent, no trimming", R"({"guid":" G ","name":" a\u00e9 "})", "/name",
       R"(" aé ")"},
      {"empty texts are texts", folder_with(R"("description":"","icon":"","parent_guid":"")"),
       "/description", R"("")"},
      {"undeclared keys dropped, nested children too",
       folder_with(R"("children":[{"guid":"c","name":null}],"color":"red","policy":{"share":1})"),
       "", kBare},
      // Required and refused values.
      {"no name", R"({"guid":"g"})", "", "ERR missing field `name`"},
      {"no guid", R"({"name":"N"})", "", "ERR missing field `guid`"},
      {"null name", R"({"guid":"g","name":null})", "", "ERR invalid type: null, expected a string"},
      {"null depth", folder_with(R"("depth":null)"), "", "ERR invalid type: null, expected i32"},
      {"null count", folder_with(R"("transcripts_count":null)"), "",
       "ERR invalid type: null, expected i64"},
      {"null created_at", folder_with(R"("created_at":null)"), "",
       "ERR invalid type: null, expected a string"},
      {"null policy", folder_with(R"("policy":null)"), "",
       "ERR invalid type: null, expected struct FolderPolicy"},
      {"guid twice", R"({"guid":"g","name":"N","guid":"h"})", "", "ERR duplicate field `guid`"},
      {"guid as a number", R"({"guid":7,"name":"N"})", "",
       "ERR invalid type: integer `7`, expected a string"},
      // Integer kinds and ranges.
      {"depth -1 kept", folder_with(R"("depth":-1)"), "/depth", "-1"},
      {"depth at i32 max", folder_with(R"("depth":2147483647)"), "/depth", "2147483647"},
      {"depth beyond i32", folder_with(R"("depth":2147483648)"), "",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {"fractional depth", folder_with(R"("depth":1.5)"), "",
       "ERR invalid type: floating point `1.5`, expected i32"},
      {"depth as text", folder_with(R"("depth":"1")"), "",
       R"(ERR invalid type: string "1", expected i32)"},
      {"negative counts kept", folder_with(R"("transcripts_count":-5,"subfolders_count":-1)"),
       "/transcripts_count", "-5"},
      {"count beyond i64", folder_with(R"("subfolders_count":9223372036854775808)"), "",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
  });
}

// A missing right reads as false, but an explicit null or a number is refused rather than taken as
// false; unknown rights are dropped.
TEST(FolderRecord, RightsReadFalseWhenMissingAndRefuseNull) {
  check_cases<FolderPolicy>({
      {"empty object", "{}", "", kNoRights},
      {"one right", R"({"delete":true})", "",
       R"({"rename":false,"move":false,"delete":true,"delete_recursive":false})"},
      {"undeclared right dropped", R"({"share":true,"move":true})", "",
       R"({"rename":false,"move":true,"delete":false,"delete_recursive":false})"},
      {"move twice", R"({"move":true,"move":false})", "", "ERR duplicate field `move`"},
      {"null right", R"({"rename":null})", "", "ERR invalid type: null, expected a boolean"},
      {"right as 1", R"({"rename":1})", "", "ERR invalid type: integer `1`, expected a boolean"},
  });
}

// A list reads only if every entry reads: one folder without a name, a wrapping object, null, a
// null entry or empty input all fail the whole list.
TEST(FolderRecord, ListsReadWholeOrNotAtAll) {
  using List = std::vector<OrganizationFolder>;
  auto empty = json::read_value<List>(" [] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::to_json_text(empty.value()), "[]");

  auto two = json::read_value<List>(R"([{"guid":"b","name":"B"},{"guid":"a","name":"A"}])");
  ASSERT_TRUE(two.ok());
  // Two entries in reverse guid order stay that way, so the written text starts with "b" and then
  // has "a".
  ASSERT_EQ(two.value().size(), 2u);  // the backend's order, no sorting
  const std::string text = json::to_json_text(two.value());
  EXPECT_TRUE(text.starts_with(R"([{"guid":"b","name":"B","description":null,)")) << text;
  EXPECT_NE(text.find(R"(},{"guid":"a","name":"A","description":null,)"), std::string::npos);

  for (const char* bad : {R"([{"guid":"a","name":"A"},{"guid":"b"}])",
                          R"({"folders":[{"guid":"a","name":"A"}]})", "null", "[null]", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read_value<List>(bad).ok());
  }
}

// Missing or null moved and skipped read as empty lists, repeats in moved are kept, and keys such
// as "total" are dropped; one bad entry in either list fails the whole reply.
TEST(MoveResultRecord, NullOrMissingListsAreEmptyAndBadEntriesFailTheReply) {
  check_cases<MoveResult>({
      {"empty object", "{}", "", R"({"moved":[],"skipped":[]})"},
      {"both null", R"({"moved":null,"skipped":null})", "", R"({"moved":[],"skipped":[]})"},
      {"in full, reversed keys",
       R"({"skipped":[{"reason":"not_enough_access_rights","guid":"c-2"},{"guid":"c-3",)"
       R"("reason":"","extra":1}],"moved":["c-1","c-1"],"total":3})",
       "",
       R"({"moved":["c-1","c-1"],"skipped":[{"guid":"c-2","reason":"not_enough_access_rights"},)"
       R"({"guid":"c-3","reason":""}]})"},
      {"a moved guid that is null", R"({"moved":["a",null]})", "",
       "ERR invalid type: null, expected a string"},
      {"a moved guid that is a number", R"({"moved":[1]})", "",
       "ERR invalid type: integer `1`, expected a string"},
      {"a skipped entry without reason", R"({"skipped":[{"guid":"a"}]})", "",
       "ERR missing field `reason`"},
      {"a skipped entry with a null guid", R"({"skipped":[{"guid":null,"reason":"r"}]})", "",
       "ERR invalid type: null, expected a string"},
      {"moved as an object", R"({"moved":{}})", "", "ERR invalid type: map, expected a sequence"},
  });
}

// Absent optional fields are left out of the body, not written as null, while empty texts are sent
// as empty strings. Each row must come out byte for byte the same from to_json_text and from
// dump_compact of write_record.
TEST(FolderRequests, CreationLeavesOutWhatIsAbsent) {
  struct Row {
    const char* name;
    FolderCreateRequest request;
    const char* body;
  };
  const Row rows[] = {
      {"name only", {.name = "N"}, R"({"name":"N"})"},
      {"every field",
       {.name = "Продажи", .description = "d", .icon = "sales", .parent_guid = "p"},
       R"({"name":"Продажи","description":"d","icon":"sales","parent_guid":"p"})"},
      {"empty texts are sent",
       {.name = "", .description = "", .parent_guid = ""},
       R"({"name":"","description":"","parent_guid":""})"},
      {"only a parent", {.name = "N", .parent_guid = "p"}, R"({"name":"N","parent_guid":"p"})"},
      {"quotes and control bytes escaped", {.name = "a\"b\n"}, R"({"name":"a\"b\n"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_json_text(row.request), row.body);
    EXPECT_EQ(json::dump_compact(json::write_record(row.request)), row.body);
  }
}

// text_change(flag, value) has three states: flag off leaves the key out whatever the value, flag
// on with no value writes null, flag on with a text writes it. name is a plain optional and is
// only left out or written.
TEST(FolderRequests, ChangeWritesEachFieldInItsThreeStates) {
  const std::optional<std::string> none;
  struct Row {
    const char* name;
    FolderPatchRequest request;
    const char* body;
  };
  const Row rows[] = {
      {"nothing set", {}, "{}"},
      {"to the top level only",
       {.parent_guid = text_change(true, none)},
       R"({"parent_guid":null})"},
      {"rename and clear the icon",
       {.name = "New", .icon = text_change(true, none)},
       R"({"name":"New","icon":null})"},
      {"a flag that is off ignores its value",
       {.description = text_change(false, "d"), .icon = text_change(false, none)},
       "{}"},
      {"an empty text is a text, not null",
       {.name = "", .description = text_change(true, ""), .parent_guid = text_change(true, "")},
       R"({"name":"","description":"","parent_guid":""})"},
      {"every key, in order",
       {.name = "N",
        .description = text_change(true, "d"),
        .icon = text_change(true, "team"),
        .parent_guid = text_change(true, "p")},
       R"({"name":"N","description":"d","icon":"team","parent_guid":"p"})"},
      {"clear all three",
       {.description = text_change(true, none),
        .icon = text_change(true, none),
        .parent_guid = text_change(true, none)},
       R"({"description":null,"icon":null,"parent_guid":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_json_text(row.request), row.body);
    EXPECT_EQ(json::dump_compact(json::write_record(row.request)), row.body);
  }
}

// Both keys are always written: an empty list when nothing is moved and null for the top level,
// while an empty folder guid is written as "" and repeated guids are kept.
TEST(FolderRequests, MoveWritesBothKeysAlways) {
  struct Row {
    const char* name;
    TranscriptsMoveRequest request;
    const char* body;
  };
  const Row rows[] = {
      {"to the top level",
       {.conference_guids = {"a", "b"}},
       R"({"conference_guids":["a","b"],"folder_guid":null})"},
      {"nothing to move", {}, R"({"conference_guids":[],"folder_guid":null})"},
      {"into a folder, repeats kept",
       {.conference_guids = {"a", "a"}, .folder_guid = "f"},
       R"({"conference_guids":["a","a"],"folder_guid":"f"})"},
      {"an empty folder guid is a guid",
       {.conference_guids = {"a"}, .folder_guid = ""},
       R"({"conference_guids":["a"],"folder_guid":""})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_json_text(row.request), row.body);
    EXPECT_EQ(json::dump_compact(json::write_record(row.request)), row.body);
  }
}

}  // namespace
}  // namespace mk::api::models

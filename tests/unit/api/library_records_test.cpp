// The records of the recordings list and of one recording in full: read kinds, defaults written
// as values, the written key order and float forms, and the reader's errors.
#include "api/models/library.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_table.hpp"

namespace mk::api::models {
namespace {

using testing::check_cases;
using testing::error_text;
using testing::RecordCase;

// Wraps one item's JSON text as the only element of a page whose total_count is 1. The prefix
// before the item is 26 characters long, so an item's first character sits at column 27; the place
// checks in FaultsCarryTheirPlace depend on that.
std::string page_with(std::string_view item) {
  return R"({"total_count":1,"items":[)" + std::string(item) + "]}";
}

// The conference block as written when the item's conference is null or missing. Texts default to
// "", user_id to 0 and is_processed to false, while optional fields write null. duration is
// written as the float 0.0, not 0.
constexpr const char* kDefaultInfo =
    R"({"id":"","guid":"","user_id":0,"topic":null,"duration":0.0,"create_datetime":"",)"
    R"("processed_datetime":null,"is_processed":false,"share_mode":"","language":null,)"
    R"("has_public_link":null})";

// The eighteen keys are id, topic, url_type, source_type, speakers_count, language, status,
// declining_reason_code, draft_id, creation_date, folder, conference, user, policy,
// search_highlight, access_until, is_access_locked and access_channel. Only id is required; every
// other key comes out as its default or null.
TEST(ConferencesPage, AnItemWithOnlyItsIdIsWrittenWithAllEighteenKeys) {
  const std::string want =
      std::string(
          R"({"total_count":1,"items":[{"id":7,"topic":null,"url_type":null,"source_type":null,)"
          R"("speakers_count":null,"language":null,"status":0,"declining_reason_code":null,)"
          R"("draft_id":null,"creation_date":"","folder":null,"conference":)") +
      kDefaultInfo +
      R"(,"user":{"id":0,"full_name":"","email":""},"policy":null,"search_highlight":null,)"
      R"("access_until":null,"is_access_locked":false,"access_channel":null}]})";
  // Each row gives a name, the input, a JSON pointer into the written record (empty for the whole
  // record) and the expected text. An expected text that starts with "ERR " is the reader's error
  // message instead.
  check_cases<ConferencesPage>({{"only id", page_with(R"({"id":7})"), "", want}});
}

TEST(ConferencesPage, FullItemKeepsValuesAndOrder) {
  // The input lists every key in reverse of the written order, at the top level and inside each
  // nested block. A match on the written text therefore proves the writer orders keys itself
  // rather than echoing the input. It also uses negative id and speakers_count and non-ASCII
  // texts.
  const std::string item =
      R"({"access_channel":"ch","is_access_locked":true,"access_until":"2025-01-01",)"
      R"("search_highlight":{"similarity_score":0.25,"matched_substring":"бюджет","match_type":"t"},)"
      R"("policy":{"move_to_folder":true,"delete_conference":false},)"
      R"("user":{"email":"a@b","full_name":"Анна","id":42},)"
      R"("conference":{"has_public_link":true,"language":"ru","share_mode":"org",)"
      R"("is_processed":true,"processed_datetime":"p","create_datetime":"c","duration":95.5,)"
      R"("topic":"T","user_id":42,"guid":"g-1","id":"c-1"},)"
      R"("folder":{"icon":"i","name":"F","guid":"f"},"creation_date":"2024-05-01T10:00:00",)"
      R"("draft_id":"d-1","declining_reason_code":"r","status":3,"language":"en",)"
      R"("speakers_count":-2,"source_type":"upload","url_type":"u","topic":"Встреча","id":-9})";
  // The writer orders the policy keys as delete_conference, export_conference, move_to_folder,
  // transfer_conference. The two policy keys the input left out are written as null rather than
  // dropped. The search highlight is written as match_type, matched_substring, similarity_score,
  // which is not the reverse of its input order.
  const std::string want =
      R"({"total_count":1,"items":[{"id":-9,"topic":"Встреча","url_type":"u","source_type":"upload",)"
      R"("speakers_count":-2,"language":"en","status":3,"declining_reason_code":"r",)"
      R"("draft_id":"d-1","creation_date":"2024-05-01T10:00:00",)"
      R"("folder":{"guid":"f","name":"F","icon":"i"},)"
      R"("conference":{"id":"c-1","guid":"g-1","user_id":42,"topic":"T","duration":95.5,)"
      R"("create_datetime":"c","processed_datetime":"p","is_processed":true,"share_mode":"org",)"
      R"("language":"ru","has_public_link":true},)"
      R"("user":{"id":42,"full_name":"Анна","email":"a@b"},)"
      R"("policy":{"delete_conference":false,"export_conference":null,"move_to_folder":true,)"
      R"("transfer_conference":null},)"
      R"("search_highlight":{"match_type":"t","matched_substring":"бюджет","similarity_score":0.25},)"
      R"("access_until":"2025-01-01","is_access_locked":true,"access_channel":"ch"}]})";
  // One row compares the whole written page, so any change in key order, float form or escaping
  // fails it.
  check_cases<ConferencesPage>({{"every key, reversed", page_with(item), "", want}});
}

TEST(ConferencesPage, ReadKindsOfTheItemAndItsParts) {
  // Rows are grouped by the part of the item they probe. Fields with a plain default differ in how
  // they take null: status, is_access_locked, user id and conference user_id refuse it. Texts such
  // as creation_date and whole blocks such as user or conference take null as their default.
  check_cases<ConferencesPage>({
      // The page itself.
      {"empty page", R"({"total_count":0,"items":[]})", "", R"({"total_count":0,"items":[]})"},
      {"no keys", "{}", "", "ERR missing field `total_count`"},
      {"no items", R"({"total_count":3})", "", "ERR missing field `items`"},
      {"null items", R"({"total_count":3,"items":null})", "",
       "ERR invalid type: null, expected a sequence"},
      {"null total", R"({"total_count":null,"items":[]})", "",
       "ERR invalid type: null, expected i64"},
      {"not an object", "[]", "", "ERR invalid type: sequence, expected struct ConferencesPage"},
      // The item's required id.
      {"item without id", page_with(R"({"topic":"t"})"), "", "ERR missing field `id`"},
      {"null id", page_with(R"({"id":null})"), "", "ERR invalid type: null, expected i64"},
      {"fraction id", page_with(R"({"id":7.0})"), "",
       "ERR invalid type: floating point `7.0`, expected i64"},
      {"text id", page_with(R"({"id":"7"})"), "", R"(ERR invalid type: string "7", expected i64)"},
      {"id beyond i64", page_with(R"({"id":9223372036854775808})"), "",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      // Defaulted fields refuse null; null-as-default ones take it.
      {"null status", page_with(R"({"id":1,"status":null})"), "",
       "ERR invalid type: null, expected i32"},
      {"null lock", page_with(R"({"id":1,"is_access_locked":null})"), "",
       "ERR invalid type: null, expected a boolean"},
      {"null creation date", page_with(R"({"id":1,"creation_date":null})"),
       "/items/0/creation_date", R"("")"},
      {"null user", page_with(R"({"id":1,"user":null})"), "/items/0/user",
       R"({"id":0,"full_name":"","email":""})"},
      {"empty user", page_with(R"({"id":1,"user":{}})"), "/items/0/user",
       R"({"id":0,"full_name":"","email":""})"},
      {"null user id", page_with(R"({"id":1,"user":{"id":null}})"), "",
       "ERR invalid type: null, expected i64"},
      {"null user texts", page_with(R"({"id":1,"user":{"id":5,"full_name":null,"email":null}})"),
       "/items/0/user", R"({"id":5,"full_name":"","email":""})"},
      {"null conference", page_with(R"({"id":1,"conference":null})"), "/items/0/conference",
       kDefaultInfo},
      {"missing conference", page_with(R"({"id":1})"), "/items/0/conference", kDefaultInfo},
      {"conference with null user id", page_with(R"({"id":1,"conference":{"user_id":null}})"), "",
       "ERR invalid type: null, expected i64"},
      {"conference duration 125", page_with(R"({"id":1,"conference":{"duration":125}})"),
       "/items/0/conference/duration", "125.0"},
      // Integer widths.
      {"speakers beyond i32", page_with(R"({"id":1,"speakers_count":2147483648})"), "",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {"speakers three billion", page_with(R"({"id":1,"speakers_count":3000000000})"), "",
       "ERR invalid value: integer `3000000000`, expected i32"},
      {"speakers at i32 min", page_with(R"({"id":1,"speakers_count":-2147483648})"),
       "/items/0/speakers_count", "-2147483648"},
      {"null speakers", page_with(R"({"id":1,"speakers_count":null})"), "/items/0/speakers_count",
       "null"},
      {"status with exponent", page_with(R"({"id":1,"status":2e0})"), "",
       "ERR invalid type: floating point `2.0`, expected i32"},
      // The folder.
      {"empty folder", page_with(R"({"id":1,"folder":{}})"), "", "ERR missing field `guid`"},
      {"folder with a name only", page_with(R"({"id":1,"folder":{"name":"F"}})"), "",
       "ERR missing field `guid`"},
      {"folder null name", page_with(R"({"id":1,"folder":{"guid":"g","name":null}})"),
       "/items/0/folder", R"({"guid":"g","name":"","icon":null})"},
      {"null folder", page_with(R"({"id":1,"folder":null})"), "/items/0/folder", "null"},
      {"folder null guid", page_with(R"({"id":1,"folder":{"guid":null}})"), "",
       "ERR invalid type: null, expected a string"},
      // The policy: none stays none.
      {"empty policy", page_with(R"({"id":1,"policy":{}})"), "/items/0/policy",
       R"({"delete_conference":null,"export_conference":null,"move_to_folder":null,)"
       R"("transfer_conference":null})"},
      {"policy of a number", page_with(R"({"id":1,"policy":{"move_to_folder":1}})"), "",
       "ERR invalid type: integer `1`, expected a boolean"},
      // The search highlight.
      {"empty highlight", page_with(R"({"id":1,"search_highlight":{}})"),
       "/items/0/search_highlight",
       R"({"match_type":"","matched_substring":null,"similarity_score":0.0})"},
      {"highlight null match type", page_with(R"({"id":1,"search_highlight":{"match_type":null}})"),
       "/items/0/search_highlight",
       R"({"match_type":"","matched_substring":null,"similarity_score":0.0})"},
      {"integer score", page_with(R"({"id":1,"search_highlight":{"similarity_score":1}})"),
       "/items/0/search_highlight/similarity_score", "1.0"},
      {"null score", page_with(R"({"id":1,"search_highlight":{"similarity_score":null}})"), "",
       "ERR invalid type: null, expected f64"},
      // Keys not declared, keys given twice, text after the value.
      {"undeclared nested keys",
       page_with(R"({"x":{"deep":[1,{"y":null}]},"id":1,"y":[[]],"conference":{"z":{"a":1}}})"),
       "/items/0/conference", kDefaultInfo},
      {"undeclared page key", R"({"extra":{"a":[1]},"total_count":0,"items":[]})", "",
       R"({"total_count":0,"items":[]})"},
      {"topic twice", page_with(R"({"id":1,"topic":"a","topic":"b"})"), "",
       "ERR duplicate field `topic`"},
      {"guid twice in the conference",
       page_with(R"({"id":1,"conference":{"guid":"a","guid":"a"}})"), "",
       "ERR duplicate field `guid`"},
      {"trailing text", R"({"total_count":0,"items":[]} x)", "", "ERR trailing characters"},
      {"trailing white space", "{\"total_count\":0,\"items\":[]} \n\t", "",
       R"({"total_count":0,"items":[]})"},
      {"one bad item fails the page",
       R"({"total_count":2,"items":[{"id":1},{"id":2,"is_access_locked":"yes"}]})", "",
       R"(ERR invalid type: string "yes", expected a boolean)"},
  });
}

// The place of a fault is the reader's; one row per kind of fault.
TEST(ConferencesPage, FaultsCarryTheirPlace) {
  // The reader reports the missing id at column 39, the closing brace of the item. The item fills
  // columns 27 to 39 after page_with's 26-character prefix, so the fault shows once the object
  // ends without id.
  EXPECT_EQ(error_text<ConferencesPage>(page_with(R"({"topic":"t"})")),
            "missing field `id` at line 1 column 39");
  EXPECT_EQ(error_text<ConferencesPage>("{\n\"total_count\":1,\n\"items\":[{\"id\":null}]}"),
            "invalid type: null, expected i64 at line 3 column 19");
  // Column 30 is the closing quote of the second total_count key, which starts at column 18.
  EXPECT_EQ(error_text<ConferencesPage>(R"({"total_count":0,"total_count":0,"items":[]})"),
            "duplicate field `total_count` at line 1 column 30");
  // Column 29 is the stray x, just after the page's closing brace at column 28.
  EXPECT_EQ(error_text<ConferencesPage>(R"({"total_count":0,"items":[]}x)"),
            "trailing characters at line 1 column 29");
  // The input is 26 characters long and stops after the opening bracket, so the end is reported at
  // its last column, while reading a list.
  EXPECT_EQ(error_text<ConferencesPage>(R"({"total_count":0,"items":[)"),
            "EOF while parsing a list at line 1 column 26");
}

// The full recording as written for the empty reply {}. It shares the leading keys of kDefaultInfo
// but inserts speakers_count, reports and policy before has_public_link, and adds public_link and
// the access keys at the end.
constexpr const char* kEmptyFull =
    R"({"id":"","guid":"","user_id":0,"topic":null,"duration":0.0,"create_datetime":"",)"
    R"("processed_datetime":null,"is_processed":false,"share_mode":"","language":null,)"
    R"("speakers_count":null,"reports":null,"policy":null,"has_public_link":null,)"
    R"("public_link":null,"access_until":null,"is_access_locked":false,"access_channel":null})";

// One report as written when every key is absent. guid, status and report_template_name default to
// "", is_draft_test to false, and the rest write null.
constexpr const char* kEmptyReportItem =
    R"({"guid":"","status":"","report_template_name":"","report_template_guid":null,)"
    R"("is_draft_test":false,"error_message":null,"created_at":null,"completed_at":null})";

TEST(ConferenceFull, ReadKindsDefaultsAndNestedBlocks) {
  // Unlike the page item, the full recording has no required field, so {} reads without error.
  // Text fields take null as "", while duration, user_id, is_processed and the flags inside
  // reports refuse null.
  check_cases<ConferenceFull>({
      {"empty reply", "{}", "", kEmptyFull},
      {"null texts", R"({"id":null,"guid":null,"create_datetime":null,"share_mode":null})", "",
       kEmptyFull},
      {"integer duration", R"({"duration":95})", "/duration", "95.0"},
      {"fraction duration", R"({"duration":0.1})", "/duration", "0.1"},
      {"null duration", R"({"duration":null})", "", "ERR invalid type: null, expected f64"},
      {"null topic", R"({"topic":null})", "/topic", "null"},
      {"fraction user id", R"({"user_id":1.5})", "",
       "ERR invalid type: floating point `1.5`, expected i64"},
      {"null user id", R"({"user_id":null})", "", "ERR invalid type: null, expected i64"},
      {"negative user id", R"({"user_id":-1})", "/user_id", "-1"},
      {"speakers beyond i32", R"({"speakers_count":2147483648})", "",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {"null speakers", R"({"speakers_count":null})", "/speakers_count", "null"},
      {"null processed flag", R"({"is_processed":null})", "",
       "ERR invalid type: null, expected a boolean"},
      {"empty policy", R"({"policy":{}})", "/policy", R"({"share":null})"},
      {"policy of a number", R"({"policy":{"share":1}})", "",
       "ERR invalid type: integer `1`, expected a boolean"},
      {"empty public link", R"({"public_link":{}})", "/public_link",
       R"({"token":"","url":"","created_at":""})"},
      {"null public link", R"({"public_link":null})", "/public_link", "null"},
      {"empty reports block", R"({"reports":{}})", "/reports",
       R"({"report_status":"","reports":[],"should_poll":false,"retry_after_ms":null})"},
      {"null report list", R"({"reports":{"reports":null}})", "",
       "ERR invalid type: null, expected a sequence"},
      {"null poll flag", R"({"reports":{"should_poll":null}})", "",
       "ERR invalid type: null, expected a boolean"},
      {"an empty report", R"({"reports":{"reports":[{}]}})", "/reports/reports/0",
       kEmptyReportItem},
      {"null draft test in one report", R"({"reports":{"reports":[{},{"is_draft_test":null}]}})",
       "", "ERR invalid type: null, expected a boolean"},
      {"retry after", R"({"reports":{"retry_after_ms":5000}})", "/reports/retry_after_ms", "5000"},
      {"retry after u64 max", R"({"reports":{"retry_after_ms":18446744073709551615}})",
       "/reports/retry_after_ms", "18446744073709551615"},
      {"negative retry after", R"({"reports":{"retry_after_ms":-1}})", "",
       "ERR invalid value: integer `-1`, expected u64"},
      {"fraction retry after", R"({"reports":{"retry_after_ms":2.5}})", "",
       "ERR invalid type: floating point `2.5`, expected u64"},
      {"null retry after", R"({"reports":{"retry_after_ms":null}})", "/reports/retry_after_ms",
       "null"},
      {"undeclared nested keys", R"({"extra":[{"a":{}}],"reports":{"x":{"y":1}}})", "/reports",
       R"({"report_status":"","reports":[],"should_poll":false,"retry_after_ms":null})"},
      {"id twice", R"({"id":"a","id":"b"})", "", "ERR duplicate field `id`"},
      {"trailing text", "{} {}", "", "ERR trailing characters"},
  });
}

TEST(ConferenceFull, EveryFieldSetIsWrittenInTableOrder) {
  const std::string in =
      R"({"access_channel":"c","is_access_locked":true,"access_until":"u",)"
      R"("public_link":{"created_at":"t","url":"https://x/p?a=1&b=\u00e9","token":"k"},)"
      R"("has_public_link":true,"policy":{"share":false},)"
      R"("reports":{"retry_after_ms":0,"should_poll":true,"reports":[{"completed_at":"d",)"
      R"("created_at":"c","error_message":"e","is_draft_test":true,"report_template_guid":"rg",)"
      R"("report_template_name":"Протокол","status":"done","guid":"r1"}],"report_status":"ok"},)"
      R"("speakers_count":3,"language":"ru","share_mode":"link","is_processed":true,)"
      R"("processed_datetime":"p","create_datetime":"c","duration":1e3,"topic":"Q\n\"1\"",)"
      R"("user_id":9223372036854775807,"guid":"g","id":"1"})";
  // The escaped é is written as the raw character, while the newline and quotes in the topic stay
  // escaped. 1e3 is written as 1000.0.
  const std::string want =
      R"({"id":"1","guid":"g","user_id":9223372036854775807,"topic":"Q\n\"1\"","duration":1000.0,)"
      R"("create_datetime":"c","processed_datetime":"p","is_processed":true,"share_mode":"link",)"
      R"("language":"ru","speakers_count":3,"reports":{"report_status":"ok","reports":[{"guid":"r1",)"
      R"("status":"done","report_template_name":"Протокол","report_template_guid":"rg",)"
      R"("is_draft_test":true,"error_message":"e","created_at":"c","completed_at":"d"}],)"
      R"("should_poll":true,"retry_after_ms":0},"policy":{"share":false},"has_public_link":true,)"
      R"("public_link":{"token":"k","url":"https://x/p?a=1&b=é","created_at":"t"},)"
      R"("access_until":"u","is_access_locked":true,"access_channel":"c"})";
  check_cases<ConferenceFull>({{"all set", in, "", want}});
}

TEST(PublicAndAudioLinks, ReadKinds) {
  // PublicLink reads every field as a text defaulting to "" with null taken as the default, and
  // drops the undeclared extra key. A number in place of a text is still refused.
  check_cases<PublicLink>({
      {"empty", "{}", "", R"({"token":"","url":"","created_at":""})"},
      {"nulls", R"({"token":null,"url":null,"created_at":null})", "",
       R"({"token":"","url":"","created_at":""})"},
      {"set", R"({"url":"u","token":"t","created_at":"c","extra":1})", "",
       R"({"token":"t","url":"u","created_at":"c"})"},
      {"number token", R"({"token":5})", "", "ERR invalid type: integer `5`, expected a string"},
  });
  // AudioLink's download_url is required and refuses null; the undeclared expires key is dropped.
  // A bare string is refused as not an object.
  check_cases<AudioLink>({
      {"address and more", R"({"download_url":"x","expires":60})", "", R"({"download_url":"x"})"},
      {"empty", "{}", "", "ERR missing field `download_url`"},
      {"null address", R"({"download_url":null})", "", "ERR invalid type: null, expected a string"},
      {"not an object", R"("x")", "", R"(ERR invalid type: string "x", expected struct AudioLink)"},
  });
}

}  // namespace
}  // namespace mk::api::models

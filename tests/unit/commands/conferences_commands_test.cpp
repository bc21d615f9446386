// The page's workspace and recording commands, through their table rows, against the backend test
// server: what the page receives (every field, in order, to the byte), the argument refusals and
// the errors.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "fake_backend/fake_backend.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

// Adds nothing to the shared rig. Every test starts with Anna signed in and her personal workspace
// on the test server.
class ConferencesCommandsTest : public test_rig::BackendCommandsTest {};

// The order in which the page receives a workspace's fields. It is compared as a vector, so any
// reordering fails.
const std::vector<std::string> kKeys = {"name",
                                        "guid",
                                        "balance_seconds",
                                        "balance_velto",
                                        "is_velto_active",
                                        "created_at",
                                        "type",
                                        "owner",
                                        "policy",
                                        "conference_access",
                                        "spend_minutes_mode",
                                        "transcripts_count",
                                        "root_transcripts_count"};

// Iteration over an ordered tree follows insertion order, so the result shows the order as well as
// the set of keys.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Anna is made a member of a team owned by another user. The list then holds her personal
// workspace first and the team second, and both have the same keys at every level.
TEST_F(ConferencesCommandsTest, ListAndLookupGiveTheWholeRecordInOrder) {
  const auto boss = backend_.add_user("boss@x", "Boss");
  const std::string team = backend_.add_organization(boss, "team", {user_}, "Sales");
  backend_.set_balance_seconds(team, 90);

  Answer list = run("organizations_list", "{}");
  ASSERT_TRUE(list.is_value()) << (list.is_error() ? list.error().debug() : "");
  ASSERT_EQ(list.value().size(), 2u);
  for (const auto& org : list.value()) {
    EXPECT_EQ(keys_of(org), kKeys);
    EXPECT_EQ(keys_of(org["owner"]), (std::vector<std::string>{"id", "full_name", "email"}));
    EXPECT_EQ(keys_of(org["policy"]),
              (std::vector<std::string>{"manage_folders", "change_organization_info",
                                        "view_members", "invite_members", "delete", "leave"}));
  }
  // The personal workspace's guid is "personal-" followed by the user id, as `personal()` builds
  // it.
  EXPECT_EQ(list.value()[0]["guid"], personal());
  EXPECT_EQ(list.value()[0]["type"], "personal");
  EXPECT_EQ(list.value()[0]["owner"]["id"], user_);
  EXPECT_EQ(list.value()[1]["guid"], team);
  EXPECT_EQ(list.value()[1]["balance_seconds"], 90);

  // Looking the team up by guid must give the very record the list gave for it.
  Answer one = run("organization_get", (R"({"orgGuid":")" + team + R"("})").c_str());
  ASSERT_TRUE(one.is_value()) << (one.is_error() ? one.error().debug() : "");
  EXPECT_EQ(one.value(), list.value()[1]);

  // An empty list reaches the page as an empty array.
  backend_.fail_next(200, 1, "/organizations/my", " [] ");
  Answer empty = run("organizations_list", "{}");
  ASSERT_TRUE(empty.is_value());
  EXPECT_EQ(empty.value(), nlohmann::ordered_json::array());
}

TEST_F(ConferencesCommandsTest, RefusalsAndErrors) {
  // The key is missing, null, of the wrong type, or spelled differently. Each is refused under
  // `orgGuid`.
  for (const char* args :
       {"{}", R"({"orgGuid":null})", R"({"orgGuid":7})", R"({"org_guid":"x"})"}) {
    SCOPED_TRACE(args);
    // The backend's recorded requests are cleared so that the emptiness check below covers only
    // this call.
    backend_.reset_observations();
    Answer a = run("organization_get", args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_TRUE(
        a.refusal().text.starts_with("invalid args `orgGuid` for command `organization_get`"))
        << a.refusal().text;
    // A refusal is decided from the arguments alone; no request reaches the backend.
    EXPECT_TRUE(backend_.requests().empty());
  }

  // Unknown workspace: the generic status error with the backend's body.
  Answer unknown = run("organization_get", R"({"orgGuid":"nope"})");
  ASSERT_TRUE(unknown.is_error());
  const json page = unknown.error().to_json();
  EXPECT_EQ(page["code"], "api.http_error");
  EXPECT_EQ(page["params"]["status"], "404");

  // A list item with only a name does not parse as a workspace. It becomes a `generic` error whose
  // message begins with the path.
  backend_.fail_next(200, 1, "/organizations/my", R"([{"name":"A"}])");
  Answer bad = run("organizations_list", "{}");
  ASSERT_TRUE(bad.is_error());
  EXPECT_EQ(bad.error().code(), "generic");
  EXPECT_TRUE(bad.error().message().starts_with("Parse /organizations/my error: "));

  // A 401 from the backend becomes `auth.unauthorized`, not the generic status error.
  backend_.fail_next(401, 1, "/organizations/my");
  Answer signed_out = run("organizations_list", "{}");
  ASSERT_TRUE(signed_out.is_error());
  EXPECT_EQ(signed_out.error().code(), "auth.unauthorized");
}

// The recording seeded by the recording tests, and its list item and detail record as the page
// receives them.
constexpr const char* kRecording =
    R"({"guid":"c-1","topic":"Плановая встреча","duration":5400,"language":"en"})";

// The list item the page gets for `kRecording`, byte for byte. `{0}` puts the user id in twice,
// and `{1}` is raw JSON, either `null` or a highlight object. Doubled braces are literal braces in
// fmt.
std::string item_text(std::int64_t user, const char* highlight) {
  return fmt::format(
      R"({{"id":1000,"topic":"Плановая встреча","url_type":null,"source_type":"upload",)"
      R"("speakers_count":2,"language":"en","status":2,"declining_reason_code":null,)"
      R"("draft_id":null,"creation_date":"2026-12-01T10:00:00",)"
      R"("folder":{{"guid":"f-1","name":"Folder f-1","icon":null}},)"
      R"("conference":{{"id":"c-1","guid":"c-1","user_id":{0},"topic":"Плановая встреча",)"
      R"("duration":5400.0,"create_datetime":"2026-12-01T10:00:00",)"
      R"("processed_datetime":"2026-12-01T11:05:00","is_processed":true,"share_mode":"private",)"
      R"("language":"en","has_public_link":false}},)"
      R"("user":{{"id":{0},"full_name":"Anna","email":"anna@example.com"}},)"
      R"("policy":{{"delete_conference":true,"export_conference":true,"move_to_folder":true,)"
      R"("transfer_conference":true}},"search_highlight":{1},"access_until":null,)"
      R"("is_access_locked":false,"access_channel":null}})",
      user, highlight);
}

// The detail record. `topic` and `link` go in unescaped, and `has_public_link` comes from the
// first character of `link`: "null" starts with 'n' and gives false, while an object text starts
// with '{' and gives true.
std::string full_text(std::int64_t user, const std::string& topic, const char* link) {
  return fmt::format(
      R"({{"id":"c-1","guid":"c-1","user_id":{},"topic":"{}","duration":5400.0,)"
      R"("create_datetime":"2026-12-01T10:00:00","processed_datetime":"2026-12-01T11:05:00",)"
      R"("is_processed":true,"share_mode":"private","language":"en","speakers_count":2,)"
      R"("reports":{{"report_status":"completed","reports":[],"should_poll":false,)"
      R"("retry_after_ms":null}},"policy":{{"share":true}},"has_public_link":{},)"
      R"("public_link":{},"access_until":null,"is_access_locked":false,"access_channel":null}})",
      user, topic, link[0] == 'n' ? "false" : "true", link);
}

// `dump()` strings are compared so that field order, number form such as 5400.0, and escaping all
// count.
TEST_F(ConferencesCommandsTest, ListAndDetailReachThePageToTheByte) {
  backend_.add_library_recording(personal(), kRecording, "f-1");
  const std::string org = personal();

  Answer list = run("conferences_list",
                    fmt::format(R"({{"orgGuid":"{}","page":1,"pageSize":20}})", org).c_str());
  ASSERT_TRUE(list.is_value()) << (list.is_error() ? list.error().debug() : "");
  EXPECT_EQ(list.value().dump(), R"({"total_count":1,"items":[)" + item_text(user_, "null") + "]}");

  // A search that matches the topic, within folder f-1, with `rootOnly` null. The item comes back
  // with a topic highlight carrying the matched text and a score of 1.0.
  Answer found = run("conferences_list",
                     fmt::format(R"({{"orgGuid":"{}","page":1,"pageSize":20,"search":"встреча",)"
                                 R"("folderGuid":"f-1","rootOnly":null}})",
                                 org)
                         .c_str());
  ASSERT_TRUE(found.is_value());
  EXPECT_EQ(found.value().dump(),
            R"({"total_count":1,"items":[)" +
                item_text(user_, R"({"match_type":"topic","matched_substring":"встреча",)"
                                 R"("similarity_score":1.0})") +
                "]}");

  // Root only leaves out the recording in a folder; an unmatched search finds nothing.
  for (const char* filter : {R"("rootOnly":true)", R"("search":"nothing like it")"}) {
    // Both filters must give a zero count and an empty items array, not an error.
    SCOPED_TRACE(filter);
    Answer none =
        run("conferences_list",
            fmt::format(R"({{"orgGuid":"{}","page":1,"pageSize":20,{}}})", org, filter).c_str());
    ASSERT_TRUE(none.is_value());
    EXPECT_EQ(none.value().dump(), R"({"total_count":0,"items":[]})");
  }

  // No public link exists yet, so `public_link` is null and `has_public_link` is false.
  Answer full = run("conference_get", R"({"id":"c-1"})");
  ASSERT_TRUE(full.is_value()) << (full.is_error() ? full.error().debug() : "");
  EXPECT_EQ(full.value().dump(), full_text(user_, "Плановая встреча", "null"));
}

// Each row gives the query the backend sees. Null and false filters add nothing, an empty search
// is still sent as `search=`, spaces become `%20`, and `rootOnly` true with a folder adds only
// `folder_guid=f`.
TEST_F(ConferencesCommandsTest, ListArgumentsPassThroughUnchanged) {
  const std::string org = personal();
  struct Row {
    const char* args;  // after orgGuid, page and pageSize
    const char* query;
  };
  const Row rows[] = {
      {"", "?page=2&page_size=7"},
      {R"(,"search":null,"folderGuid":null,"rootOnly":null)", "?page=2&page_size=7"},
      {R"(,"search":"")", "?page=2&page_size=7&search="},
      {R"(,"search":" a ")", "?page=2&page_size=7&search=%20a%20"},
      {R"(,"rootOnly":false)", "?page=2&page_size=7"},
      {R"(,"rootOnly":true,"folderGuid":"f")", "?page=2&page_size=7&folder_guid=f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    backend_.reset_observations();
    Answer a =
        run("conferences_list",
            fmt::format(R"({{"orgGuid":"{}","page":2,"pageSize":7{}}})", org, row.args).c_str());
    ASSERT_TRUE(a.is_value()) << (a.is_error() ? a.error().debug() : "");
    const auto seen = backend_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Exactly one request is made, and its target is the workspace's transcripts path with the
    // query the row expects.
    EXPECT_EQ(seen[0].target, "/organizations/" + org + "/transcripts" + row.query);
  }
}

// One recording goes through each step in turn, and each step is checked through a fresh
// `conference_get`. A rename, a link being enabled, regenerated and revoked, and finally deletion
// are each visible in the next read.
TEST_F(ConferencesCommandsTest, EditsAudioAndPublicLinksAnswerThePage) {
  backend_.add_library_recording(personal(), kRecording, "f-1");

  // A topic with Cyrillic letters and '&' comes back unchanged in the detail record. The rename
  // itself answers null.
  Answer renamed = run("conference_edit_topic", R"({"id":"c-1","topic":"Итоги & план"})");
  ASSERT_TRUE(renamed.is_value()) << (renamed.is_error() ? renamed.error().debug() : "");
  EXPECT_EQ(renamed.value(), nullptr);
  EXPECT_EQ(run("conference_get", R"({"id":"c-1"})").value().dump(),
            full_text(user_, "Итоги & план", "null"));

  Answer audio = run("conference_audio_url", R"({"id":"c-1"})");
  ASSERT_TRUE(audio.is_value());
  // The audio answer is a JSON string: the backend's own URL plus a test path for the recording.
  EXPECT_EQ(audio.value().dump(), "\"" + backend_.url() + "/_test/audio/c-1.mp3\"");

  Answer link = run("conference_public_link_enable", R"({"id":"c-1","regenerate":false})");
  ASSERT_TRUE(link.is_value()) << (link.is_error() ? link.error().debug() : "");
  // This text begins with '{', so `full_text` expects `has_public_link` true along with the same
  // object.
  const std::string link_text = R"({"token":"pl1x1","url":"https://share.example.test/p/pl1x1",)"
                                R"("created_at":"2026-12-14T09:00:00"})";
  EXPECT_EQ(link.value().dump(), link_text);
  EXPECT_EQ(run("conference_get", R"({"id":"c-1"})").value().dump(),
            full_text(user_, "Итоги & план", link_text.c_str()));
  // With `regenerate` true the backend issues a new token, so it differs from the first one.
  Answer again = run("conference_public_link_enable", R"({"id":"c-1","regenerate":true})");
  ASSERT_TRUE(again.is_value());
  EXPECT_NE(again.value()["token"], link.value()["token"]);

  Answer revoked = run("conference_public_link_revoke", R"({"id":"c-1"})");
  ASSERT_TRUE(revoked.is_value());
  EXPECT_EQ(revoked.value(), nullptr);
  EXPECT_EQ(run("conference_get", R"({"id":"c-1"})").value().dump(),
            full_text(user_, "Итоги & план", "null"));

  // After deletion a read gets the generic 404 error.
  Answer deleted = run("conference_delete", R"({"id":"c-1"})");
  ASSERT_TRUE(deleted.is_value());
  EXPECT_EQ(deleted.value(), nullptr);
  Answer gone = run("conference_get", R"({"id":"c-1"})");
  ASSERT_TRUE(gone.is_error());
  EXPECT_EQ(gone.error().code(), "api.http_error");
  EXPECT_EQ(gone.error().to_json()["params"]["status"], "404");
  // The public links' table turns the backend's key into the area's code.
  Answer unknown = run("conference_public_link_enable", R"({"id":"c-1","regenerate":false})");
  ASSERT_TRUE(unknown.is_error());
  EXPECT_EQ(unknown.error().to_json(),
            json::parse(R"({"code":"conference.not_found","kind":"Api","message":)"
                        R"("API error: ApiErrorCode { code: \"conference.not_found\", )"
                        R"(params: {} }","params":{}})"));
}

// Every refusal starts with "invalid args `key` for command `name`: ". Rows that give a detail
// must match it exactly. The others, such as -1 or 1.5 for `page`, 4294967296 for `pageSize`, or a
// string for `rootOnly`, pin only the key, and none of them reaches the backend.
TEST_F(ConferencesCommandsTest, BadArgumentsAreRefusedBeforeAnyRequest) {
  struct Row {
    const char* command;
    const char* args;
    const char* key;
    const char* detail;  // the reason, when the test pins it
  };
  const Row rows[] = {
      {"conferences_list", R"({"page":1,"pageSize":1})", "orgGuid",
       "command conferences_list missing required key orgGuid"},
      {"conferences_list", R"({"orgGuid":"o","pageSize":1})", "page",
       "command conferences_list missing required key page"},
      {"conferences_list", R"({"orgGuid":"o","page":1})", "pageSize",
       "command conferences_list missing required key pageSize"},
      {"conferences_list", R"({"orgGuid":7,"page":1,"pageSize":1})", "orgGuid", nullptr},
      {"conferences_list", R"({"orgGuid":"o","page":-1,"pageSize":1})", "page", nullptr},
      {"conferences_list", R"({"orgGuid":"o","page":1.5,"pageSize":1})", "page", nullptr},
      {"conferences_list", R"({"orgGuid":"o","page":1,"pageSize":4294967296})", "pageSize",
       nullptr},
      {"conferences_list", R"({"orgGuid":"o","page":1,"pageSize":null})", "pageSize", nullptr},
      {"conferences_list", R"({"orgGuid":"o","page":1,"pageSize":1,"search":5})", "search",
       nullptr},
      {"conferences_list", R"({"orgGuid":"o","page":1,"pageSize":1,"rootOnly":"true"})", "rootOnly",
       nullptr},
      {"conference_get", R"({"id":12})", "id", nullptr},
      {"conference_get", R"({"conferenceId":"c"})", "id",
       "command conference_get missing required key id"},
      {"conference_edit_topic", R"({"id":"c"})", "topic",
       "command conference_edit_topic missing required key topic"},
      {"conference_edit_topic", R"({"id":"c","topic":null})", "topic", nullptr},
      {"conference_delete", R"({"id":null})", "id", nullptr},
      {"conference_audio_url", "{}", "id", "command conference_audio_url missing required key id"},
      {"conference_public_link_enable", R"({"id":"c"})", "regenerate",
       "command conference_public_link_enable missing required key regenerate"},
      {"conference_public_link_enable", R"({"id":"c","regenerate":null})", "regenerate", nullptr},
      {"conference_public_link_enable", R"({"id":"c","regenerate":"true"})", "regenerate", nullptr},
      {"conference_public_link_revoke", R"({"id":1})", "id", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    backend_.reset_observations();
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_refusal());
    const std::string head =
        fmt::format("invalid args `{}` for command `{}`: ", row.key, row.command);
    EXPECT_TRUE(a.refusal().text.starts_with(head)) << a.refusal().text;
    // A null detail leaves the reason text unchecked; only the head naming the key is required.
    if (row.detail != nullptr) {
      EXPECT_EQ(a.refusal().text, head + row.detail);
    }
    EXPECT_TRUE(backend_.requests().empty());
  }
}

}  // namespace
}  // namespace mk::commands

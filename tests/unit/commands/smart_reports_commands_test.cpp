// The page's report-template commands, through their table rows, against the backend test server:
// the bridge's refusals before anything is sent, the records as the page receives them, and the
// road of a template from a description to a report on a recording.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

// Builds on the backend rig, which supplies `run`, `backend_`, `user_` and `personal()`. `run`
// yields an Answer that is exactly one of a value, an error or a refusal.
class SmartReportsCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  // The value of a call that must succeed.
  nlohmann::ordered_json value(std::string_view command, const json& args) {
    Answer a = run(command, args);
    // On failure, shows the error's debug text or the refusal text so the cause is visible.
    EXPECT_TRUE(a.is_value()) << command << ": "
                              << (a.is_error()     ? a.error().debug()
                                  : a.is_refusal() ? a.refusal().text
                                                   : "");
    // Falls back to null so the caller's indexing does not throw after a failed expectation.
    return a.is_value() ? a.value() : nlohmann::ordered_json();
  }
  // The error of a call that must fail with one.
  AppError error(std::string_view command, const json& args) {
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_error()) << command;
    // Falls back to a placeholder internal error so the test can continue after the failed
    // expectation.
    return a.is_error() ? a.error() : AppError::internal("no error");
  }

  std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    // ordered_json keeps insertion order, so the vector shows the order in which the page receives
    // the keys.
    for (const auto& [key, v] : object.items()) out.push_back(key);
    return out;
  }

  // The reports list as the page reads it.
  nlohmann::ordered_json reports(const std::string& conf) {
    return value("reports_list", {{"confId", conf}})["reports"];
  }
};

// The full key order of a template detail record. The summaries elsewhere carry only its first
// five keys.
const std::vector<std::string> kDetailKeys = {"guid",
                                              "name",
                                              "description",
                                              "is_active",
                                              "created_at",
                                              "user_prompt_template",
                                              "input_schema",
                                              "updated_at",
                                              "user_report_description",
                                              "user_input_fields_description"};

// Each refusal text names the failing key in backticks and the command. It then either reports a
// missing required key or names the type found and the type expected.
TEST_F(SmartReportsCommandsTest, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingIsSent) {
  struct Row {
    const char* command;
    const char* args;
    const char* want;
  };
  // Keys inside body are typed: is_active must be a boolean, input_schema a sequence and
  // created_at a string, and null is not accepted for any of them. Optional keys such as draftGuid
  // must still be strings when present. inputValues must be a map.
  const Row rows[] = {
      {"category_templates", "{}",
       "invalid args `slug` for command `category_templates`: command category_templates missing "
       "required key slug"},
      {"category_templates", R"({"slug":null})",
       "invalid args `slug` for command `category_templates`: invalid type: null, expected a "
       "string"},
      {"my_template_detail", R"({"guid":5})",
       "invalid args `guid` for command `my_template_detail`: invalid type: integer `5`, expected "
       "a string"},
      {"create_my_template", R"({"body":"x"})",
       "invalid args `body` for command `create_my_template`: invalid type: string \"x\", "
       "expected struct ReportTemplateDetail"},
      {"create_my_template", R"({"body":{"is_active":null}})",
       "invalid args `body` for command `create_my_template`: invalid type: null, expected a "
       "boolean"},
      {"create_my_template", R"({"body":{"input_schema":null}})",
       "invalid args `body` for command `create_my_template`: invalid type: null, expected a "
       "sequence"},
      {"draft_detail", "{}",
       "invalid args `guid` for command `draft_detail`: command draft_detail missing required key "
       "guid"},
      {"draft_generate", R"({"inputFieldsDescription":"a"})",
       "invalid args `description` for command `draft_generate`: command draft_generate missing "
       "required key description"},
      {"draft_generate", R"({"description":"d","inputFieldsDescription":5})",
       "invalid args `inputFieldsDescription` for command `draft_generate`: invalid type: integer "
       "`5`, expected a string"},
      {"draft_generate", R"({"description":"d","draftGuid":false})",
       "invalid args `draftGuid` for command `draft_generate`: invalid type: boolean `false`, "
       "expected a string"},
      {"draft_update", R"({"guid":"g","body":{"input_schema":null}})",
       "invalid args `body` for command `draft_update`: invalid type: null, expected a sequence"},
      {"draft_update", R"({"guid":"g","body":{"created_at":1}})",
       "invalid args `body` for command `draft_update`: invalid type: integer `1`, expected a "
       "string"},
      {"draft_delete", R"({"guid":["g"]})",
       "invalid args `guid` for command `draft_delete`: invalid type: sequence, expected a string"},
      {"draft_test", R"({"guid":"g","conferenceGuid":"c"})",
       "invalid args `inputValues` for command `draft_test`: command draft_test missing required "
       "key inputValues"},
      {"draft_test", R"({"guid":"g","conferenceGuid":"c","inputValues":null})",
       "invalid args `inputValues` for command `draft_test`: invalid type: null, expected a map"},
      {"draft_test", R"({"guid":"g","conferenceGuid":"c","inputValues":[]})",
       "invalid args `inputValues` for command `draft_test`: invalid type: sequence, expected a "
       "map"},
      {"draft_test", R"({"guid":"g","conferenceGuid":null,"inputValues":{}})",
       "invalid args `conferenceGuid` for command `draft_test`: invalid type: null, expected a "
       "string"},
      {"draft_confirm", "{}",
       "invalid args `guid` for command `draft_confirm`: command draft_confirm missing required "
       "key guid"},
      {"report_generate", R"({"confId":"c","templateGuid":"t","inputValues":"x"})",
       "invalid args `inputValues` for command `report_generate`: invalid type: string \"x\", "
       "expected a map"},
      {"report_generate", R"({"confId":"c","inputValues":{}})",
       "invalid args `templateGuid` for command `report_generate`: command report_generate "
       "missing required key templateGuid"},
      {"report_delete", R"({"confId":123,"reportGuid":"abc"})",
       "invalid args `confId` for command `report_delete`: invalid type: integer `123`, expected "
       "a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    // Here the arguments are passed as raw JSON text.
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_EQ(a.refusal().text, row.want);
  }
  // Every refusal comes from decoding the arguments, so the backend recorded no request at all.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(SmartReportsCommandsTest, TheCatalogueReachesThePageInItsRecords) {
  const auto categories = value("template_categories", json::object());
  // The fake's catalogue has three categories; the first has these keys in this order.
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(keys(categories[0]),
            (std::vector<std::string>{"slug", "name", "description", "icon_url", "ui_order"}));
  EXPECT_EQ(categories[0]["slug"], "meeting");
  EXPECT_EQ(categories[0]["name"], "Встречи");

  const auto meeting = value("category_templates", {{"slug", "meeting"}});
  // At least two, because only the first two guids are checked.
  ASSERT_GE(meeting.size(), 2u);
  EXPECT_EQ(keys(meeting[0]),
            (std::vector<std::string>{"guid", "name", "description", "is_active", "created_at"}));
  EXPECT_EQ(meeting[0]["guid"], "tpl-summary");
  EXPECT_EQ(meeting[1]["guid"], "tpl-tasks");

  // A template made from a record: the page's extra keys never reach the backend, and the
  // answer is the summary only.
  const auto created =
      value("create_my_template",
            {{"body",
              {{"name", "Мой отчёт"}, {"input_schema", json::array({{{"key", "k"}}})}, {"x", 1}}}});
  EXPECT_EQ(keys(created),
            (std::vector<std::string>{"guid", "name", "description", "is_active", "created_at"}));
  EXPECT_EQ(created["name"], "Мой отчёт");
  // The last recorded request is the create call; its body must not contain the page's extra "x".
  const auto sent = backend_.requests().back();
  EXPECT_EQ(sent.body.find("\"x\""), std::string::npos) << sent.body;

  const auto mine = value("my_templates", json::object());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["guid"], created["guid"]);
  const auto full = value("my_template_detail", {{"guid", created["guid"]}});
  EXPECT_EQ(keys(full), kDetailKeys);
  // input_schema passes through exactly as given.
  EXPECT_EQ(full["input_schema"].dump(), R"([{"key":"k"}])");

  // Errors of the backend pass unchanged.
  const AppError missing = error("category_templates", {{"slug", "nope"}});
  // A backend 404 reaches the page as api.http_error with the status as a string.
  EXPECT_EQ(missing.api_code().code(), "api.http_error");
  EXPECT_EQ(missing.api_code().params().at("status"), "404");
}

TEST_F(SmartReportsCommandsTest, FromADescriptionToAReportOnARecording) {
  // A recording in the personal library, with an empty report list.
  const std::string conf = backend_.add_library_recording(personal(), R"({"topic":"Планёрка"})");
  EXPECT_TRUE(reports(conf).empty());

  // A draft generated from a description, then generated again in place.
  auto draft = value("draft_generate", {{"description", "Итоги созвона с клиентом. Подробно"},
                                        {"inputFieldsDescription", "Имя клиента, бюджет"}});
  EXPECT_EQ(keys(draft), kDetailKeys);
  // In this fake, the name is the description up to its first period, and each comma-separated
  // item of the input fields description becomes one schema field.
  EXPECT_EQ(draft["name"], "Итоги созвона с клиентом");
  ASSERT_EQ(draft["input_schema"].size(), 2u);
  EXPECT_EQ(draft["input_schema"][0]["label"], "Имя клиента");
  const std::string guid = draft["guid"];
  // Regenerating with draftGuid keeps the guid. Leaving out inputFieldsDescription makes
  // user_input_fields_description null.
  draft = value("draft_generate", {{"description", "Протокол"}, {"draftGuid", guid}});
  EXPECT_EQ(draft["guid"], guid);
  EXPECT_EQ(draft["name"], "Протокол");
  EXPECT_TRUE(draft["user_input_fields_description"].is_null());
  // Regenerating in place did not add a second draft.
  ASSERT_EQ(value("template_drafts", json::object()).size(), 1u);

  // Edited: the path's guid wins over the body's.
  auto edited = value("draft_update", {{"guid", guid},
                                       {"body",
                                        {{"guid", "other"},
                                         {"name", "Протокол встречи"},
                                         {"user_prompt_template", "Составь протокол"},
                                         {"input_schema", json::array({{{"key", "topic"}}})}}}});
  // The body's "other" guid is ignored.
  EXPECT_EQ(edited["guid"], guid);
  EXPECT_EQ(value("draft_detail", {{"guid", guid}})["name"], "Протокол встречи");

  // A test run shows in the recording's list and finishes after two reads.
  const auto test =
      value("draft_test",
            {{"guid", guid}, {"conferenceGuid", conf}, {"inputValues", {{"topic", "Бюджет"}}}});
  // The test-run answer has only these two keys.
  EXPECT_EQ(keys(test), (std::vector<std::string>{"report_guid", "status"}));
  EXPECT_EQ(test["status"], "processing");
  auto list = reports(conf);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["guid"], test["report_guid"]);
  EXPECT_EQ(list[0]["is_draft_test"], true);
  EXPECT_EQ(list[0]["report_template_guid"], guid);
  EXPECT_EQ(list[0]["report_template_name"], "Протокол встречи");
  EXPECT_EQ(list[0]["status"], "processing");
  // Trace: the list read at the first `reports(conf)` and this one both show processing; the next
  // read is the first to see completed.
  EXPECT_EQ(reports(conf)[0]["status"], "processing");
  EXPECT_EQ(reports(conf)[0]["status"], "completed");
  const auto report = value("report_get", {{"confId", conf}, {"reportId", test["report_guid"]}});
  // The fake's report text includes the input value that was supplied.
  EXPECT_NE(report["output_payload"]["content"].get<std::string>().find("Бюджет"),
            std::string::npos);

  // Confirmed: an own template with the same guid, no longer a draft.
  EXPECT_EQ(value("draft_confirm", {{"guid", guid}}).dump(), R"({"status":"confirmed"})");
  EXPECT_TRUE(value("template_drafts", json::object()).empty());
  const auto mine = value("my_templates", json::object());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["guid"], guid);

  // A report run from it; a second one is the backend's duplicate refusal, unmapped.
  const auto run_args =
      json{{"confId", conf}, {"templateGuid", guid}, {"inputValues", json::object()}};
  const auto started = value("report_generate", run_args);
  EXPECT_EQ(started["status"], "processing");
  const AppError duplicate = error("report_generate", run_args);
  EXPECT_EQ(duplicate.api_code().code(), "api.http_error");
  EXPECT_EQ(duplicate.api_code().params().at("status"), "409");
  // The backend's 409 body is kept in the params and not mapped to an own code.
  EXPECT_NE(duplicate.api_code().params().at("body").find("duplicate_report"), std::string::npos);
  // The refused second run added nothing: the list holds the test run and the started report.
  ASSERT_EQ(reports(conf).size(), 2u);

  // Both reports deleted; an unknown one is the backend's 404.
  EXPECT_TRUE(
      value("report_delete", {{"confId", conf}, {"reportGuid", started["report_guid"]}}).is_null());
  EXPECT_TRUE(
      value("report_delete", {{"confId", conf}, {"reportGuid", test["report_guid"]}}).is_null());
  EXPECT_TRUE(reports(conf).empty());
  EXPECT_EQ(error("report_delete", {{"confId", conf}, {"reportGuid", "gone"}})
                .api_code()
                .params()
                .at("status"),
            "404");
}

TEST_F(SmartReportsCommandsTest, DraftsAndRunsThatTheBackendRefuses) {
  // A draft owned by the rig's user, used below by the draft_test and delete checks.
  const std::string draft = backend_.add_draft(user_, R"({"name":"Черновик"})");
  struct Row {
    const char* name;
    const char* command;
    json args;
    const char* status;
  };
  // Every backend refusal arrives as an Api error with api.http_error and the status as a string.
  // A blank description passes the argument check, since only its type is checked, and the backend
  // then answers 422.
  const Row rows[] = {
      {"test on an unknown recording",
       "draft_test",
       {{"guid", draft}, {"conferenceGuid", "nope"}, {"inputValues", json::object()}},
       "404"},
      {"test of an unknown draft",
       "draft_test",
       {{"guid", "nope"}, {"conferenceGuid", "nope"}, {"inputValues", json::object()}},
       "404"},
      {"report of an unknown template",
       "report_generate",
       {{"confId", "c"}, {"templateGuid", "nope"}, {"inputValues", json::object()}},
       "404"},
      {"confirm of an unknown draft", "draft_confirm", {{"guid", "nope"}}, "404"},
      {"blank description", "draft_generate", {{"description", "  "}}, "422"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const AppError e = error(row.command, row.args);
    ASSERT_EQ(e.kind(), AppError::Kind::Api);
    EXPECT_EQ(e.api_code().code(), "api.http_error");
    EXPECT_EQ(e.api_code().params().at("status"), row.status);
  }

  // A refusal set on the backend holds for every generation until lifted.
  const std::string conf = backend_.add_library_recording(personal(), "{}");
  // The refusal applies to both report_generate and draft_generate, and stays until it is reset
  // with 0 below.
  backend_.refuse_generation(402, R"({"detail":[{"key":"reports_limit_exceeded"}]})");
  const json run_args = {
      {"confId", conf}, {"templateGuid", "tpl-tasks"}, {"inputValues", json::object()}};
  EXPECT_EQ(error("report_generate", run_args).api_code().params().at("status"), "402");
  EXPECT_EQ(error("draft_generate", {{"description", "Итоги"}}).api_code().params().at("status"),
            "402");
  backend_.refuse_generation(0);
  const auto started = value("report_generate", run_args);
  // Completes the recording's reports at once, without waiting for repeated list reads.
  backend_.finish_reports(conf);
  const auto list = reports(conf);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["guid"], started["report_guid"]);
  EXPECT_EQ(list[0]["status"], "completed");
  // Ordinary runs report is_draft_test as false.
  EXPECT_EQ(list[0]["is_draft_test"], false);

  // Deleting answers 204 and the page gets null; the draft is gone.
  EXPECT_TRUE(value("draft_delete", {{"guid", draft}}).is_null());
  // After deletion the detail lookup is the backend's 404.
  EXPECT_EQ(error("draft_detail", {{"guid", draft}}).api_code().params().at("status"), "404");

  // A reply with fewer keys still reaches the page with all of them.
  backend_.fail_next(200, 1, "/smart-reports/templates/draft/g/test", R"({"report_guid":"r"})");
  EXPECT_EQ(
      value("draft_test", {{"guid", "g"}, {"conferenceGuid", "c"}, {"inputValues", json::object()}})
          .dump(),
      R"({"report_guid":"r","status":""})");
}

}  // namespace
}  // namespace mk::commands

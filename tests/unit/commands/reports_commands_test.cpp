// The page's report and export commands, through their table rows, against the backend test
// server: what each sends (verb, path, query, body), what the page receives, the argument
// refusals before anything is sent, and the errors.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "core/fs.hpp"
#include "core/granted_paths.hpp"
#include "fake_backend/fake_backend.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using ExportAnswer = testing::FakeBackend::ExportAnswer;

// The DOCX options body sent when the page gives none; bodies are compared as text, so key order
// and spacing matter.
constexpr const char* kDefaultOptions =
    R"({"timestamp":true,"replica_numbering":false,"partition_by_speakers":true,)"
    R"("highlight_main_speaker":false,"version":"v2"})";

// granted_paths is process-wide, so it is cleared before and after each test; only save_ is
// granted, as a saved path.
class ReportsCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  void SetUp() override {
    granted_paths::clear();
    save_ = dir_.path() / "export.bin";
    granted_paths::grant(save_, granted_paths::Kind::Saved);
  }
  void TearDown() override { granted_paths::clear(); }

  // The read must report no failure (a false result); the contents are returned for the caller's
  // checks.
  std::string saved() const {
    std::string out;
    EXPECT_FALSE(fs::read_file(save_, out));
    return out;
  }

  std::filesystem::path save_;
};

TEST_F(ReportsCommandsTest, ReportsReachThePageInTheirWrittenForm) {
  backend_.set_reports(
      "c1", R"({"reports":[{"guid":"r1","report_template_name":"Minutes"}],"should_poll":true})");
  backend_.set_report("c1", "r1", R"({"output_payload":{"z":1,"a":null},"guid":"r1"})");

  // The list reaches the page with its keys in a fixed order, and fields the backend left out come
  // as "" or null.
  Answer list = run("reports_list", {{"confId", "c1"}});
  ASSERT_TRUE(list.is_value()) << (list.is_error() ? list.error().debug() : "");
  std::vector<std::string> keys;
  for (const auto& [key, value] : list.value().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"report_status", "reports", "should_poll",
                                            "retry_after_ms"}));
  EXPECT_EQ(list.value()["report_status"], "");
  EXPECT_EQ(list.value()["should_poll"], true);
  EXPECT_TRUE(list.value()["retry_after_ms"].is_null());
  EXPECT_EQ(list.value()["reports"][0]["report_template_name"], "Minutes");

  Answer one = run("report_get", {{"confId", "c1"}, {"reportId", "r1"}});
  ASSERT_TRUE(one.is_value()) << (one.is_error() ? one.error().debug() : "");
  // report_get fills the missing status and template name with "", and the payload's keys come out
  // sorted, "a" before "z".
  EXPECT_EQ(one.value().dump(), R"({"guid":"r1","status":"","report_template_name":"",)"
                                R"("output_payload":{"a":null,"z":1}})");

  // Errors of the backend pass unchanged: no area table for the reads.
  Answer missing = run("report_get", {{"confId", "c1"}, {"reportId", "r2"}});
  // No report r2 exists, so the backend's 404 reaches the page unchanged as api.http_error.
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error().code(), "api.http_error");
  EXPECT_EQ(missing.error().api_code().params().at("status"), "404");
}

// path is the server's decoded route and target the raw request, so the odd rows show
// percent-encoding in both the query and the path segments.
TEST_F(ReportsCommandsTest, EachExportSendsItsRequestAndSavesTheFile) {
  struct Row {
    const char* command;
    json args;
    const char* method;
    const char* path;    // as the server routes it
    const char* target;  // path and query as sent
    std::string body;
  };
  const std::string path = save_.string();
  const std::string odd = "a b&c?d#e";
  const std::vector<Row> rows = {
      {"conference_export_docx",
       {{"id", "c1"}, {"savePath", path}},
       "POST",
       "/conference/docx",
       "/conference/docx?conference_id=c1",
       kDefaultOptions},
      {"conference_export_xlsx",
       {{"id", "c1"}, {"savePath", path}},
       "POST",
       "/conference/xlsx",
       "/conference/xlsx?conference_id=c1",
       ""},
      {"conference_export_srt",
       {{"id", "c1"}, {"savePath", path}},
       "GET",
       "/conference/get_srt_subtitles",
       "/conference/get_srt_subtitles?conference_id=c1",
       ""},
      {"conference_export_tags",
       {{"id", "c1"}, {"format", "csv"}, {"savePath", path}},
       "GET",
       "/conference/c1/tags/export",
       "/conference/c1/tags/export?export_format=csv",
       ""},
      {"conference_export_tags",
       {{"id", "c1"}, {"format", ""}, {"savePath", path}},
       "GET",
       "/conference/c1/tags/export",
       "/conference/c1/tags/export?export_format=",
       ""},
      {"report_export",
       {{"confId", "c1"}, {"reportId", "r1"}, {"format", "pdf"}, {"savePath", path}},
       "POST",
       "/smart-reports/c1/reports/r1/export",
       "/smart-reports/c1/reports/r1/export?export_type=pdf",
       ""},
      // Identifiers and formats are percent-encoded: "&", "?" and "#" change nothing.
      {"conference_export_xlsx",
       {{"id", odd}, {"savePath", path}},
       "POST",
       "/conference/xlsx",
       "/conference/xlsx?conference_id=a%20b%26c%3Fd%23e",
       ""},
      {"conference_export_tags",
       {{"id", "c1"}, {"format", odd}, {"savePath", path}},
       "GET",
       "/conference/c1/tags/export",
       "/conference/c1/tags/export?export_format=a%20b%26c%3Fd%23e",
       ""},
      {"report_export",
       {{"confId", odd}, {"reportId", "r 1"}, {"format", "pdf"}, {"savePath", path}},
       "POST",
       "/smart-reports/a b&c?d#e/reports/r 1/export",
       "/smart-reports/a%20b%26c%3Fd%23e/reports/r%201/export?export_type=pdf",
       ""},
  };
  // The odd identifier has its own export, so the encoded requests resolve to a file too.
  backend_.set_export("c1", ExportAnswer{.body = "c1 file"});
  backend_.set_export(odd, ExportAnswer{.body = "odd file"});
  backend_.set_report_export("c1", "r1", ExportAnswer{.body = "report file"});
  backend_.set_report_export(odd, "r 1", ExportAnswer{.body = "odd report"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // The file is removed first, so a non-empty file proves this row wrote it.
    std::filesystem::remove(save_);
    // Observations are reset so each row sees only its own single request.
    backend_.reset_observations();
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_value()) << (a.is_error() ? a.error().debug() : a.refusal().text);
    // A successful export answers null; the result is the file on disk.
    EXPECT_TRUE(a.value().is_null());
    const auto seen = backend_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.method);
    EXPECT_EQ(seen[0].path, row.path);
    EXPECT_EQ(seen[0].target, row.target);
    EXPECT_EQ(seen[0].body, row.body);
    EXPECT_FALSE(saved().empty());
  }
}

// Missing, null, empty or unknown-key options fall back to the defaults; a given key overrides
// only its own field; wrong types, a null flag or a non-object are refused before anything is
// sent.
TEST_F(ReportsCommandsTest, DocxOptionsDefaultsAndRefusals) {
  backend_.set_export("c1", ExportAnswer{.body = "doc"});
  const std::string path = save_.string();
  struct Row {
    const char* name;
    std::optional<json> options;  // none: the key is left out
    std::string body;             // "" when the call is refused
  };
  const std::string v3 =
      R"({"timestamp":true,"replica_numbering":false,"partition_by_speakers":true,)"
      R"("highlight_main_speaker":false,"version":"v3"})";
  const std::string no_stamp =
      R"({"timestamp":false,"replica_numbering":false,"partition_by_speakers":true,)"
      R"("highlight_main_speaker":false,"version":"v2"})";
  const std::vector<Row> rows = {
      {"missing", std::nullopt, kDefaultOptions},
      {"null", json(nullptr), kDefaultOptions},
      {"empty", json::object(), kDefaultOptions},
      {"unknown key", json{{"layout", "wide"}}, kDefaultOptions},
      {"only a version", json{{"version", "v3"}}, v3},
      {"one flag", json{{"timestamp", false}}, no_stamp},
      {"version as a number", json{{"version", 2}}, ""},
      {"null flag", json{{"timestamp", nullptr}}, ""},
      {"a string", json("x"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.reset_observations();
    json args{{"id", "c1"}, {"savePath", path}};
    // A row with no options leaves the key out entirely, unlike the explicit null row.
    if (row.options) args["options"] = *row.options;
    Answer a = run("conference_export_docx", args);
    if (row.body.empty()) {
      ASSERT_TRUE(a.is_refusal());
      EXPECT_TRUE(a.refusal().text.starts_with(
          "invalid args `options` for command `conference_export_docx`: "))
          << a.refusal().text;
      EXPECT_TRUE(backend_.requests().empty());
      continue;
    }
    ASSERT_TRUE(a.is_value()) << (a.is_error() ? a.error().debug() : a.refusal().text);
    ASSERT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(backend_.requests()[0].body, row.body);
  }
  // The refusal for a string names the expected DocxExportOptions type.
  Answer text = run("conference_export_docx", {{"id", "c1"}, {"savePath", path}, {"options", "x"}});
  ASSERT_TRUE(text.is_refusal());
  EXPECT_NE(text.refusal().text.find("struct DocxExportOptions"), std::string::npos)
      << text.refusal().text;
}

// Missing, wrongly typed or null required keys are refused, with the refusal naming the first bad
// key, and no row reaches the backend.
TEST_F(ReportsCommandsTest, RefusalsSendNothing) {
  struct Row {
    const char* command;
    json args;
    const char* key;
  };
  const std::string path = save_.string();
  const std::vector<Row> rows = {
      {"reports_list", json::object(), "confId"},
      {"reports_list", {{"confId", 7}}, "confId"},
      {"report_get", {{"confId", "c1"}}, "reportId"},
      {"report_get", {{"confId", "c1"}, {"reportId", nullptr}}, "reportId"},
      {"conference_export_docx", {{"id", 5}, {"savePath", path}}, "id"},
      {"conference_export_xlsx", {{"id", "c1"}}, "savePath"},
      {"conference_export_srt", {{"id", "c1"}, {"savePath", nullptr}}, "savePath"},
      {"conference_export_tags", {{"id", "c1"}, {"savePath", path}}, "format"},
      {"report_export", {{"confId", "c1"}, {"reportId", "r1"}, {"savePath", path}}, "format"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + std::string(" ") + row.args.dump());
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_TRUE(a.refusal().text.starts_with(std::string("invalid args `") + row.key +
                                             "` for command `" + row.command + "`"))
        << a.refusal().text;
  }
  EXPECT_TRUE(backend_.requests().empty());
}

// An unknown id, a JSON failure answer (engine_failed for a conference, report_not_found for a
// report) and an ungranted path each end in an error, and none leaves a file at save_.
TEST_F(ReportsCommandsTest, ExportErrorsReachThePage) {
  const std::string path = save_.string();
  struct Row {
    const char* name;
    const char* command;
    json args;
    const char* code;
  };
  backend_.set_export(
      "c1", ExportAnswer{.content_type = "application/json", .body = R"({"status":"failure"})"});
  backend_.set_report_export(
      "c1", "r1",
      ExportAnswer{.content_type = "application/json", .body = R"({"status":"failure"})"});
  const std::vector<Row> rows = {
      {"unknown recording",
       "conference_export_srt",
       {{"id", "nope"}, {"savePath", path}},
       "export.not_found"},
      {"json answer",
       "conference_export_xlsx",
       {{"id", "c1"}, {"savePath", path}},
       "export.engine_failed"},
      {"report json failure",
       "report_export",
       {{"confId", "c1"}, {"reportId", "r1"}, {"format", "docx"}, {"savePath", path}},
       "export.report_not_found"},
      {"path not from the dialog",
       "conference_export_xlsx",
       {{"id", "c1"}, {"savePath", (dir_.path() / "elsewhere").string()}},
       "export.path_not_granted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error().code(), row.code);
    // save_ is never written in this test, so an error path must not create it.
    EXPECT_FALSE(std::filesystem::exists(save_));
  }
}

}  // namespace
}  // namespace mk::commands

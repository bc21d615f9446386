// A recording's reports against the backend test server: the two reads with their log lines and
// parse errors, and the JSON mapper of the report export.
#include "api/reports.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "core/json.hpp"

namespace mk::api {
namespace {

// The replies are logged at debug level; the filter is read once, before the first log line.
[[maybe_unused]] const bool kDebugLog =
    ::setenv("MIREKODA_LOG", "mirekoda_recorder=info,mirekoda_recorder::api::reports=debug", 1) ==
    0;

// Log target of the module under test; lines() filters on it, so lines written under any other
// target never enter the comparisons below.
constexpr std::string_view kTarget = "mirekoda_recorder::api::reports";

// Each test starts signed in and holds a client in api_, so every call below is sent with a
// current access token.
class ReportsTest : public BackendFixture {
 protected:
  void SetUp() override {
    sign_in();
    api_ = client();
  }

  // Returns this module's messages at exactly one level, in the order written, so a test can
  // compare whole sequences rather than search for single lines.
  std::vector<std::string> lines(logging::Level level) const {
    return log_.messages_from(kTarget, level);
  }

  // The client handed to get_reports and get_report; it is shared, and each test takes it fresh in
  // SetUp.
  std::shared_ptr<ApiClient> api_;
};

// A list reply carrying an unknown key and a report with a free-form payload both read. The test
// expects one info line per call and one debug line per reply.
TEST_F(ReportsTest, ListAndReportReadAndLog) {
  // The "extra" key with its nested array is not part of the list record. The read below still
  // succeeds, so unknown keys are dropped rather than rejected.
  const std::string list =
      R"({"report_status":"done","reports":[{"guid":"r1"}],"should_poll":true,)"
      R"("retry_after_ms":5000,"extra":{"x":[1]}})";
  backend_.set_reports("c1", list);
  backend_.set_report("c1", "r1",
                      R"({"guid":"r1","status":"ok","report_template_name":"Minutes",)"
                      R"("output_payload":{"z":1,"a":[true]}})");

  auto reports = get_reports(*api_, "c1");
  ASSERT_TRUE(reports.ok()) << reports.error().debug();
  EXPECT_EQ(reports->report_status, "done");
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].guid, "r1");
  EXPECT_TRUE(reports->should_poll);
  EXPECT_EQ(reports->retry_after_ms, 5000u);
  // The path is asked for without a query, but the list read always adds include_status=true, and
  // that full target is what the server saw.
  EXPECT_EQ(targets("GET", "/smart-reports/c1/reports"),
            std::vector<std::string>{"/smart-reports/c1/reports?include_status=true"});

  auto report = get_report(*api_, "c1", "r1");
  ASSERT_TRUE(report.ok()) << report.error().debug();
  // Top-level keys are written in the record's own order. The free-form output_payload is written
  // with its keys sorted: {"z":1,"a":[true]} comes back as {"a":[true],"z":1}.
  EXPECT_EQ(json::to_json_text(*report),
            R"({"guid":"r1","status":"ok","report_template_name":"Minutes",)"
            R"("output_payload":{"a":[true],"z":1}})");

  // Info lines are the verb and the target as sent, including the query; one is written per call.
  EXPECT_EQ(lines(logging::Level::Info),
            (std::vector<std::string>{"GET /smart-reports/c1/reports?include_status=true",
                                      "GET /smart-reports/c1/reports/r1"}));
  const auto debug = lines(logging::Level::Debug);
  ASSERT_EQ(debug.size(), 2u);
  // The count is list.size(), the whole reply. Because this reply is short, the preview is the
  // whole body too.
  EXPECT_EQ(debug[0], "Reports list response (" + std::to_string(list.size()) + " bytes): " + list);
  EXPECT_TRUE(debug[1].starts_with("Report response (")) << debug[1];
  // A successful read writes nothing at error level.
  EXPECT_TRUE(lines(logging::Level::Error).empty());
}

TEST_F(ReportsTest, PreviewsCutOnACharacterBoundary) {
  // 499 bytes, then a two-byte character over bytes 500 and 501: the 500-byte preview leaves it
  // out whole, while the count is of the whole reply.
  std::string list = R"({"report_status":")";
  // The prefix {"report_status":" is 18 bytes, so 481 'a' bring the body to 499 bytes. The
  // two-byte character then sits at offsets 499 and 500; a cut at 500 would split it, so the
  // expected preview stops at 499.
  list += std::string(499 - list.size(), 'a') + "\xD0\x96" + std::string(100, 'b') + R"("})";
  backend_.set_reports("c1", list);
  ASSERT_TRUE(get_reports(*api_, "c1").ok());
  const auto debug = lines(logging::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Reports list response (" + std::to_string(list.size()) +
                          " bytes): " + list.substr(0, 499));

  // A long reply that does not parse: the error line with the reader's message, then 2000 bytes.
  std::string broken = R"({"report_status":")" + std::string(2990, 'x') + R"(","reports":null})";
  backend_.set_reports("c2", broken);
  // Clearing the log here keeps the first read's lines out of the counts below.
  log_.clear();
  auto failed = get_reports(*api_, "c2");
  ASSERT_FALSE(failed.ok());
  // A reply that does not parse is an Internal error, not a network or API error.
  ASSERT_EQ(failed.error().kind(), AppError::Kind::Internal);
  const std::string& text = failed.error().text();
  EXPECT_TRUE(text.starts_with("Parse reports list error: ")) << text;
  // The reader's position is part of the message, so a maintainer can find the bad byte in the
  // logged body.
  EXPECT_NE(text.find("at line 1 column"), std::string::npos) << text;
  // The error line is the error's own text, written once.
  EXPECT_EQ(lines(logging::Level::Error), std::vector<std::string>{text});
  const auto after = lines(logging::Level::Debug);
  // The second debug line is the raw body. The broken body is 18 + 2990 + 17 = 3025 bytes, and
  // only its first 2000 are logged. The line before it is not checked here.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], "Response was: " + broken.substr(0, 2000));
}

TEST_F(ReportsTest, RepliesThatDoNotReadFailWhole) {
  struct Row {
    const char* name;
    std::string body;
    bool list;  // the list, else one report
  };
  // Each body fails as a whole; no partial record comes back. retry_after_ms accepts only a
  // non-negative integer, so both -1 and 2.5 fail. An item that fails its own read fails the list
  // that holds it.
  const std::vector<Row> rows = {
      {"empty body", "", true},
      {"null", "null", false},
      {"reports null", R"({"reports":null})", true},
      {"should_poll null", R"({"should_poll":null})", true},
      {"negative retry", R"({"retry_after_ms":-1})", true},
      {"fractional retry", R"({"retry_after_ms":2.5})", true},
      {"a bad item fails the list", R"({"reports":[{"is_draft_test":null}]})", true},
      {"duplicate key", R"({"guid":"a","guid":"b"})", false},
      {"trailing text", R"({"guid":"a"} x)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row, so the single error line and the single "Response was: " line are counted
    // for this row only.
    log_.clear();
    // The list read and the single-report read carry different prefixes, and the prefix tells
    // which read failed.
    const std::string prefix = row.list ? "Parse reports list error: " : "Parse report error: ";
    std::string text;
    if (row.list) {
      backend_.set_reports("c", row.body);
      auto r = get_reports(*api_, "c");
      ASSERT_FALSE(r.ok());
      text = r.error().message();
    } else {
      backend_.set_report("c", "r", row.body);
      auto r = get_report(*api_, "c", "r");
      ASSERT_FALSE(r.ok());
      text = r.error().message();
    }
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_EQ(lines(logging::Level::Error), std::vector<std::string>{text});
    // Each failed read logs its raw body exactly once, the empty body included.
    EXPECT_EQ(log_.count_prefix("Response was: "), 1u);
  }

  // Defaults of an empty object, written back in full.
  backend_.set_reports("c", " {} ");
  // Whitespace around the object is accepted. Each missing field takes its default, and the absent
  // retry_after_ms is written back as null rather than left out.
  auto empty = get_reports(*api_, "c");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::to_json_text(*empty),
            R"({"report_status":"","reports":[],"should_poll":false,"retry_after_ms":null})");
}

TEST_F(ReportsTest, ErrorsOfTheSendPassUnchanged) {
  // An unknown report stays the generic error, with no line of this module beyond "GET".
  auto missing = get_report(*api_, "c1", "nope");
  ASSERT_FALSE(missing.ok());
  // A 404 from the send is not turned into a parse or report error. It stays the client's
  // api.http_error, with the status and body as parameters.
  ASSERT_TRUE(is_api_code(missing.error(), "api.http_error"));
  EXPECT_EQ(missing.error().api_code().params().at("status"), "404");
  EXPECT_NE(missing.error().api_code().params().at("body").find("item_not_found"),
            std::string::npos);
  // Without a level filter this takes every level of the module. Only the GET line appears, so a
  // failed send logs neither a reply preview nor a parse error.
  EXPECT_EQ(log_.messages_from(kTarget),
            std::vector<std::string>{"GET /smart-reports/c1/reports/nope"});

  // Identifiers are percent-encoded: "/", "?" and "#" cannot reach another path or a query.
  backend_.set_report("a/b?c#d", "r 1", R"({"guid":"r 1"})");
  // After the reset, requests() holds only the call below, so index 0 is its request.
  backend_.reset_observations();
  auto odd = get_report(*api_, "a/b?c#d", "r 1");
  ASSERT_TRUE(odd.ok()) << odd.error().debug();
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].target, "/smart-reports/a%2Fb%3Fc%23d/reports/r%201");
  // A control character in an id is refused as api.invalid_identifier.
  EXPECT_TRUE(is_api_code(get_reports(*api_, "bad\nid").error(), "api.invalid_identifier"));

  // A 498 refreshes once and sends the same GET again; "GET" is logged once.
  backend_.set_reports("c1", "{}");
  // The current token is made stale, so the next send is answered with 498 and the client
  // refreshes.
  backend_.expire_access_token(*tokens_->get_access_token());
  backend_.reset_observations();
  log_.clear();
  ASSERT_TRUE(get_reports(*api_, "c1").ok());
  // The GET reaches the server twice, before and after the refresh, but the module logs it once
  // because its line is per call, not per send.
  EXPECT_EQ(targets("GET", "/smart-reports/c1/reports").size(), 2u);
  EXPECT_EQ(log_.count_exact("GET /smart-reports/c1/reports?include_status=true"), 1u);
}

// report_export_json_error maps an export failure's body to an error code. Only a top-level object
// whose "status" is the exact lowercase string "failure" gives report_not_found. A different case,
// another type, another key, an array, text that is not JSON and the empty string all give
// engine_failed.
TEST(ReportExportJsonError, OnlyAStatusOfFailureIsReportNotFound) {
  struct Row {
    const char* text;
    const char* code;
  };
  const Row rows[] = {
      {R"({"status":"failure"})", "export.report_not_found"},
      {R"({"status":"failure","detail":"gone"})", "export.report_not_found"},
      {R"({"status":"Failure"})", "export.engine_failed"},
      {R"({"status":"error"})", "export.engine_failed"},
      {R"({"status":1})", "export.engine_failed"},
      {R"({"state":"failure"})", "export.engine_failed"},
      {R"([{"status":"failure"}])", "export.engine_failed"},
      {"not json", "export.engine_failed"},
      {"", "export.engine_failed"},
  };
  for (const auto& row : rows) {
    // Streaming row.text names the failing input, since these rows have no SCOPED_TRACE.
    EXPECT_EQ(report_export_json_error(row.text), ApiErrorCode(row.code)) << row.text;
  }
}

}  // namespace
}  // namespace mk::api

// The report-template calls against the backend test server: what each sends (verb, path as sent,
// body to the byte, content type) and logs, ids encoded into paths, replies that do not read, a
// body that stalls, the one refresh, and the generation's own time limit.
#include "api/smart_reports.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "core/json.hpp"

namespace mk::api {
namespace {

using std::nullopt;
using std::string;
using namespace std::chrono_literals;

// Log target of the smart-reports module; info() keeps only its lines, so lines from other targets
// are ignored.
constexpr std::string_view kTarget = "mirekoda_recorder::api::smart_reports";
// The draft-generation path, shared by rows that send to it or stub its reply.
constexpr const char* kGeneratePath = "/smart-reports/templates/draft/generate";

// Turns a result of any type into one comparable string: "ok", or the error's debug text. Rows
// then compare against AppError::...debug().
template <class T>
string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().debug();
}

// The text must be valid JSON, since nlohmann::json::parse throws otherwise. It is wrapped as the
// page's input values.
models::InputValues values(const char* text) {
  return models::InputValues{nlohmann::json::parse(text)};
}

// A read failure is recorded as a test failure, and a default record is returned so the calling
// row still runs and reports its own mismatches.
models::ReportTemplateDetail detail(const char* text) {
  auto read = json::read_value<models::ReportTemplateDetail>(text);
  EXPECT_TRUE(read.ok()) << text;
  return read.ok() ? read.value() : models::ReportTemplateDetail{};
}

// user_ is the signed-in user's id; backend_.add_draft needs it to seed drafts. api_ uses the
// fixture's default options.
class SmartReportsTest : public BackendFixture {
 protected:
  void SetUp() override {
    user_ = sign_in();
    api_ = client();
  }

  std::vector<string> info() const { return log_.messages_from(kTarget, logging::Level::Info); }

  // The requests seen, but the token refreshes.
  std::vector<testing::SeenRequest> sent() const {
    std::vector<testing::SeenRequest> out;
    for (auto& r : backend_.requests()) {
      // Token refreshes are left out, so request counts and indexes refer only to the module's own
      // calls.
      if (r.path != "/oauth/refresh_token") out.push_back(r);
    }
    return out;
  }

  // Clears both the server's record of requests and the log, so the next checks see only what
  // follows.
  void forget() {
    backend_.reset_observations();
    log_.clear();
  }

  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> api_;
};

using Call = std::function<string(const ApiClient&)>;

TEST_F(SmartReportsTest, EachCallSendsItsRequestAndLogsItOnce) {
  struct Row {
    const char* name;
    Call call;
    const char* method;
    const char* target;          // as sent, encoded
    const char* body;            // "" for none
    std::vector<string> logged;  // info lines of the module
  };
  // Each row pins down the method, the encoded target, the exact body bytes and the module's info
  // lines for one call.
  const Row rows[] = {
      {"categories",
       [](const ApiClient& c) { return outcome(get_template_categories(c)); },
       "GET",
       "/smart-reports/categories",
       "",
       {"GET /smart-reports/categories"}},
      {"category templates",
       [](const ApiClient& c) { return outcome(get_category_templates(c, "meeting")); },
       "GET",
       "/smart-reports/categories/meeting/templates",
       "",
       {"GET /smart-reports/categories/meeting/templates"}},
      {"a slug holding a slash stays one segment",
       [](const ApiClient& c) { return outcome(get_category_templates(c, "a/b?c")); },
       "GET",
       "/smart-reports/categories/a%2Fb%3Fc/templates",
       "",
       {"GET /smart-reports/categories/a%2Fb%3Fc/templates"}},
      {"my templates",
       [](const ApiClient& c) { return outcome(get_my_templates(c)); },
       "GET",
       "/smart-reports/templates/my",
       "",
       {"GET /smart-reports/templates/my"}},
      {"my template detail",
       [](const ApiClient& c) { return outcome(get_my_template_detail(c, "tpl-summary")); },
       "GET",
       "/smart-reports/templates/my/tpl-summary",
       "",
       {"GET /smart-reports/templates/my/tpl-summary"}},
      {"create from an empty record: every key, defaults",
       [](const ApiClient& c) { return outcome(create_my_template(c, detail("{}"))); },
       "POST",
       "/smart-reports/templates/my",
       R"({"guid":"","name":"","description":"","is_active":false,"created_at":null,)"
       R"("user_prompt_template":"","input_schema":[],"updated_at":null,)"
       R"("user_report_description":null,"user_input_fields_description":null})",
       {"POST /smart-reports/templates/my"}},
      {"drafts",
       [](const ApiClient& c) { return outcome(get_drafts(c)); },
       "GET",
       "/smart-reports/templates/draft",
       "",
       {"GET /smart-reports/templates/draft"}},
      {"generate, description only: no draft_guid key",
       [](const ApiClient& c) { return outcome(generate_draft(c, "Итоги.", nullopt, nullopt)); },
       "POST",
       kGeneratePath,
       R"({"description":"Итоги.","input_fields_description":null})",
       {"POST /smart-reports/templates/draft/generate"}},
      {"generate, empty texts kept",
       [](const ApiClient& c) { return outcome(generate_draft(c, "", "", "")); },
       "POST",
       kGeneratePath,
       R"({"description":"","input_fields_description":"","draft_guid":""})",
       {"POST /smart-reports/templates/draft/generate"}},
      {"update: the path's guid, the body's edits, a second line counting characters",
       [](const ApiClient& c) {
         // The path takes the id argument, so "d/1" becomes d%2F1, and the body's guid "other" is
         // not sent. The second line counts characters, not bytes: "Отчёт" gives name_chars=5 and
         // "Пиши" gives prompt_chars=4. fields=2 is the length of input_schema, one object and the
         // number 3.
         return outcome(update_draft(
             c, "d/1",
             detail(R"({"guid":"other","name":"Отчёт","description":"",)"
                    R"("user_prompt_template":"Пиши","input_schema":[{"b":1,"a":2},3]})")));
       },
       "PUT",
       "/smart-reports/templates/draft/d%2F1",
       R"({"name":"Отчёт","description":null,"user_prompt_template":"Пиши",)"
       R"("input_schema":[{"a":2,"b":1},3]})",
       {"PUT /smart-reports/templates/draft/d%2F1",
        "PUT /smart-reports/templates/draft/d%2F1: name_chars=5 prompt_chars=4 fields=2"}},
      {"update without a schema: an empty array, fields=0",
       [](const ApiClient& c) {
         // A description of spaces is sent unchanged. A record with no input_schema sends [] and
         // logs fields=0.
         return outcome(update_draft(c, "d1", detail(R"({"description":"   "})")));
       },
       "PUT",
       "/smart-reports/templates/draft/d1",
       R"({"name":"","description":"   ","user_prompt_template":"","input_schema":[]})",
       {"PUT /smart-reports/templates/draft/d1",
        "PUT /smart-reports/templates/draft/d1: name_chars=0 prompt_chars=0 fields=0"}},
      {"delete draft",
       [](const ApiClient& c) { return outcome(delete_draft(c, "d1")); },
       "DELETE",
       "/smart-reports/templates/draft/d1",
       "",
       {"DELETE /smart-reports/templates/draft/d1"}},
      {"test: the recording and the values in the body",
       [](const ApiClient& c) {
         // The draft id "d 1" becomes d%201. The empty conference guid is still sent as "", and
         // the nested values are written sorted.
         return outcome(test_draft(c, "d 1", "", values(R"({"k":{"b":1,"a":[{"d":1,"c":2}]}})")));
       },
       "POST",
       "/smart-reports/templates/draft/d%201/test",
       R"({"conference_guid":"","input_values":{"k":{"a":[{"c":2,"d":1}],"b":1}}})",
       {"POST /smart-reports/templates/draft/d%201/test"}},
      {"test with no values: an empty object",
       [](const ApiClient& c) { return outcome(test_draft(c, "d1", "c1", values("{}"))); },
       "POST",
       "/smart-reports/templates/draft/d1/test",
       R"({"conference_guid":"c1","input_values":{}})",
       {"POST /smart-reports/templates/draft/d1/test"}},
      {"confirm: no body",
       [](const ApiClient& c) { return outcome(confirm_draft(c, "d1")); },
       "POST",
       "/smart-reports/templates/draft/d1/confirm",
       "",
       {"POST /smart-reports/templates/draft/d1/confirm"}},
      {"report run: the recording in the path, the template in the body",
       [](const ApiClient& c) {
         // The recording id goes in the path as a%2Fb and the template guid goes in the body.
         // 10.50 is sent as 10.5.
         return outcome(generate_report(c, "a/b", "", values(R"({"n":10.50})")));
       },
       "POST",
       "/smart-reports/a%2Fb/generate",
       R"({"template_guid":"","input_values":{"n":10.5}})",
       {"POST /smart-reports/a%2Fb/generate"}},
      {"report delete",
       [](const ApiClient& c) { return outcome(delete_report(c, "123", "abc")); },
       "DELETE",
       "/smart-reports/123/reports/abc",
       "",
       {"DELETE /smart-reports/123/reports/abc"}},
      {"report delete, a slash",
       [](const ApiClient& c) { return outcome(delete_report(c, "c/1", "r")); },
       "DELETE",
       "/smart-reports/c%2F1/reports/r",
       "",
       {"DELETE /smart-reports/c%2F1/reports/r"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    forget();
    // The result is not checked; only what reached the server and what was logged matter in this
    // test.
    row.call(*api_);
    const auto requests = sent();
    // Exactly one request per call, since refreshes were removed by sent().
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, row.method);
    EXPECT_EQ(requests[0].target, row.target);
    EXPECT_EQ(requests[0].body, row.body);
    const auto type = requests[0].headers.find("Content-Type");
    // A call with no body sends no Content-Type header, and a call with a body sends
    // application/json.
    if (std::string_view(row.body).empty()) {
      EXPECT_EQ(type, requests[0].headers.end()) << type->second;
    } else {
      ASSERT_NE(type, requests[0].headers.end());
      EXPECT_EQ(type->second, "application/json");
    }
    EXPECT_EQ(info(), row.logged);
  }
}

// Empty ids, "..", and ids holding a control character (newline, tab, carriage return, DEL, 0x01)
// are each refused with api.invalid_identifier before anything is sent or logged.
TEST_F(SmartReportsTest, AnIdThatWouldNameAnotherPathSendsNothing) {
  const Call calls[] = {
      [](const ApiClient& c) { return outcome(get_category_templates(c, "")); },
      [](const ApiClient& c) { return outcome(get_draft_detail(c, "")); },
      [](const ApiClient& c) { return outcome(delete_draft(c, "..")); },
      [](const ApiClient& c) { return outcome(delete_report(c, "c1", "")); },
      [](const ApiClient& c) { return outcome(generate_report(c, "", "t", {})); },
      [](const ApiClient& c) { return outcome(get_category_templates(c, "a\nb")); },
      [](const ApiClient& c) { return outcome(get_draft_detail(c, "\x7f")); },
      [](const ApiClient& c) { return outcome(update_draft(c, "a\tb", {})); },
      [](const ApiClient& c) { return outcome(test_draft(c, "\r", "c", {})); },
      [](const ApiClient& c) { return outcome(generate_report(c, "c\x01", "t", {})); },
      [](const ApiClient& c) { return outcome(delete_report(c, "c", "r\n")); },
  };
  // Cleared once before all calls, so the emptiness checks below cover every call together.
  forget();
  for (const auto& call : calls) {
    EXPECT_EQ(call(*api_), AppError::api(ApiErrorCode("api.invalid_identifier")).debug());
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(info().empty());
}

// Replies from the test server's own data read into their records; the values checked are what
// that server returns.
TEST_F(SmartReportsTest, RepliesAreReadIntoTheirRecords) {
  // The backend's answers, as the records hold them.
  auto categories = get_template_categories(*api_);
  ASSERT_TRUE(categories.ok()) << categories.error().debug();
  ASSERT_EQ(categories->size(), 3u);
  EXPECT_EQ((*categories)[0].slug, "meeting");
  EXPECT_EQ((*categories)[2].ui_order, 3);

  // As this test expects it, the server names the draft from the description's text before the
  // period and makes one schema field for each comma-separated input name.
  auto draft = generate_draft(*api_, "Итоги планёрки. Коротко", "клиент, дата", nullopt);
  ASSERT_TRUE(draft.ok()) << draft.error().debug();
  EXPECT_EQ(draft->name, "Итоги планёрки");
  ASSERT_EQ(draft->input_schema.size(), 2u);
  EXPECT_EQ(draft->input_schema[1].dump(),
            R"({"key":"field_2","label":"дата","required":true,"type":"text"})");

  // The test run needs recording c1 to exist on the server.
  backend_.set_reports("c1", R"({"reports":[]})");
  auto test = test_draft(*api_, draft->guid, "c1", values(R"({"field_1":"ООО Ромашка"})"));
  ASSERT_TRUE(test.ok()) << test.error().debug();
  EXPECT_EQ(test->status, "processing");
  EXPECT_FALSE(test->report_guid.empty());

  // Deleting answers 204 without a body, or 200 with any body: success either way.
  EXPECT_EQ(outcome(delete_draft(*api_, draft->guid)), "ok");
  // The next request under that path is answered 200 with a body that is not JSON. Deleting
  // ignores the body, so it still succeeds.
  backend_.fail_next(200, 1, "/smart-reports/templates/draft/x", "not json");
  EXPECT_EQ(outcome(delete_draft(*api_, "x")), "ok");

  // Business errors stay the client's generic error with status and body.
  auto missing = delete_draft(*api_, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().api_code().code(), "api.http_error");
  EXPECT_EQ(missing.error().api_code().params().at("status"), "404");
  EXPECT_EQ(missing.error().api_code().params().at("body"),
            R"({"detail":[{"key":"item_not_found"}]})");
}

// Every call whose 200 reply fails to read reports "<call> error: error decoding response body" as
// an Internal error; the reader's own message is not part of it. A record reads only from an
// object, so "{}" for a list, "[]" for a record and "nul" all fail.
TEST_F(SmartReportsTest, AReplyThatDoesNotReadIsTheCallsParseError) {
  struct Row {
    const char* path;  // the prefix answered
    const char* body;  // a 200 answer's body
    Call call;
    const char* want;
  };
  const Row rows[] = {
      {"/smart-reports/categories", R"({"items":[]})",
       [](const ApiClient& c) { return outcome(get_template_categories(c)); },
       "Parse template categories error"},
      {"/smart-reports/categories/m", R"([{"is_active":"yes"}])",
       [](const ApiClient& c) { return outcome(get_category_templates(c, "m")); },
       "Parse category templates error"},
      {"/smart-reports/templates/my", "[1]",
       [](const ApiClient& c) { return outcome(get_my_templates(c)); }, "Parse my templates error"},
      {"/smart-reports/templates/my/g", R"({"guid":"a"} x)",
       [](const ApiClient& c) { return outcome(get_my_template_detail(c, "g")); },
       "Parse my template detail error"},
      {"/smart-reports/templates/my", R"({"is_active":null})",
       [](const ApiClient& c) { return outcome(create_my_template(c, {})); },
       "Parse create template error"},
      {"/smart-reports/templates/draft", "{}",
       [](const ApiClient& c) { return outcome(get_drafts(c)); }, "Parse drafts error"},
      {"/smart-reports/templates/draft/g", "nul",
       [](const ApiClient& c) { return outcome(get_draft_detail(c, "g")); },
       "Parse draft detail error"},
      {kGeneratePath, R"({"input_schema":null})",
       [](const ApiClient& c) { return outcome(generate_draft(c, "d", nullopt, nullopt)); },
       "Parse generate draft error"},
      {"/smart-reports/templates/draft/g", "not json",
       [](const ApiClient& c) { return outcome(update_draft(c, "g", {})); },
       "Parse update draft error"},
      {"/smart-reports/templates/draft/g/test", R"({"report_guid":5})",
       [](const ApiClient& c) { return outcome(test_draft(c, "g", "c", {})); },
       "Parse test draft error"},
      {"/smart-reports/templates/draft/g/confirm", R"({"status":2})",
       [](const ApiClient& c) { return outcome(confirm_draft(c, "g")); },
       "Parse confirm draft error"},
      {"/smart-reports/c/generate", R"("started")",
       [](const ApiClient& c) { return outcome(generate_report(c, "c", "t", {})); },
       "Parse generate report error"},
      // A record reads only from an object, even one whose every field may be missing.
      {"/smart-reports/c/generate", "[]",
       [](const ApiClient& c) { return outcome(generate_report(c, "c", "t", {})); },
       "Parse generate report error"},
      {"/smart-reports/templates/draft/g/confirm", "[]",
       [](const ApiClient& c) { return outcome(confirm_draft(c, "g")); },
       "Parse confirm draft error"},
      {"/smart-reports/templates/my/g", R"(["g"])",
       [](const ApiClient& c) { return outcome(get_my_template_detail(c, "g")); },
       "Parse my template detail error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // One 200 answer with the row's body, for the next request under the row's path prefix.
    backend_.fail_next(200, 1, row.path, row.body);
    EXPECT_EQ(row.call(*api_),
              AppError::internal(string(row.want) + ": error decoding response body").debug());
  }
}

// The head of the reply arrives but its body stalls. When the time limit ends the stall, the call
// fails as an Internal read error, "error reading response body", not as a network time-out.
TEST_F(SmartReportsTest, ABodyThatStallsIsAFailedReadNotANetworkError) {
  // The limit only ends the stall; it is long enough that the head is in on a loaded machine.
  auto o = options();
  o.total_timeout = 5s;
  auto short_client = client(o);
  // Stalls the body of the next reply; release_stalls at the end lets held replies finish.
  backend_.stall_next(1);
  EXPECT_EQ(outcome(get_drafts(*short_client)),
            AppError::internal("Parse drafts error: error reading response body").debug());
  // The generation's own limit runs out the same way while its body is read.
  backend_.stall_next(1);
  // generate_draft takes its own limit, here 5 s, and a stall on its body ends in the same read
  // error.
  EXPECT_EQ(outcome(generate_draft(*api_, "Итоги", nullopt, nullopt, 5s)),
            AppError::internal("Parse generate draft error: error reading response body").debug());
  backend_.release_stalls();
}

TEST_F(SmartReportsTest, A498IsRefreshedOnceAndTheSameRequestSentAgain) {
  struct Row {
    const char* name;
    Call call;
    std::size_t lines;  // info lines of the module, written once per call
  };
  const Row rows[] = {
      {"update",
       [](const ApiClient& c) {
         return outcome(update_draft(c, "d1", detail(R"({"name":"N","input_schema":[1]})")));
       },
       2},
      {"confirm", [](const ApiClient& c) { return outcome(confirm_draft(c, "d1")); }, 1},
      {"generate",
       [](const ApiClient& c) { return outcome(generate_draft(c, "Итоги", "a", nullopt)); }, 1},
      {"report delete", [](const ApiClient& c) { return outcome(delete_report(c, "c1", "r")); }, 1},
      {"categories", [](const ApiClient& c) { return outcome(get_template_categories(c)); }, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Re-seeded on every row so each call finds draft d1 and report r on the server.
    backend_.add_draft(user_, R"({"guid":"d1"})");
    backend_.set_reports("c1", R"({"reports":[{"guid":"r"}]})");
    forget();
    // The token in use before the refresh; the first send must carry it and the resend must not.
    const string old_token = tokens_->get_access_token().value();
    backend_.expire_access_token(old_token);
    EXPECT_EQ(row.call(*api_), "ok");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer " + old_token);
    // After the 498 the client refreshes and resends with the new token.
    EXPECT_NE(requests[1].headers.find("Authorization")->second, "Bearer " + old_token);
    // The resend repeats the first send exactly: same target, same body bytes, same presence of
    // Content-Type.
    EXPECT_EQ(requests[1].target, requests[0].target);
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].headers.count("Content-Type"), requests[0].headers.count("Content-Type"));
    // Info lines are written once per call, not once per send. update writes two, its verb line
    // and its count line; the others write one.
    EXPECT_EQ(info().size(), row.lines);
  }

  // A second 498 is Unauthorized after exactly one refresh.
  forget();
  // Two 498 answers in a row: the first causes one refresh, and the second ends the call as
  // Unauthorized with no further refresh.
  backend_.fail_next(498, 2, "/smart-reports/templates/draft");
  EXPECT_EQ(outcome(get_drafts(*api_)), AppError::unauthorized().debug());
  // Two sends of the module, the first and the one resend; the refresh request is not counted.
  EXPECT_EQ(sent().size(), 2u);
}

// The client's own limit is 300 ms here; a generation and a test run set their own instead.
class SmartReportsLimitTest : public SmartReportsTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the user is signed in and user_ is set before drafts are
    // seeded for that user.
    SmartReportsTest::SetUp();
    auto o = options();
    o.total_timeout = 300ms;
    short_ = client(o);
    // Recording c1 for test_draft, which sends it as conference_guid.
    backend_.set_reports("c1", R"({"reports":[]})");
    // The id of the seeded draft; test_draft sends to it.
    draft_ = backend_.add_draft(user_, R"({"name":"Черновик"})");
  }

  // A client whose own time limit is 300 ms.
  std::shared_ptr<ApiClient> short_;
  string draft_;
};

TEST_F(SmartReportsLimitTest, GenerationsOutliveTheClientsLimit) {
  struct Row {
    const char* name;
    string path;
    // The call with the generation's limit (none: its default of 120 s).
    std::function<string(const ApiClient&, std::optional<std::chrono::milliseconds>)> call;
  };
  const string test_path = "/smart-reports/templates/draft/" + draft_ + "/test";
  // Copied so the lambda can capture it by value.
  const string draft = draft_;
  const Row rows[] = {
      {"generate", kGeneratePath,
       [](const ApiClient& c, std::optional<std::chrono::milliseconds> limit) {
         // With no limit given, each call uses its own default rather than the client's 300 ms.
         return limit ? outcome(generate_draft(c, "Итоги", nullopt, nullopt, *limit))
                      : outcome(generate_draft(c, "Итоги", nullopt, nullopt));
       }},
      {"test", test_path,
       [draft](const ApiClient& c, std::optional<std::chrono::milliseconds> limit) {
         return limit ? outcome(test_draft(c, draft, "c1", {}, *limit))
                      : outcome(test_draft(c, draft, "c1", {}));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Requests to this path are held without an answer until release_held.
    backend_.hold_requests(row.path);
    // The held call runs on its own thread, so the witness call below can be made while it waits.
    auto slow = std::async(std::launch::async, [&] { return row.call(*short_, nullopt); });
    // Waits, for up to 60 s, until the server holds one request, so the witness is sent only after
    // the first call is pending.
    ASSERT_TRUE(backend_.wait_held(1, 60s));
    // A witness sent after it, on a 300 ms limit of its own, runs out first: by then the
    // client's 300 ms would have ended the first one too.
    EXPECT_EQ(row.call(*short_, 300ms), AppError::network(NetworkErrorKind::Timeout).debug());
    backend_.release_held();
    // The first call, held past 300 ms, still succeeds, so its limit was not the client's.
    EXPECT_EQ(slow.get(), "ok");
  }

  // A report run keeps the client's limit.
  backend_.hold_requests("/smart-reports/c1/generate");
  // generate_report has no limit of its own, so the held request times out at the client's 300 ms.
  EXPECT_EQ(outcome(generate_report(*short_, "c1", "tpl-summary", {})),
            AppError::network(NetworkErrorKind::Timeout).debug());
  backend_.release_held();
}

TEST_F(SmartReportsLimitTest, TheGenerationsLimitHoldsOnTheFirstSendAndOnTheResend) {
  // Generations wait far longer than the limit before answering; a 498 answers at once. The
  // client's own limit is as long, so only the generation's can end the calls.
  backend_.set_generation_latency(std::chrono::hours(1));
  auto o = options();
  o.total_timeout = std::chrono::hours(1);
  api_ = client(o);
  // The 200 ms generation limit ends the call with a network time-out.
  EXPECT_EQ(outcome(generate_draft(*api_, "Итоги", nullopt, nullopt, 200ms)),
            AppError::network(NetworkErrorKind::Timeout).debug());

  // Each send has the whole limit: long enough for the 498 and the refresh on a starved machine,
  // and only the resend, held for an hour, can run it out.
  const string old_token = tokens_->get_access_token().value();
  backend_.expire_access_token(old_token);
  // The first send gets 498 and a refresh follows. The resend is held by the generation latency,
  // and its own 5 s limit ends it.
  EXPECT_EQ(outcome(test_draft(*api_, draft_, "c1", {}, 5s)),
            AppError::network(NetworkErrorKind::Timeout).debug());
  // The refresh happened, so the time-out was the resend's.
  EXPECT_NE(tokens_->get_access_token().value(), old_token);
  // Exactly one refresh took place before the resend timed out.
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
}

}  // namespace
}  // namespace mk::api

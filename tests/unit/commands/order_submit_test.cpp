// The import order submission and the duration estimate against the backend test server: the
// per-files memory, the backend's refusals as the page sees them, a new target on a repeated
// submission, and two submissions of the same files at once.
#include "commands/order/submit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "core/json.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/busy.hpp"
#include "rt/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands::order {
namespace {

using nlohmann::json;
using Params = ApiErrorCode::Params;

// Each test gets its own test backend, a user signed in to it, and an Env whose API client, busy
// registry and data folder point at them. Members are built in declaration order, so logs_
// captures from the start and the backend exists before the constructor body uses it. env_ is
// declared last, so it is destroyed first, before the clock its client and registry were given.
class OrderSubmitTest : public ::testing::Test {
 protected:
  OrderSubmitTest() {
    // The backend returns the new user's id. Tokens issued for that user are stored in tokens_,
    // which the client below shares, so every request it sends is authorized as this user.
    user_ = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user_);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    api::ApiClientOptions o;
    // Both the main and the payment base URL point at the same test backend, so every request
    // lands where the test can inspect, fail or hold it.
    o.base_url = backend_.url();
    o.payment_base_url = backend_.url();
    // The settings function returns default ProxySettings, so nothing outside the test affects how
    // the client connects.
    o.proxy = std::make_shared<api::SystemProxy>([] { return api::ProxySettings{}; },
                                                 std::chrono::seconds(3), std::chrono::seconds(30));
    // A manual clock moves only when a test advances it. These tests never advance it, so
    // time-based client behaviour cannot fire on its own.
    o.clock = &clock_;
    // A request held by the test server waits for the test, not for a limit.
    o.total_timeout = std::chrono::minutes(10);
    env_.api = std::make_shared<api::ApiClient>(tokens_, std::move(o));
    // The registry runs on the same manual clock. busy_entries() reads its snapshot to show that
    // submissions in flight appear in it and that finished ones leave it.
    env_.busy = busy::BusyRegistry::create(clock_);
    env_.data_dir = tmp_.path();
    // The org guid for the user's own workspace. For user 7 it is "personal-7". Tests pass it to
    // submit and expect it back in the backend's process targets.
    personal_ = "personal-" + std::to_string(user_);
  }

  // An identifier no other test of this program uses: the memory of orders is process-wide.
  static std::string unique(const std::string& name) {
    // For test "KeyIsNotEscaped" and name "a" this gives "KeyIsNotEscaped-a". The import memory
    // persists across tests, so identifiers must differ between tests.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           name;
  }

  // A file the backend holds whole, as the page names it.
  OrderFileInput uploaded(const std::string& name) {
    // The fields are identifier, filename, language, speakers_count and denoiser, the order the
    // create body in the first submission test shows.
    OrderFileInput f{unique(name), name + ".mp3", "en", 2, 1};
    // 32000 bytes, which the estimate test reads as 2 seconds unless a duration is set for the
    // identifier.
    backend_.add_uploaded_file(f.identifier, std::string(32000, 'x'));
    return f;
  }

  Result<std::string> submit(const std::vector<OrderFileInput>& files, const std::string& org_guid,
                             const std::optional<std::string>& folder = std::nullopt) {
    // A nullopt folder reaches the backend as a process target with no folder, as in {personal_,
    // nullopt}.
    return order_submit(env_, files, org_guid, folder);
  }

  // The code, after checking that the submission succeeded.
  std::string submitted(const std::vector<OrderFileInput>& files, const std::string& org_guid,
                        const std::optional<std::string>& folder = std::nullopt) {
    auto code = submit(files, org_guid, folder);
    // On failure the test is marked failed but keeps running. The empty string returned then makes
    // later comparisons fail instead of touching a missing value.
    EXPECT_TRUE(code.ok()) << (code.ok() ? "" : code.error().debug());
    return code.ok() ? code.value() : std::string();
  }

  // An unfinished submission shows up here; the concurrent test sees 2 while two are running. 0
  // after a call means the call released its entry on every path, failures included.
  std::size_t busy_entries() { return env_.busy->snapshot().size(); }

  std::vector<std::string> bodies_of(std::string_view path) const {
    // Requests come back in the order the backend recorded them, so bodies[0] is the first request
    // sent to that path.
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) {
      if (r.path == path) out.push_back(r.body);
    }
    return out;
  }

  mk::testing::LogCapture logs_;
  mk::testing::FakeBackend backend_;
  mk::testing::TempDir tmp_;
  rt::ManualClock clock_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  std::int64_t user_ = 0;
  std::string personal_;
  Env env_;
};

using Target = mk::testing::FakeBackend::ProcessTarget;

// Builds the generic API error shape that the mapping functions look into. The HTTP status and the
// raw body are carried as params.
AppError http_error(int status, const std::string& body) {
  return AppError::api(ApiErrorCode("api.http_error")
                           .with_param("status", std::to_string(status))
                           .with_param("body", body));
}

// --- Import key and memory ----------------------------------------------------------------------

TEST(ImportKeyTest, SortsByteValuesAndJoinsWithoutEscaping) {
  // Only identifiers feed the key, so filename, language and the numbers are placeholders.
  auto files = [](std::vector<std::string> ids) {
    std::vector<OrderFileInput> out;
    for (auto& id : ids) out.push_back(OrderFileInput{std::move(id), "f", "en", 1, 0});
    return out;
  };
  // The key sorts identifiers by byte value, keeps duplicates, and joins them with "|" without
  // escaping it. No identifiers give "".
  const struct {
    std::vector<std::string> ids;
    std::string key;
  } cases[] = {
      {{}, ""},
      {{"b", "a"}, "a|b"},
      {{"a|b"}, "a|b"},
      {{"a", "b"}, "a|b"},
      // Upper case before lower case; a byte above 0x7f after every ASCII letter.
      {{"\xc3\xa9", "z", "Z"}, "Z|z|\xc3\xa9"},
      {{"x", "x"}, "x|x"},
  };
  // Example: {"b","a"} sorts to "a","b" and joins to "a|b". That is the same key as the single
  // identifier "a|b".
  for (const auto& c : cases) EXPECT_EQ(import_key(files(c.ids)), c.key);
}

// The memory is process-wide, so the key is a fixed string no other test uses.
TEST(ImportKeyTest, MemoryStoresReplacesAndForgets) {
  const std::string key = "memory-test-key";
  EXPECT_EQ(recent_import_order(key), std::nullopt);
  remember_import_order(key, "ord-1");
  // A second remember for the same key replaces the first, so "ord-2" is returned.
  remember_import_order(key, "ord-2");
  EXPECT_EQ(recent_import_order(key), "ord-2");
  forget_import_order(key);
  // Forgetting a key that is already gone is allowed and changes nothing.
  forget_import_order(key);
  EXPECT_EQ(recent_import_order(key), std::nullopt);
}

// --- Error mapping ------------------------------------------------------------------------------

TEST(MapOrderErrorTest, BusinessKeysBecomeOrderCodesWithTextAndNumberProps) {
  // Each known key becomes "order.<key>". Only text and number props become params, numbers as
  // their JSON text. In the first case "needed" 12 becomes "12", "plan" is kept, and the prop
  // named "text" and the boolean "flag" are dropped. Null, arrays, objects and non-object props
  // give no params.
  const struct {
    std::string body;
    std::string code;
    Params params;
  } cases[] = {
      {R"({"detail":[{"msg":"x"},{"key":"minutes_not_enough","props":{"needed":12,"text":"t",)"
       R"("plan":"pro","flag":true}}]})",
       "order.minutes_not_enough",
       {{"needed", "12"}, {"plan", "pro"}}},
      {R"({"detail":[{"key":"seat_required","props":{"rate":1.5,"n":null,"a":[1],"o":{}}}]})",
       "order.seat_required",
       {{"rate", "1.5"}}},
      {R"({"detail":[{"key":"no_free_seats"}]})", "order.no_free_seats", {}},
      {R"({"detail":[{"key":"item_not_found","props":"x"}]})", "order.item_not_found", {}},
      {R"({"detail":[{"key":"unknown_file_extension","props":{"ext":"xyz"}}]})",
       "order.unknown_file_extension",
       {{"ext", "xyz"}}},
      {R"({"detail":[{"key":"max_file_duration_exceeded","props":{"max":-3}}]})",
       "order.max_file_duration_exceeded",
       {{"max", "-3"}}},
      {R"({"detail":[{"key":"organization_subscription_required","props":null}]})",
       "order.organization_subscription_required",
       {}},
      // The first element with a text key decides, even when a later one is known.
      {R"({"detail":[{"key":5},{"key":"something_else"},{"key":"no_free_seats"}]})",
       "api.http_error",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const AppError mapped = map_order_error(http_error(422, c.body));
    ASSERT_EQ(mapped.kind(), AppError::Kind::Api);
    EXPECT_EQ(mapped.api_code().code(), c.code);
    // Params are compared only for mapped cases. An unmapped error keeps its original status and
    // body params.
    if (c.code != "api.http_error") {
      EXPECT_EQ(mapped.api_code().params(), c.params);
    }
  }
}

TEST(MapOrderErrorTest, EverythingElsePassesUnchanged) {
  // Each body is left alone for its own reason: empty, not JSON, not an object, a detail that is
  // not an array, an empty detail, elements without a text key, a list under another name, or a
  // key the mapping does not know.
  const std::string bodies[] = {
      "",
      "not json",
      "[1]",
      R"({"detail":"text"})",
      R"({"detail":[]})",
      R"({"detail":[{"msg":"no key"}, 3]})",
      R"({"other":[{"key":"no_free_seats"}]})",
      R"({"detail":[{"key":"file_not_uploaded"}]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const AppError error = http_error(400, body);
    // map_process_error is checked too. It passes the same bodies through unchanged.
    EXPECT_EQ(map_order_error(error), error);
    EXPECT_EQ(map_process_error(error), error);
  }
  // Errors of other kinds are passed through untouched. So is an Api error with no body param,
  // even one whose code already looks like an order code.
  const AppError others[] = {
      AppError::network(NetworkErrorKind::Timeout),
      AppError::unauthorized(),
      AppError::rate_limited(3),
      AppError::internal("Parse error: x"),
      // An Api error without a body is not looked into.
      AppError::api(ApiErrorCode("order.item_not_found")),
  };
  for (const auto& error : others) {
    EXPECT_EQ(map_order_error(error), error);
  }
  // Checks the process mapping keeps a network error's code, here "network.timeout".
  EXPECT_EQ(map_process_error(AppError::network(NetworkErrorKind::Timeout)).code(),
            "network.timeout");
}

TEST(MapOrderErrorTest, ProcessReadsItemNotFoundAsTargetNotFound) {
  const AppError error =
      http_error(404, R"({"detail":[{"key":"item_not_found","props":{"guid":"g"}}]})");
  // The order mapping keeps item_not_found and its props.
  EXPECT_EQ(map_order_error(error).api_code(),
            ApiErrorCode("order.item_not_found").with_param("guid", "g"));
  // The process mapping turns item_not_found into a target_not_found with no params, so the page
  // reads it as a bad workspace or folder rather than a missing file.
  EXPECT_EQ(map_process_error(error), AppError::api(ApiErrorCode("order.target_not_found")));
  const AppError seats = http_error(402, R"({"detail":[{"key":"no_free_seats"}]})");
  // no_free_seats without props maps the same way through the process mapping.
  EXPECT_EQ(map_process_error(seats), AppError::api(ApiErrorCode("order.no_free_seats")));
}

// --- Argument decoding --------------------------------------------------------------------------

TEST(OrderFileInputTest, FilesDecodeFromObjectsAndArrays) {
  rt::ManualClock clock;
  test::ManualExecutor executor(clock);
  Injector injector;
  auto decode = [&](json files) {
    // Decodes through a real Call, as the dispatcher would. A default Injector is enough because
    // only argument reading is exercised.
    Call call("order_submit", json{{"files", std::move(files)}}, nullptr, injector, executor);
    return call.arg<std::vector<OrderFileInput>>("files");
  };

  // Two forms are accepted: an object with the five named fields, extra keys ignored, and a
  // five-element array in field order. speakers_count -1 passes, so no lower bound is enforced
  // here.
  auto read = decode(json::parse(R"([
      {"identifier":"i1","filename":"a.mp3","language":"en","speakers_count":2,"denoiser":1,
       "extra":[1,2]},
      ["i2","b.m4a","de",-1,0]])"));
  ASSERT_TRUE(read.ok()) << read.error().text;
  const std::vector<OrderFileInput> want{{"i1", "a.mp3", "en", 2, 1}, {"i2", "b.m4a", "de", -1, 0}};
  EXPECT_EQ(read.value(), want);

  // Refused in turn: a missing denoiser, a string count, a short array, a string denoiser, a count
  // of 3000000000 beyond the 32-bit range, a lone object, and an array of strings.
  const char* refused[] = {
      R"([{"identifier":"i1","filename":"a.mp3","language":"en","speakers_count":2}])",
      R"([{"identifier":"i1","filename":"a.mp3","language":"en","speakers_count":"2",
           "denoiser":1}])",
      R"([["i2","b.m4a","de",1]])",
      R"([["i2","b.m4a","de",1,"0"]])",
      R"([{"identifier":"i1","filename":"a","language":"en","speakers_count":3000000000,
           "denoiser":1}])",
      R"({"identifier":"i1"})",
      R"(["i1"])",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto r = decode(json::parse(text));
    ASSERT_FALSE(r.ok());
    // Every refusal names the argument and the command, so the page can tell which call was
    // malformed.
    EXPECT_TRUE(r.error().text.starts_with("invalid args `files` for command `order_submit`: "))
        << r.error().text;
  }
  // An empty array decodes to an empty list, not an error.
  auto missing = decode(json::array());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());
}

// --- Submission ---------------------------------------------------------------------------------

TEST_F(OrderSubmitTest, CreatesAttachesAndProcessesOneOrderForAllFiles) {
  const auto a = uploaded("a");
  const auto b = uploaded("b");
  // Files are passed as b then a. The create body keeps that order, while the import key sorts
  // them.
  const std::string code = submitted({b, a}, personal_, "folder-1");

  ASSERT_EQ(backend_.orders(), std::vector<std::string>{code});
  const auto bodies = backend_.create_requests();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(json::parse(bodies[0]),
            json::parse(R"({"files":[)"
                        R"({"language":"en","speakers_count":2,"denoiser":1,"filename":"b.mp3",)"
                        R"("identifier":")" +
                        b.identifier +
                        R"("},)"
                        R"({"language":"en","speakers_count":2,"denoiser":1,"filename":"a.mp3",)"
                        R"("identifier":")" +
                        a.identifier + R"("}]})"));
  // One create, one attach and one process for the whole list, never one per file.
  EXPECT_EQ(backend_.count("/conference_order/attach"), 1u);
  EXPECT_EQ(backend_.process_targets(code), (std::vector<Target>{{personal_, "folder-1"}}));
  // The key from {a, b} finds the code although the files were submitted as {b, a}.
  EXPECT_EQ(recent_import_order(import_key({a, b})), code);
  EXPECT_EQ(busy_entries(), 0u);
}

TEST_F(OrderSubmitTest, SameFilesInAnotherOrderReuseTheProcessedOrder) {
  const auto a = uploaded("a");
  const auto b = uploaded("b");
  const std::string code = submitted({a, b}, personal_);
  // With status "completed" the remembered order counts as processed.
  backend_.set_order_status(code, "completed");

  EXPECT_EQ(submitted({b, a}, personal_), code);
  EXPECT_EQ(backend_.orders().size(), 1u);
  EXPECT_EQ(backend_.process_calls(code), 1);
  // The repeat costs only one status query: no create, no attach, no second process.
  EXPECT_EQ(backend_.count("/conference_order/status"), 1u);
  EXPECT_EQ(logs_
                .messages_containing("order_submit: order " + code +
                                     " already processed — not resubmitting")
                .size(),
            1u);
}

TEST_F(OrderSubmitTest, KeyIsNotEscaped) {
  // "a|b" as one identifier and "a", "b" as two share a key: the second set reuses the first order.
  const std::string prefix = unique("");
  // With prefix "KeyIsNotEscaped-" this identifier is "KeyIsNotEscaped-a|KeyIsNotEscaped-b". The
  // two files below sort and join to exactly that key.
  OrderFileInput joined{prefix + "a|" + prefix + "b", "j.mp3", "en", 1, 0};
  backend_.add_uploaded_file(joined.identifier, "bytes");
  const std::string code = submitted({joined}, personal_);
  backend_.set_order_status(code, "paid");

  EXPECT_EQ(submitted({OrderFileInput{prefix + "b", "b", "en", 1, 0},
                       OrderFileInput{prefix + "a", "a", "en", 1, 0}},
                      personal_),
            code);
  EXPECT_EQ(backend_.orders().size(), 1u);
}

TEST_F(OrderSubmitTest, EmptyListIsSentAndTheBackendRefusesIt) {
  // The empty list's key is "", and the memory persists across tests. Forgetting it first keeps an
  // earlier entry from answering this call.
  forget_import_order("");
  auto code = submit({}, personal_);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().code(), "api.http_error");
  // The empty list is not caught locally: the create is sent with an empty files array, and the
  // backend's refusal is what fails the call.
  EXPECT_EQ(bodies_of("/conference_order/create"), std::vector<std::string>{R"({"files":[]})"});
  EXPECT_EQ(recent_import_order(""), std::nullopt);
  EXPECT_EQ(busy_entries(), 0u);
}

TEST_F(OrderSubmitTest, RememberedOrderFollowsItsStatusWord) {
  // Answer returns the order as it stands, Process calls process again on the same order, and
  // StartOver creates and attaches a new order.
  enum class Plan { Answer, Process, StartOver };
  const struct {
    std::optional<std::string> word;
    Plan plan;
  } cases[] = {
      {"completed", Plan::Answer},  {"paid", Plan::Answer},
      {"failed", Plan::Answer},     {"not_fully_completed", Plan::Answer},
      {"denied", Plan::StartOver},  {"cancelled", Plan::StartOver},
      {"created", Plan::Process},   {std::nullopt, Plan::Process},
      {"Completed", Plan::Process},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word.value_or("(none)"));
    const auto file = uploaded("f" + std::to_string(n++));
    const std::string code = submitted({file}, personal_);
    backend_.set_order_status(code, c.word);
    // This clears the request counts, so the attach count checks only the repeat. process_calls
    // still includes the first submission's call, hence 1 for Answer and 2 for Process.
    backend_.reset_observations();

    const std::string again = submitted({file}, personal_);
    EXPECT_EQ(backend_.count("/conference_order/attach"), c.plan == Plan::StartOver ? 1u : 0u);
    switch (c.plan) {
      case Plan::Answer:
        EXPECT_EQ(again, code);
        EXPECT_EQ(backend_.process_calls(code), 1);
        break;
      case Plan::Process:
        EXPECT_EQ(again, code);
        EXPECT_EQ(backend_.process_calls(code), 2);
        break;
      case Plan::StartOver:
        EXPECT_NE(again, code);
        EXPECT_EQ(backend_.orders().back(), again);
        EXPECT_EQ(recent_import_order(import_key({file})), again);
        break;
    }
  }
}

TEST_F(OrderSubmitTest, FailedAttachLeavesTheOrderToBeProcessedWithoutAttach) {
  const auto file = uploaded("a");
  // Only the next attach fails, with a 500.
  backend_.fail_next(500, 1, "/conference_order/attach");
  auto first = submit({file}, personal_);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), "api.http_error");
  ASSERT_EQ(backend_.orders().size(), 1u);
  const std::string code = backend_.orders()[0];
  // The order is remembered once created, before the attach succeeds, so the repeat can find it.
  EXPECT_EQ(recent_import_order(import_key({file})), code);
  EXPECT_EQ(backend_.process_calls(code), 0);

  EXPECT_EQ(submitted({file}, personal_), code);
  // The count stays at the one failed attempt, so the repeat processes the remembered order
  // without attaching it again.
  EXPECT_EQ(backend_.count("/conference_order/attach"), 1u);
  EXPECT_EQ(backend_.process_targets(code), (std::vector<Target>{{personal_, std::nullopt}}));
}

TEST_F(OrderSubmitTest, RememberedOrderTheBackendForgotIsReplaced) {
  const auto file = uploaded("a");
  const std::string code = submitted({file}, personal_);
  // The backend no longer knows the remembered order. The repeat creates a new one and the memory
  // moves to it.
  backend_.forget_order(code);
  const std::string again = submitted({file}, personal_);
  EXPECT_NE(again, code);
  EXPECT_EQ(recent_import_order(import_key({file})), again);
}

TEST_F(OrderSubmitTest, StatusFailureEndsTheCallAndKeepsTheOrder) {
  const auto file = uploaded("a");
  const std::string code = submitted({file}, personal_);
  // Each status failure ends the call with its own error. A 500 stays api.http_error, a 402 with a
  // known key is mapped, and a 200 body that is not JSON gives "generic".
  const struct {
    int status;
    std::string body;
    std::string code;
  } cases[] = {
      {500, "", "api.http_error"},
      {402, R"({"detail":[{"key":"no_free_seats"}]})", "order.no_free_seats"},
      {200, "not json", "generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    backend_.fail_next(c.status, 1, "/conference_order/status", c.body);
    auto again = submit({file}, personal_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), c.code);
    // A failed status check never drops the remembered order, so a later submission can still find
    // it.
    EXPECT_EQ(recent_import_order(import_key({file})), code);
  }
  // The next request's connection is dropped. The error stays a network error, no second order is
  // made, and the busy entry is released.
  backend_.drop_next(1);
  auto dropped = submit({file}, personal_);
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(is_network(dropped.error())) << dropped.error().debug();
  EXPECT_EQ(backend_.orders().size(), 1u);
  EXPECT_EQ(busy_entries(), 0u);
}

TEST_F(OrderSubmitTest, BackendRefusalsReachThePageAsOrderCodes) {
  // A detail body with one key, with or without props. The seats prop becomes the param "seats" =
  // "0".
  const std::string seats = mk::testing::detail_body("no_free_seats", R"({"seats":0})");
  const std::string gone = mk::testing::detail_body("item_not_found");
  const struct {
    std::string path;
    int status;
    std::string body;
    ApiErrorCode code;
  } cases[] = {
      {"/conference_order/create", 402,
       R"({"detail":[{"msg":"x"},{"key":"minutes_not_enough","props":{"needed":12,"text":"t",)"
       R"("plan":"pro","flag":true}}]})",
       ApiErrorCode("order.minutes_not_enough")
           .with_param("needed", "12")
           .with_param("plan", "pro")},
      {"/conference_order/create", 404, gone, ApiErrorCode("order.item_not_found")},
      {"/conference_order/attach", 404, gone, ApiErrorCode("order.item_not_found")},
      {"/conference_order/attach", 402, seats,
       ApiErrorCode("order.no_free_seats").with_param("seats", "0")},
      {"/conference_order/process", 404, gone, ApiErrorCode("order.target_not_found")},
      {"/conference_order/process", 402, seats,
       ApiErrorCode("order.no_free_seats").with_param("seats", "0")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.code.code());
    const auto file = uploaded("f" + std::to_string(n++));
    backend_.fail_next(c.status, 1, c.path, c.body);
    auto code = submit({file}, personal_);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), AppError::api(c.code));
    // Only a failed create leaves nothing remembered.
    EXPECT_EQ(recent_import_order(import_key({file})).has_value(),
              c.path != "/conference_order/create");
  }
}

TEST_F(OrderSubmitTest, NetworkFailuresPassUnchanged) {
  const auto file = uploaded("a");
  // The create request itself is dropped, so no order exists and nothing is remembered.
  backend_.drop_next(1);
  auto code = submit({file}, personal_);
  ASSERT_FALSE(code.ok());
  EXPECT_TRUE(is_network(code.error())) << code.error().debug();
  EXPECT_EQ(recent_import_order(import_key({file})), std::nullopt);
}

TEST_F(OrderSubmitTest, RememberedOrderProcessFailureIsMapped) {
  const auto file = uploaded("a");
  const std::string code = submitted({file}, personal_);
  // "created" sends the repeat to process again, and that process call is the one refused.
  backend_.set_order_status(code, "created");
  backend_.fail_next(404, 1, "/conference_order/process",
                     mk::testing::detail_body("item_not_found"));
  auto again = submit({file}, personal_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), AppError::api(ApiErrorCode("order.target_not_found")));
  // The mapped failure leaves the memory on the same order.
  EXPECT_EQ(recent_import_order(import_key({file})), code);
}

// --- A new target on a repeated submission ------------------------------------------------------

TEST_F(OrderSubmitTest, ProcessedOrderIsNotReusedForAnotherWorkspaceOrFolder) {
  // A second workspace the user belongs to.
  const std::string team = backend_.add_organization(user_);
  const auto file = uploaded("a");
  const std::string first = submitted({file}, personal_, "folder-1");
  backend_.set_order_status(first, "completed");

  // The same target: the processed order is the answer.
  EXPECT_EQ(submitted({file}, personal_, "folder-1"), first);
  // Another folder, then another workspace: each gets an order of its own, processed there.
  const std::string second = submitted({file}, personal_, "folder-2");
  EXPECT_NE(second, first);
  EXPECT_EQ(backend_.process_targets(second), (std::vector<Target>{{personal_, "folder-2"}}));
  backend_.set_order_status(second, "paid");
  const std::string third = submitted({file}, team);
  EXPECT_NE(third, second);
  EXPECT_EQ(backend_.process_targets(third), (std::vector<Target>{{team, std::nullopt}}));
  // Earlier orders keep their own process targets; none is moved.
  EXPECT_EQ(backend_.process_targets(first), (std::vector<Target>{{personal_, "folder-1"}}));
  // The memory holds only the latest order for the key.
  EXPECT_EQ(recent_import_order(import_key({file})), third);
}

TEST_F(OrderSubmitTest, OrderWhoseProcessFailedGoesToTheNewTarget) {
  const std::string team = backend_.add_organization(user_);
  const auto file = uploaded("a");
  // A workspace the user cannot use: the process call is refused.
  auto first = submit({file}, "no-such-workspace");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), AppError::api(ApiErrorCode("order.target_not_found")));
  const std::string code = backend_.orders().at(0);

  // An order that was never processed is reused for the new target, so no second order is created.
  EXPECT_EQ(submitted({file}, team, "folder-9"), code);
  EXPECT_EQ(backend_.process_targets(code), (std::vector<Target>{{team, "folder-9"}}));
  EXPECT_EQ(backend_.orders().size(), 1u);
}

// --- Two submissions of the same files at once --------------------------------------------------

TEST_F(OrderSubmitTest, ConcurrentSubmissionsOfTheSameFilesMakeOneOrder) {
  const auto a = uploaded("a");
  const auto b = uploaded("b");
  // Create requests are held by the backend until release_held(), keeping the first submission
  // inside its create.
  backend_.hold_requests("/conference_order/create");
  std::optional<Result<std::string>> first;
  std::optional<Result<std::string>> second;
  std::thread t1([&] { first = submit({a, b}, personal_); });
  // Waits until the first create is actually held, so the second submission starts while the first
  // is mid-create.
  const bool held = backend_.wait_held(1, std::chrono::minutes(2));
  EXPECT_TRUE(held);

  std::thread t2([&] { second = submit({b, a}, personal_); });
  // The second waits for the first; a create of its own would reach the backend instead.
  while (held && submits_waiting() == 0 && !backend_.wait_held(2, std::chrono::milliseconds(10))) {
  }
  EXPECT_EQ(submits_waiting(), 1u);
  // Each submission registers a busy entry, including one that is only waiting.
  EXPECT_EQ(busy_entries(), 2u);
  backend_.release_held();
  t1.join();
  // Both threads are joined before first and second are read, so their writes are visible here.
  t2.join();

  ASSERT_TRUE(first->ok()) << first->error().debug();
  ASSERT_TRUE(second->ok()) << second->error().debug();
  EXPECT_EQ(first->value(), second->value());
  // The waiting submission gets the first one's code with no create or attach of its own.
  EXPECT_EQ(backend_.orders(), std::vector<std::string>{first->value()});
  EXPECT_EQ(backend_.count("/conference_order/attach"), 1u);
  EXPECT_EQ(busy_entries(), 0u);
}

TEST_F(OrderSubmitTest, SubmissionsOfOtherFilesDoNotWait) {
  const auto a = uploaded("a");
  const auto b = uploaded("b");
  backend_.hold_requests("/conference_order/create");
  std::optional<Result<std::string>> first;
  std::thread t1([&] { first = submit({a}, personal_); });
  EXPECT_TRUE(backend_.wait_held(1, std::chrono::minutes(2)));
  std::optional<Result<std::string>> second;
  // Different files give a different key, so this submission does not wait for the held one.
  std::thread t2([&] { second = submit({b}, personal_); });
  // Both creates reach the backend while the first is still held.
  EXPECT_TRUE(backend_.wait_held(2, std::chrono::minutes(2)));
  backend_.release_held();
  t1.join();
  t2.join();
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(second->ok());
  // Two file sets, two separate orders.
  EXPECT_NE(first->value(), second->value());
}

// --- Duration estimate --------------------------------------------------------------------------

TEST_F(OrderSubmitTest, EstimateSendsIdentifiersInOrderAndHandsTheReplyOn) {
  const auto a = uploaded("a");  // 32000 bytes: 2 s unless told
  const auto b = uploaded("b");
  // b's duration is set by hand, and the backend marks it too_long.
  backend_.set_media_duration(b.identifier, 20000);
  auto reply = order_estimate_duration(env_, {b.identifier, a.identifier, b.identifier});
  ASSERT_TRUE(reply.ok()) << reply.error().debug();

  const auto bodies = bodies_of("/conference_order/estimate_duration");
  ASSERT_EQ(bodies.size(), 1u);
  // Identifiers are sent in the given order with duplicates kept, and source_imports is always
  // sent as an empty array.
  EXPECT_EQ(bodies[0], R"({"files":[{"identifier":")" + b.identifier + R"("},{"identifier":")" +
                           a.identifier + R"("},{"identifier":")" + b.identifier +
                           R"("}],"source_imports":[]})");
  // The total counts every entry, duplicates included: 20000 + 2 + 20000 = 40002.
  EXPECT_EQ(json::parse(mk::json::to_json_text(reply.value())),
            json::parse(R"({"total_duration_seconds":40002,"items":[)"
                        R"({"kind":"file","identifier":")" +
                        b.identifier +
                        R"(","guid":null,"status":"too_long","duration_seconds":20000},)"
                        R"({"kind":"file","identifier":")" +
                        a.identifier +
                        R"(","guid":null,"status":"ok","duration_seconds":2},)"
                        R"({"kind":"file","identifier":")" +
                        b.identifier +
                        R"(","guid":null,"status":"too_long","duration_seconds":20000}]})"));
}

TEST_F(OrderSubmitTest, EstimateReplyShapes) {
  const std::string path = "/conference_order/estimate_duration";
  // The backend's reply is read into a fixed shape and re-written for the page. Missing fields
  // become 0, an empty list, "" or null, and unknown keys are dropped.
  const struct {
    std::string reply;
    std::string page;  // empty: the call fails
  } cases[] = {
      {"{}", R"({"total_duration_seconds":0,"items":[]})"},
      {R"({"items":[{"kind":null,"duration_seconds":null}],"total_duration_seconds":7,"x":1})",
       R"({"total_duration_seconds":7,"items":[{"kind":"","identifier":null,"guid":null,)"
       R"("status":"","duration_seconds":null}]})"},
      {R"({"total_duration_seconds":12.5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A 200 status with a scripted body replaces the backend's own reply.
    backend_.fail_next(200, 1, path, c.reply);
    auto reply = order_estimate_duration(env_, {});
    if (c.page.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().kind(), AppError::Kind::Internal);
      EXPECT_TRUE(reply.error().text().starts_with("Parse error: ")) << reply.error().text();
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().debug();
      EXPECT_EQ(mk::json::to_json_text(reply.value()), c.page);
    }
  }
}

TEST_F(OrderSubmitTest, EstimateOfNoFilesIsStillSent) {
  auto reply = order_estimate_duration(env_, {});
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  EXPECT_EQ(mk::json::to_json_text(reply.value()), R"({"total_duration_seconds":0,"items":[]})");
  // An empty list is still sent rather than answered locally.
  EXPECT_EQ(bodies_of("/conference_order/estimate_duration"),
            std::vector<std::string>{R"({"files":[],"source_imports":[]})"});
}

TEST_F(OrderSubmitTest, EstimateRefusalIsNotMapped) {
  // An identifier the backend never received is refused with 422. The refusal stays a plain
  // api.http_error carrying the status.
  auto reply = order_estimate_duration(env_, {unique("never-sent")});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), "api.http_error");
  EXPECT_EQ(reply.error().api_code().params().at("status"), "422");

  backend_.fail_next(404, 1, "/conference_order/estimate_duration",
                     mk::testing::detail_body("item_not_found"));
  auto refused = order_estimate_duration(env_, {});
  ASSERT_FALSE(refused.ok());
  // Unlike submission, the estimate does not map refusals: even an item_not_found body stays
  // api.http_error.
  EXPECT_EQ(refused.error().code(), "api.http_error");
}

}  // namespace
}  // namespace mk::commands::order

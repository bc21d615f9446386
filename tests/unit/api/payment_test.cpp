// The payment service's calls: the request records as the page gives them and as the service
// receives them, the replies as the page gets them, the statuses, and what stays out of the
// client's state (tokens, server clock), against the payment service's test server.
#include "api/payment.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "core/utf8.hpp"
#include "fake_backend/fake_payment.hpp"

namespace mk::api {
namespace {

using Json = nlohmann::json;
using payment::CalculateCartRequest;
using payment::CreatePaymentRequest;
using testing::SeenRequest;

// --- Records ------------------------------------------------------------------------------------

// A request record read from the page's JSON and written again as the service's body; `expected`
// is the body's exact text, or the reader's message when it must refuse.
struct RecordRow {
  // Label handed to SCOPED_TRACE, so a failing row is named in the report.
  const char* name;
  // The record as the page sends it: a JSON object in any key order, or an array whose positions
  // follow the record's field order.
  const char* req;
  // When refused is false this must equal the writer's output byte for byte, so field order, null
  // spelling and escapes all count; when true it is the reader's message, compared in full.
  const char* expected;
  bool refused = false;
};

// Reads each row with json::read_value<T>, then either requires failure with the exact message or
// rewrites the value with json::to_json_text and compares texts. ASSERT stops at the first row
// whose read goes the wrong way, since reading value() or error() on the wrong branch would mean
// nothing.
template <class T>
void check_rows(const std::vector<RecordRow>& rows) {
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = json::read_value<T>(row.req);
    if (row.refused) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, row.expected);
    } else {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(json::to_json_text(read.value()), row.expected);
    }
  }
}

// The rows show that the reader ignores unknown keys such as "x" and accepts the positional array
// form. It keeps the full u32 range for value and the full i64 range for user_id, and refuses
// floats even when they are whole: 1e3 is reported as `1000.0`. The written body always follows
// type, value, user_id, promo, whatever order came in, and an empty promo must be present, not
// missing or null.
TEST(PaymentRecords, CartRequestReadFromThePageAndWrittenInItsOrder) {
  check_rows<CalculateCartRequest>({
      {"keys in another order, one extra",
       R"({"promo":"","user_id":7,"x":[1],"value":300,"type":"minutes"})",
       R"({"type":"minutes","value":300,"user_id":7,"promo":""})"},
      {"array form", R"(["minutes",300,7,"BONUS10"])",
       R"({"type":"minutes","value":300,"user_id":7,"promo":"BONUS10"})"},
      {"negative user", R"({"type":"t","value":0,"user_id":-5,"promo":"p"})",
       R"({"type":"t","value":0,"user_id":-5,"promo":"p"})"},
      {"value and user at their limits",
       R"({"type":"t","value":4294967295,"user_id":-9223372036854775808,"promo":""})",
       R"({"type":"t","value":4294967295,"user_id":-9223372036854775808,"promo":""})"},
      {"text escaped", R"({"type":"a\"b","value":1,"user_id":1,"promo":"\u0001"})",
       R"({"type":"a\"b","value":1,"user_id":1,"promo":"\u0001"})"},
      {"promo missing", R"({"type":"t","value":1,"user_id":1})", "missing field `promo`", true},
      {"promo null", R"({"type":"t","value":1,"user_id":1,"promo":null})",
       "invalid type: null, expected a string", true},
      {"value negative", R"({"type":"t","value":-1,"user_id":1,"promo":""})",
       "invalid value: integer `-1`, expected u32", true},
      {"value too big", R"({"type":"t","value":4294967296,"user_id":1,"promo":""})",
       "invalid value: integer `4294967296`, expected u32", true},
      {"value with a fraction", R"({"type":"t","value":2.0,"user_id":1,"promo":""})",
       "invalid type: floating point `2.0`, expected u32", true},
      {"user as text", R"({"type":"t","value":1,"user_id":"7","promo":""})",
       "invalid type: string \"7\", expected i64", true},
      {"user too big", R"({"type":"t","value":1,"user_id":9223372036854775808,"promo":""})",
       "invalid value: integer `9223372036854775808`, expected i64", true},
      {"user with an exponent", R"({"type":"t","value":1,"user_id":1e3,"promo":""})",
       "invalid type: floating point `1000.0`, expected i64", true},
      {"array one short", R"(["minutes",300,7])",
       "invalid length 3, expected struct CalculateCartRequest with 4 elements", true},
  });
}

// Here org_guid and order_codes are optional: when absent they are written as null, and an empty
// order_codes array stays [] rather than becoming null. email and source are required, and the
// array form fills all eight fields by position.
TEST(PaymentRecords, PaymentRequestReadFromThePageAndWrittenInItsOrder) {
  check_rows<CreatePaymentRequest>({
      {"without workspace and order codes",
       R"({"source":"ru","promo":"","value":5,"type":"minutes","email":"a@b.c","user_id":1})",
       R"({"user_id":1,"email":"a@b.c","type":"minutes","value":5,"promo":"","org_guid":null,"source":"ru","order_codes":null})"},
      {"both null",
       R"({"user_id":1,"email":"e","type":"t","value":5,"promo":"","org_guid":null,"source":"s","order_codes":null})",
       R"({"user_id":1,"email":"e","type":"t","value":5,"promo":"","org_guid":null,"source":"s","order_codes":null})"},
      {"empty order codes",
       R"({"user_id":1,"email":"e","type":"t","value":5,"promo":"","org_guid":"g","source":"s","order_codes":[]})",
       R"({"user_id":1,"email":"e","type":"t","value":5,"promo":"","org_guid":"g","source":"s","order_codes":[]})"},
      {"array form", R"([2,"e","t",5,"P","g","world",["o1","o2"]])",
       R"({"user_id":2,"email":"e","type":"t","value":5,"promo":"P","org_guid":"g","source":"world","order_codes":["o1","o2"]})"},
      {"e-mail missing", R"({"user_id":1,"type":"t","value":5,"promo":"","source":"s"})",
       "missing field `email`", true},
      {"source missing", R"({"user_id":1,"email":"e","type":"t","value":5,"promo":""})",
       "missing field `source`", true},
      {"an order code not a text",
       R"({"user_id":1,"email":"e","type":"t","value":5,"promo":"","source":"s","order_codes":[1]})",
       "invalid type: integer `1`, expected a string", true},
      {"workspace not a text",
       R"({"user_id":1,"email":"e","type":"t","value":5,"promo":"","source":"s","org_guid":7})",
       "invalid type: integer `7`, expected a string", true},
  });
}

// --- Against the payment service ----------------------------------------------------------------

class PaymentTest : public BackendFixture {
 protected:
  // Signing in first means the client holds real tokens, so the later checks that no Authorization
  // header reaches the payment service show the token is withheld, not just absent.
  PaymentTest() { user_ = sign_in(); }

  // Starts from the fixture's options, so backend calls still go to backend_; only the payment
  // base URL is pointed at pay_.
  std::shared_ptr<ApiClient> client() {
    ApiClientOptions o = options();
    o.payment_base_url = pay_.url();
    return BackendFixture::client(std::move(o));
  }

  // user_id is fixed at 7 here and in order(), which the expected bodies and log lines rely on.
  static CalculateCartRequest cart(std::uint32_t minutes, std::string promo = "") {
    return {.type = "minutes", .value = minutes, .user_id = 7, .promo = std::move(promo)};
  }
  // order_codes keeps its default, which the create test shows is sent as null.
  static CreatePaymentRequest order(std::uint32_t minutes) {
    return {.user_id = 7,
            .email = "anna@example.com",
            .type = "minutes",
            .value = minutes,
            .promo = "",
            .org_guid = "personal-7",
            .source = "ru"};
  }

  // The one request the service saw.
  SeenRequest only_request() {
    // EXPECT keeps the test running. On an empty list a default SeenRequest is returned instead of
    // calling front() on an empty vector, so the caller's field checks fail plainly.
    const auto seen = pay_.requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? SeenRequest{} : seen.front();
  }

  // Records each request it receives; answer_next and fail_next replace its own reply for the next
  // request only.
  testing::FakePaymentService pay_;
  std::int64_t user_ = 0;
};

// Worked example from the reply: 300 minutes cost 8 each, 2400, and BONUS10 takes 10% off, 240,
// for a total of 2160. It also adds 10% bonus minutes, 30, for 330. base_amount is 10 per minute,
// 3000. dump() lists the keys alphabetically.
TEST_F(PaymentTest, CartGoesOutAsItsRecordWithoutTheTokenAndComesBackSorted) {
  auto c = client();
  auto price = payment_calculate_cart(*c, cart(300, "BONUS10"));
  ASSERT_TRUE(price.ok()) << price.error().debug();
  EXPECT_EQ(price->dump(),
            R"({"base_amount":3000,"bonus_minutes":30,"discount_amount":240,"minutes":330,)"
            R"("promo_code":"BONUS10","promo_status":1,"total":2160})");

  const SeenRequest seen = only_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/payment/calculate-cart");
  EXPECT_EQ(seen.body, R"({"type":"minutes","value":300,"user_id":7,"promo":"BONUS10"})");
  // The client holds a token from the constructor's sign-in, yet payment calls must not carry it.
  EXPECT_EQ(seen.headers.count("Authorization"), 0u) << "signed in, yet no token to the service";
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen.headers.find("X-Client-Type")->second, "desktop");

  // Both the outgoing request and the whole reply are logged, and the exact list shows no other
  // line mentions calculate-cart on success.
  EXPECT_EQ(log_.messages_containing("payment: calculate-cart"),
            (std::vector<std::string>{
                R"(payment: calculate-cart user_id=7 type=minutes value=300 promo="BONUS10")",
                "payment: calculate-cart <- " + price->dump()}));
}

TEST_F(PaymentTest, LoggedPageTextsStayOneLine) {
  auto c = client();
  CalculateCartRequest req = cart(5, "a\"b\nc");
  req.type = "min\nutes";
  ASSERT_FALSE(payment_calculate_cart(*c, req).ok());  // the service refuses the type
  // Only the request line contains "user_id=", so exactly one line is expected even though the
  // call fails.
  const auto lines = log_.messages_containing("payment: calculate-cart user_id=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(payment: calculate-cart user_id=7 type=min\u{a}utes value=5 promo="a\"b\nc")");
}

// The service's price tiers and promo code, as the pages expect them.
TEST_F(PaymentTest, ServicePricesByTierAndPromo) {
  // The rows give a price per minute by tier: below 100 costs 10, 100–299 costs 9, 300–999 costs
  // 8, 1000–4999 costs 7, and 5000 and up costs 6. For example 299 gives 2691 and 300 gives 2400.
  struct Row {
    std::uint32_t minutes;
    const char* promo;
    int minutes_out;
    int promo_status;
    double total;
  };
  // Lowercase bonus10 is accepted and echoed as sent: 250 minutes give 25 bonus and 2250 less 10%,
  // 2025. At 95 minutes BONUS10 gives status 0 and no change, and an unknown code gives status 2
  // at full price. 105 minutes give 10 bonus (10.5 rounded down), while the total, 945 less 10%,
  // keeps its fraction: 850.5.
  const Row rows[] = {
      {1, "", 1, 0, 10},
      {99, "", 99, 0, 990},
      {100, "", 100, 0, 900},
      {299, "", 299, 0, 2691},
      {300, "", 300, 0, 2400},
      {999, "", 999, 0, 7992},
      {1000, "", 1000, 0, 7000},
      {4999, "", 4999, 0, 34993},
      {5000, "", 5000, 0, 30000},
      {250, "bonus10", 275, 1, 2025},
      {95, "BONUS10", 95, 0, 950},
      {300, "NOPE", 300, 2, 2400},
      {105, "BONUS10", 115, 1, 850.5},
  };
  // One client serves every row, and each row's expected numbers depend only on its own request.
  auto c = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.minutes, row.promo));
    auto price = payment_calculate_cart(*c, cart(row.minutes, row.promo));
    ASSERT_TRUE(price.ok()) << price.error().debug();
    EXPECT_EQ((*price)["minutes"], row.minutes_out);
    // Bonus is the difference between minutes out and minutes bought, zero when no promo applies.
    EXPECT_EQ((*price)["bonus_minutes"], row.minutes_out - static_cast<int>(row.minutes));
    EXPECT_EQ((*price)["promo_code"], row.promo);
    EXPECT_EQ((*price)["promo_status"], row.promo_status);
    // base_amount is always 10 per minute before the tier, so it differs from total even without a
    // promo.
    EXPECT_EQ((*price)["base_amount"], row.minutes * 10);
    // Compared as a double because the 105-minute row has a fractional total.
    EXPECT_DOUBLE_EQ((*price)["total"].get<double>(), row.total);
  }
}

// Whatever a 2xx cart reply holds reaches the page as the same value, objects sorted; a reply
// that is not one JSON value is the cart's parse failure.
TEST_F(PaymentTest, CartReplyForms) {
  struct Row {
    const char* name;
    const char* body;
    const char* page;  // the value's text, or the error's text
    bool fails = false;
  };
  // The passing rows show whatever 2xx JSON arrives is written again with keys sorted at every
  // depth. 10.50 becomes 10.5, a bare number or string passes through, and a repeated key keeps
  // its last value. An empty, truncated, doubled or non-UTF-8 body all map to one fixed internal
  // message.
  const Row rows[] = {
      {"descending keys, nested", R"({"z":1,"m":{"b":2,"a":1},"a":[3,{"y":1,"x":2}]})",
       R"({"a":[3,{"x":2,"y":1}],"m":{"a":1,"b":2},"z":1})"},
      {"bare number", "42", "42"},
      {"bare text", R"("free")", R"("free")"},
      {"shortest number form", R"({"total":10.50})", R"({"total":10.5})"},
      {"a key twice: the last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"empty body", "", "parse calculate-cart: error decoding response body", true},
      {"cut short", R"({"total":1)", "parse calculate-cart: error decoding response body", true},
      {"two values", "1 2", "parse calculate-cart: error decoding response body", true},
      {"not UTF-8", "\"\xff\"", "parse calculate-cart: error decoding response body", true},
  };
  auto c = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the check that nothing logged "failed" sees only this row's lines.
    log_.clear();
    // Replaces the fake's priced reply with the row's body for this one call.
    pay_.answer_next({.status = 200, .body = row.body});
    auto price = payment_calculate_cart(*c, cart(1));
    if (row.fails) {
      ASSERT_FALSE(price.ok());
      EXPECT_EQ(price.error(), AppError::internal(row.page));
      // A reply that does not read is no failure of the send.
      EXPECT_TRUE(log_.messages_containing("failed").empty());
    } else {
      ASSERT_TRUE(price.ok()) << price.error().debug();
      EXPECT_EQ(json::to_json_text(*price), row.page);
    }
  }
}

TEST_F(PaymentTest, PaymentGoesOutWithNullsAndGivesThePage) {
  auto c = client();
  CreatePaymentRequest req = order(300);
  // With org_guid reset and order_codes left unset, both go out as explicit nulls rather than
  // being dropped.
  req.org_guid.reset();
  auto page = payment_create(*c, req);
  ASSERT_TRUE(page.ok()) << page.error().debug();
  // The expected address is built from the fake's own origin, which also lets it pass the host
  // check tested below.
  EXPECT_EQ(page->redirect_url, pay_.origin() + "/pay/pay-1");

  const SeenRequest seen = only_request();
  EXPECT_EQ(seen.path, "/api/v1/payment/create");
  EXPECT_EQ(seen.body,
            R"({"user_id":7,"email":"anna@example.com","type":"minutes","value":300,"promo":"",)"
            R"("org_guid":null,"source":"ru","order_codes":null})");
  // As for the cart, the token is withheld.
  EXPECT_EQ(seen.headers.count("Authorization"), 0u);

  // Neither the e-mail address nor the payment's address reach the log.
  EXPECT_EQ(
      log_.messages_containing("payment: create"),
      (std::vector<std::string>{
          R"(payment: create user_id=7 type=minutes value=300 promo="" org_guid=None source=ru)",
          "payment: create <- redirect received"}));
  // Searching for fragments catches any line that quotes even part of the e-mail or the address.
  EXPECT_TRUE(log_.messages_containing("anna@").empty());
  EXPECT_TRUE(log_.messages_containing("/pay/").empty());

  // Second call on the same client: a set org_guid and an empty order list go out as "team-1" and
  // [], and the log shows Some("team-1") where the first call showed None.
  req.org_guid = "team-1";
  req.order_codes = std::vector<std::string>{};
  ASSERT_TRUE(payment_create(*c, req).ok());
  // back() because pay_ now holds two requests, so only_request() would fail here.
  EXPECT_EQ(pay_.requests().back().body,
            R"({"user_id":7,"email":"anna@example.com","type":"minutes","value":300,"promo":"",)"
            R"("org_guid":"team-1","source":"ru","order_codes":[]})");
  EXPECT_EQ(
      log_.messages_containing("org_guid=").back(),
      R"(payment: create user_id=7 type=minutes value=300 promo="" org_guid=Some("team-1") source=ru)");
}

// Only data.redirect_url is taken from the reply, and other members are dropped. An address at the
// top level or under another key is not accepted, and neither is a non-string address or null
// data. A repeated data key is refused outright, unlike the cart reply, where the last key wins.
TEST_F(PaymentTest, PaymentReplyForms) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> page;  // the address the page gets; none: the parse failure
  };
  // Built from the fake's origin, so the accepted row also passes the host check.
  const std::string mine = pay_.origin() + "/pay/42";
  const Row rows[] = {
      {"other members dropped",
       R"({"id":9,"data":{"status":"new","redirect_url":")" + mine + R"(","n":[1]},"ok":true})",
       mine},
      {"address at the top level", R"({"redirect_url":")" + mine + R"("})", std::nullopt},
      {"data without an address", R"({"data":{"url":")" + mine + R"("}})", std::nullopt},
      {"address not a text", R"({"data":{"redirect_url":42}})", std::nullopt},
      {"data null", R"({"data":null})", std::nullopt},
      {"data twice", R"({"data":{"redirect_url":")" + mine + R"("},"data":{"redirect_url":"x"}})",
       std::nullopt},
      {"empty body", "", std::nullopt},
  };
  auto c = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pay_.answer_next({.status = 200, .body = row.body});
    auto page = payment_create(*c, order(10));
    if (row.page) {
      ASSERT_TRUE(page.ok()) << page.error().debug();
      // The page value carries only redirect_url, so its text is exactly that one member.
      EXPECT_EQ(json::to_json_text(*page), R"({"redirect_url":")" + *row.page + R"("})");
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error(),
                AppError::internal("parse payment create: error decoding response body"));
    }
  }
}

// The page opens the payment address in the browser: only a page of the backend or the payment
// service gets there.
TEST_F(PaymentTest, PaymentPageOutsideTheServicesIsRefused) {
  struct Row {
    std::string url;
    bool allowed;
    const char* host;  // named in the warning
  };
  const Row rows[] = {
      {pay_.origin() + "/pay/1", true, ""},
      {backend_.url() + "/_test/pay/1", true, ""},
      {"https://evil.example/pay/1?card=4111", false, "evil.example"},
      {"http://127.0.0.1:1/pay/1", false, "127.0.0.1"},
      {"javascript:alert(1)", false, "(unreadable address)"},
  };
  auto c = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    log_.clear();
    // Built with nlohmann, so the URL is escaped as a JSON string whatever it holds.
    pay_.answer_next({.status = 200, .body = Json{{"data", {{"redirect_url", row.url}}}}.dump()});
    auto page = payment_create(*c, order(10));
    if (row.allowed) {
      ASSERT_TRUE(page.ok()) << page.error().debug();
      EXPECT_EQ(page->redirect_url, row.url);
      continue;
    }
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(),
              AppError::internal("payment page refused: not an address of the service"));
    // Exactly one warning, so the refusal is not also logged as a send failure.
    EXPECT_EQ(log_.messages_at(logging::Level::Warn),
              (std::vector<std::string>{
                  fmt::format("payment: create refused a payment page on host {}", row.host)}));
    // The success line is written only for an address that passes.
    EXPECT_TRUE(log_.messages_containing("redirect received").empty());
  }
}

// The service's statuses reach the caller as the client classifies them, untranslated; 401 and
// 498 never refresh nor touch the tokens.
TEST_F(PaymentTest, StatusesAreTheClientsClassification) {
  // A 422 with a business detail is not turned into a promo error; it stays a plain http error
  // with the raw body as a parameter.
  const std::string business = R"({"detail":[{"key":"promo_not_found"}]})";
  struct Row {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    AppError error;
  };
  // 401 and 498 both map to unauthorized. 429 takes Retry-After as seconds, 12, and falls back to
  // 30 without the header. Other statuses, including 503 with an empty body, become api.http_error
  // carrying status and body verbatim.
  const Row rows[] = {
      {401, "{}", {}, AppError::unauthorized()},
      {498, "{}", {}, AppError::unauthorized()},
      {429, "{}", {{"Retry-After", "12"}}, AppError::rate_limited(12)},
      {429, "{}", {}, AppError::rate_limited(30)},
      {500,
       "boom",
       {},
       AppError::api(
           ApiErrorCode("api.http_error").with_param("status", "500").with_param("body", "boom"))},
      {422,
       business,
       {},
       AppError::api(ApiErrorCode("api.http_error")
                         .with_param("status", "422")
                         .with_param("body", business))},
      {503,
       "",
       {},
       AppError::api(
           ApiErrorCode("api.http_error").with_param("status", "503").with_param("body", ""))},
  };
  // Both calls are reduced to a Status with MK_TRY_STATUS, so one loop runs every row against
  // each. The lambdas capture nothing and use the static helpers.
  const std::vector<std::pair<const char*, std::function<Status(const ApiClient&)>>> operations = {
      {"calculate-cart",
       [](const ApiClient& c) -> Status {
         MK_TRY_STATUS(payment_calculate_cart(c, cart(1)));
         return ok_status();
       }},
      {"create",
       [](const ApiClient& c) -> Status {
         MK_TRY_STATUS(payment_create(c, order(1)));
         return ok_status();
       }},
  };
  auto c = client();
  // Subscribed before any call, so a session-expired event from any row would be seen at the end.
  auto expired = c->session_expired()->subscribe();
  // Tokens are saved first to show that the 401 and 498 rows leave them untouched.
  const auto access = tokens_->get_access_token();
  const auto refresh = tokens_->get_refresh_token();
  for (const auto& [operation, call] : operations) {
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{} {}", operation, row.status));
      log_.clear();
      pay_.answer_next({.status = row.status, .body = row.body, .headers = row.headers});
      const Status result = call(*c);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), row.error);
      // One warning per failed call, built from the error's message.
      EXPECT_EQ(log_.messages_at(logging::Level::Warn),
                (std::vector<std::string>{
                    fmt::format("payment: {} failed: {}", operation, row.error.message())}));
    }
  }
  // After all fourteen failed calls the tokens are as before, the backend saw no refresh and no
  // session-expired event is queued.
  EXPECT_EQ(tokens_->get_access_token(), access);
  EXPECT_EQ(tokens_->get_refresh_token(), refresh);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
  EXPECT_FALSE(expired.try_recv().has_value());
}

// With port 1 on loopback the connection fails. The result is a network error of kind
// NoConnection, not an http error, and it is logged with the same "failed:" prefix.
TEST_F(PaymentTest, UnreachableServiceIsANetworkError) {
  ApiClientOptions o = options();
  o.payment_base_url = "http://127.0.0.1:1/api/v1";
  auto c = BackendFixture::client(std::move(o));
  auto price = payment_calculate_cart(*c, cart(1));
  ASSERT_FALSE(price.ok());
  EXPECT_EQ(price.error(), AppError::network(NetworkErrorKind::NoConnection));
  EXPECT_EQ(
      log_.messages_containing("payment: calculate-cart failed:"),
      (std::vector<std::string>{"payment: calculate-cart failed: Network error: NoConnection"}));
}

// Only the backend's Date header sets the server clock; the payment service is another party.
TEST_F(PaymentTest, PaymentRepliesLeaveTheServerClockAlone) {
  // A successful reply and a failed one from a service thirty hours off both leave the clock with
  // no source.
  auto c = client();
  pay_.set_clock_offset(std::chrono::hours(-30));
  ASSERT_TRUE(payment_calculate_cart(*c, cart(1)).ok());
  pay_.fail_next(500);
  ASSERT_FALSE(payment_create(*c, order(1)).ok());
  EXPECT_EQ(c->server_clock()->source.load(), ServerClock::kSourceNone);

  // A backend call then measures the clock, and a later payment reply must leave the measured
  // offset unchanged.
  backend_.set_clock_offset(std::chrono::seconds(90));
  ASSERT_TRUE(c->send_once(c->get("/health")).ok());
  ASSERT_EQ(c->server_clock()->source.load(), ServerClock::kSourceMeasured);
  const auto measured = c->server_clock()->offset_ms.load();
  ASSERT_TRUE(payment_create(*c, order(1)).ok());
  EXPECT_EQ(c->server_clock()->offset_ms.load(), measured);

  // Also when both services share one address: it is the request that decides, not the host.
  ApiClientOptions shared = options();
  // The payment base URL lies on the backend's own host here, so the host alone cannot tell the
  // two services apart.
  shared.payment_base_url = backend_.url() + "/_test/pay-api";
  auto same_host = BackendFixture::client(std::move(shared));
  // The backend answers the payment path with 200 and "{}", which the cart call accepts as a JSON
  // value.
  backend_.fail_next(200, 1, "/_test/pay-api", "{}");
  ASSERT_TRUE(payment_calculate_cart(*same_host, cart(1)).ok());
  EXPECT_EQ(same_host->server_clock()->source.load(), ServerClock::kSourceNone);
}

// A long error body with bytes that are no text reaches the page's error object valid and capped.
TEST_F(PaymentTest, LongBadErrorBodyReachesThePageValidAndCapped) {
  // About 40 KiB of non-ASCII text mixed with invalid bytes, well above the cap.
  std::string body;
  while (body.size() < 40 * 1024) body += "ошибка \xff\xfe оплаты; ";
  pay_.fail_next(502, body);
  auto c = client();
  auto price = payment_calculate_cart(*c, cart(1));
  ASSERT_FALSE(price.ok());
  const Json page = price.error().to_json();
  const std::string shown = page["params"]["body"];
  // Invalid bytes must have been replaced, since the page's JSON cannot hold them.
  EXPECT_TRUE(utf8::is_valid(shown));
  EXPECT_LE(shown.size(), kPageBodyCapBytes);
  // A UTF-8 character takes at most four bytes, so cutting at the last whole character leaves
  // between cap−3 and cap bytes.
  EXPECT_GT(shown.size(), kPageBodyCapBytes - 4) << "cut at the last whole character only";
  // The shown text must be a prefix of the whole body's lossy decoding, so the bytes are replaced
  // before the cut.
  const std::string whole = utf8::decode_lossy(body);
  EXPECT_EQ(whole.compare(0, shown.size(), shown), 0) << "a prefix of the service's text";
  EXPECT_EQ(page["params"]["status"], "502");
  // The message, which may quote the body, is bounded too.
  EXPECT_LT(page["message"].get<std::string>().size(), 2 * kPageBodyCapBytes);
  // nlohmann's dump throws on invalid UTF-8 by default, so this shows the whole error object is
  // valid text.
  EXPECT_NO_THROW((void)page.dump());
}

}  // namespace
}  // namespace mk::api

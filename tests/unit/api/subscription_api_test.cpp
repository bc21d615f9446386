// The subscription calls against the backend test server: what each sends (verb, path, query,
// body to the byte), the one refresh on 498, the subscription error mapper and the merchant's
// reason, the reply reader with its log lines, the masking of card data and e-mail addresses, and
// the check of payment page addresses.
#include "api/subscription.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/redact.hpp"
#include "auth/token_store.hpp"
#include "error_cases.hpp"
#include "fake_backend/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "test_clock.hpp"

namespace mk::api {
namespace {

// The reader's debug line is checked; the filter is read once, before the first log line.
[[maybe_unused]] const bool kDebugLog =
    ::setenv("MIREKODA_LOG", "mirekoda_recorder=info,mirekoda_recorder::api::subscription=debug",
             1) == 0;

// The log target of the subscription module. Warnings and debug lines are filtered by it, so log
// output from the client's other modules never enters the counts the tests compare.
constexpr std::string_view kLog = "mirekoda_recorder::api::subscription";

using std::nullopt;
using std::optional;
using std::string;

using namespace error_cases;  // NOLINT: the cases read as the backend writes them

// --- Blank workspaces and the workspace query ---------------------------------------------------

TEST(SubscriptionWorkspace, BlankMeansOnlyUnicodeWhiteSpace) {
  // A workspace is blank when it is absent, empty, or made only of Unicode White_Space code
  // points. The zero-width space and the byte order mark are not white space. A lone 0xA0 byte is
  // not valid UTF-8, so it is not read as a no-break space and the value is not blank.
  struct Row {
    const char* name;
    optional<string> text;
    bool blank;
  };
  const Row rows[] = {
      {"absent", nullopt, true},
      {"empty", "", true},
      {"ASCII white space", " \t\n\v\f\r ", true},
      {"next line U+0085", "\u0085", true},
      {"no-break space U+00A0", "\u00a0", true},
      {"ogham U+1680", "\u1680", true},
      {"en quad to hair space", "\u2000\u2005\u200a", true},
      {"line and paragraph separators", "\u2028\u2029", true},
      {"narrow no-break and math spaces", "\u202f\u205f", true},
      {"ideographic space U+3000", "\u3000", true},
      {"zero-width space is no white space", "\u200b", false},
      {"byte order mark is no white space", "\ufeff", false},
      {"a letter between blanks", " g ", false},
      {"a byte that is not UTF-8", "\xa0", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(subscription::is_blank(row.text), row.blank);
  }
}

// with_org leaves the path unchanged for a blank workspace. Otherwise it appends organization_guid
// with the value untrimmed and percent-encoded byte for byte. Control characters and the path
// segments "." and ".." are refused with "api.invalid_identifier".
TEST(SubscriptionWorkspace, QueryCarriesTheWorkspaceAsGiven) {
  struct Row {
    const char* name;
    const char* path;
    optional<string> org;
    const char* want;  // null: refused
  };
  // The rows show letters, digits and '-' passing as they are, while blanks, '&', '=', '#', '/',
  // '?', '%', '+' and each byte of a non-ASCII character become uppercase %XX. So a value can
  // never add a second parameter, a fragment or a path segment.
  const Row rows[] = {
      {"none", "/subscription", nullopt, "/subscription"},
      {"empty", "/subscription", "", "/subscription"},
      {"three blanks", "/subscription", "   ", "/subscription"},
      {"ideographic blank", "/subscription/seats", "\u3000", "/subscription/seats"},
      {"a guid byte for byte", "/subscription/seats", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
       "/subscription/seats?organization_guid=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      // The blanks stay part of the value; encoded, since a bare blank would end the request line.
      {"blanks around kept", "/subscription/seats", " g1 ",
       "/subscription/seats?organization_guid=%20g1%20"},
      {"no-break space kept", "/subscription", "\u00a0g",
       "/subscription?organization_guid=%C2%A0g"},
      {"no second parameter, no fragment", "/subscription", "a&admin=1#x",
       "/subscription?organization_guid=a%26admin%3D1%23x"},
      // Sent as they stand, "%41" and "+" would reach the backend as "A" and a blank.
      {"other marks escaped", "/subscription", "a/b?c=d%41+",
       "/subscription?organization_guid=a%2Fb%3Fc%3Dd%2541%2B"},
      {"control characters", "/subscription", "g\r\nX: 1\x7f", nullptr},
      {"a dot", "/subscription", ".", nullptr},
      {"two dots", "/subscription/seats", "..", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = subscription::with_org(row.path, row.org);
    // A null want marks a refused row, and only the error code is compared for it.
    if (row.want == nullptr) {
      ASSERT_FALSE(path.ok());
      EXPECT_TRUE(is_api_code(path.error(), "api.invalid_identifier"));
    } else {
      // The error's debug form is streamed with the failure, so an unexpected refusal shows its
      // reason.
      ASSERT_TRUE(path.ok()) << path.error().debug();
      EXPECT_EQ(*path, row.want);
    }
  }
}

// --- The error mapper ---------------------------------------------------------------------------

TEST(SubscriptionErrors, EveryKeyOfTheTableGivesItsCodeWithoutParameters) {
  // Each backend key maps to its own "subscription." code. Several codes are not just the key with
  // a prefix: invalid_input_data, item_not_found, subscription_custom and
  // organization_subscription_required map to shorter or different names. So the mapping has to be
  // read from the table, not derived from the key.
  const std::pair<const char*, const char*> table[] = {
      {"method_unavailable", "subscription.method_unavailable"},
      {"invalid_input_data", "subscription.invalid_input"},
      {"subscription_email_required", "subscription.email_required"},
      {"plan_not_purchasable", "subscription.plan_not_purchasable"},
      {"promo_not_applicable", "subscription.promo_not_applicable"},
      {"promo_not_found", "subscription.promo_not_found"},
      {"plan_not_found", "subscription.plan_not_found"},
      {"item_not_found", "subscription.not_found"},
      {"subscription_already_active", "subscription.already_active"},
      {"subscription_exists", "subscription.exists"},
      {"subscription_past_due", "subscription.past_due"},
      {"subscription_canceled", "subscription.canceled"},
      {"subscription_not_canceled", "subscription.not_canceled"},
      {"subscription_period_finished", "subscription.period_finished"},
      {"subscription_not_past_due", "subscription.not_past_due"},
      {"quote_expired", "subscription.quote_expired"},
      {"upgrade_charge_failed", "subscription.upgrade_charge_failed"},
      {"upgrade_in_progress", "subscription.upgrade_in_progress"},
      {"plan_unchanged", "subscription.plan_unchanged"},
      {"plan_not_cancellable", "subscription.plan_not_cancellable"},
      {"subscription_custom", "subscription.custom_plan"},
      {"subscription_granted", "subscription.granted"},
      {"card_required", "subscription.card_required"},
      {"merchant_unavailable", "subscription.merchant_unavailable"},
      {"seat_required", "subscription.seat_required"},
      {"no_free_seats", "subscription.no_free_seats"},
      {"organization_subscription_required", "subscription.org_required"},
      {"feature_not_available", "subscription.feature_not_available"},
  };
  for (const auto& [k, c] : table) {
    SCOPED_TRACE(k);
    // Each key goes in as the body of a 400 error, and the result must be the bare code, with no
    // status or body parameters.
    EXPECT_EQ(subscription::map_subscription_error(http("400", key(k))), code(c));
  }
}

// The mapper first looks for any item whose "loc" is a list ending in the string "billing_email",
// wherever it stands in the detail list. Only then does it take the first item with a text key. A
// number at the end, an empty loc, or a loc that is a string does not count as the e-mail field.
TEST(SubscriptionErrors, BillingEmailFirstThenTheFirstTextKey) {
  const string email_then_key =
      R"({"detail":[{"loc":["body","billing_email"],"msg":"bad"},{"key":"plan_not_found"}]})";
  const string key_then_email =
      R"({"detail":[{"key":"promo_not_found"},{"loc":["body","billing_email"]}]})";
  const string email_alone = R"({"detail":[{"loc":["billing_email"]}]})";
  const string email_not_last =
      R"({"detail":[{"loc":["billing_email","x"]},{"key":"quote_expired"}]})";
  const string other_field = R"({"detail":[{"loc":["body","email"]},{"key":"quote_expired"}]})";
  const string number_last = R"({"detail":[{"loc":["billing_email",0]}]})";
  const string empty_loc = R"({"detail":[{"loc":[]}]})";
  const string loc_as_text = R"({"detail":[{"loc":"billing_email"}]})";
  const string keyless_first =
      R"({"detail":[{"msg":"x"},{"key":null},{"key":7},{"key":"no_free_seats"}]})";
  struct Row {
    const char* name;
    AppError in;
    AppError out;
  };
  // The rows show the mapping ignores the status (a 200 is mapped too) and compares keys
  // case-sensitively. A key outside the table, a plain-text or non-list body, or an error without
  // a body parameter comes back unchanged. So do the Unauthorized, RateLimited, Network and
  // Internal errors, even when their text reads like a body.
  const Row rows[] = {
      {"billing e-mail in the first item", http("422", email_then_key),
       code("subscription.billing_email_invalid")},
      {"billing e-mail after an item with a key", http("422", key_then_email),
       code("subscription.billing_email_invalid")},
      {"loc of billing_email alone", http("422", email_alone),
       code("subscription.billing_email_invalid")},
      {"billing_email not at the end of loc", http("422", email_not_last),
       code("subscription.quote_expired")},
      {"loc ending in another field", http("422", other_field), code("subscription.quote_expired")},
      {"loc ending in a number", http("422", number_last), http("422", number_last)},
      {"empty loc", http("422", empty_loc), http("422", empty_loc)},
      {"loc that is a text", http("422", loc_as_text), http("422", loc_as_text)},
      {"first text key after keyless items", http("409", keyless_first),
       code("subscription.no_free_seats")},
      {"whatever the status", http("200", key("quote_expired")),
       code("subscription.quote_expired")},
      {"letter case differs", http("400", key("Quote_Expired")), http("400", key("Quote_Expired"))},
      {"a key outside the table keeps status and body", http("409", key("folder_not_found")),
       http("409", key("folder_not_found"))},
      {"the code is no key", http("400", key("subscription.not_found")),
       http("400", key("subscription.not_found"))},
      {"plain text body", http("502", "bad gateway"), http("502", "bad gateway")},
      {"detail that is a text", http("400", R"({"detail":"item_not_found"})"),
       http("400", R"({"detail":"item_not_found"})")},
      {"empty body", http("500", ""), http("500", "")},
      {"no body parameter", code("api.http_error"), code("api.http_error")},
      {"another code with a known body",
       AppError::api(ApiErrorCode("conferences.access_expired").with_param("body", key("x"))),
       AppError::api(ApiErrorCode("conferences.access_expired").with_param("body", key("x")))},
      {"unauthorized", AppError::unauthorized(), AppError::unauthorized()},
      {"rate limited", AppError::rate_limited(30), AppError::rate_limited(30)},
      {"network", AppError::network(NetworkErrorKind::ConnectTimeout),
       AppError::network(NetworkErrorKind::ConnectTimeout)},
      {"internal that reads like a body", AppError::internal(key("quote_expired")),
       AppError::internal(key("quote_expired"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(subscription::map_subscription_error(row.in), row.out);
  }
}

// On "merchant_unavailable" the mapper also warns with the merchant's reason. The reason is read
// from the first detail item's props.reason when that is a string, and is "unknown" otherwise. The
// first item is used even when the key stands in a later one.
TEST(SubscriptionErrors, MerchantReasonComesFromTheFirstItem) {
  struct Row {
    const char* name;
    string body;
    std::vector<string> lines;  // the module's warnings
  };
  const Row rows[] = {
      {"reason given",
       R"({"detail":[{"key":"merchant_unavailable","props":{"reason":"bank offline"}}]})",
       {"merchant_unavailable, reason=bank offline"}},
      {"no props",
       R"({"detail":[{"key":"merchant_unavailable"}]})",
       {"merchant_unavailable, reason=unknown"}},
      {"reason that is a number",
       R"({"detail":[{"key":"merchant_unavailable","props":{"reason":3}}]})",
       {"merchant_unavailable, reason=unknown"}},
      {"props that is a list",
       R"({"detail":[{"key":"merchant_unavailable","props":["reason"]}]})",
       {"merchant_unavailable, reason=unknown"}},
      {"the key in a later item, the reason still from the first",
       R"({"detail":[{"props":{"reason":"first"}},{"key":"merchant_unavailable",)"
       R"("props":{"reason":"second"}}]})",
       {"merchant_unavailable, reason=first"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so warnings from earlier rows never enter this row's
    // comparison.
    testing::LogCapture logs;
    EXPECT_EQ(subscription::map_subscription_error(http("400", row.body)),
              code("subscription.merchant_unavailable"));
    EXPECT_EQ(logs.messages_from(kLog, logging::Level::Warn), row.lines);
  }

  // Called on its own: the reason of any JSON body, nothing for one that is not JSON.
  const std::pair<string, std::vector<string>> direct[] = {
      {R"({"detail":[]})", {"merchant_unavailable, reason=unknown"}},
      {"[1]", {"merchant_unavailable, reason=unknown"}},
      {"<html>", {}},
      {"", {}},
  };
  // Called on its own, log_merchant_reason warns for any body that parses as JSON, even a list or
  // an empty detail, with reason "unknown". A body that is not JSON, including an empty one, logs
  // nothing.
  for (const auto& [body, lines] : direct) {
    SCOPED_TRACE(body);
    testing::LogCapture logs;
    subscription::log_merchant_reason(body);
    EXPECT_EQ(logs.messages_from(kLog, logging::Level::Warn), lines);
  }

  // Another key logs nothing.
  testing::LogCapture logs;
  // A key other than merchant_unavailable maps without the module writing any line at any level.
  EXPECT_EQ(subscription::map_subscription_error(http("400", key("quote_expired"))),
            code("subscription.quote_expired"));
  EXPECT_TRUE(logs.messages_from(kLog).empty());
}

// --- Masking ------------------------------------------------------------------------------------

TEST(PersonalDataMask, JsonKeepsItsLayoutAndLosesCardDataAndAddresses) {
  // For JSON, mask_personal swaps the value of each card and e-mail key for the string "***",
  // quoting it even where the value was a number. Null values and empty containers are left. An
  // address found inside any string is replaced in place. Everything else, white space included,
  // is kept byte for byte.
  struct Row {
    const char* name;
    string text;
    string want;
  };
  // card_type and amount are kept, so only the listed keys are masked, and they are matched whole
  // ("last4_seen" and "mail" stay). Keys and strings are compared after their JSON escapes are
  // read, while the key text itself stays as written. An address needs a local part, '@' and a
  // domain containing a dot.
  const Row rows[] = {
      {"card fields at depth",
       R"({"payment_method":{"card":{"first6":"411111","last4":"4242","card_type":"VISA",)"
       R"("expiry_month":"07","expiry_year":"2031"}},"amount":"2490.00"})",
       R"({"payment_method":{"card":{"first6":"***","last4":"***","card_type":"VISA",)"
       R"("expiry_month":"***","expiry_year":"***"}},"amount":"2490.00"})"},
      {"card digits as numbers", R"([{"last4":4242},{"expiry_month": 7}])",
       R"([{"last4":"***"},{"expiry_month": "***"}])"},
      {"e-mail keys", R"({"email":"x","billing_email":"anna@example.com"})",
       R"({"email":"***","billing_email":"***"})"},
      {"null and empty containers stay", R"({"email":null,"last4":[],"first6":{}})",
       R"({"email":null,"last4":[],"first6":{}})"},
      {"an address anywhere, in place",
       R"({"failure_reason":"card of bob.k+1@mail.example.ru declined.","n":[ "x@y.io" ]})",
       R"({"failure_reason":"card of *** declined.","n":[ "***" ]})"},
      {"an address written with escapes", R"({"who":"bob\u0040mail.ru"})", R"({"who":"***"})"},
      {"a key written with escapes", R"({"last\u0034":"4242"})", R"({"last\u0034":"***"})"},
      {"white space and line breaks kept", "{\n  \"last4\" : \"4242\",\n  \"total\": 12345\n}",
       "{\n  \"last4\" : \"***\",\n  \"total\": 12345\n}"},
      {"no address without a dotted domain", R"({"t":"a@b, @x.ru, user@.ru"})",
       R"({"t":"a@b, @x.ru, user@.ru"})"},
      {"a key that only looks like one", R"({"last4_seen":"2024-05-01","mail":"x"})",
       R"({"last4_seen":"2024-05-01","mail":"x"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mask_personal(row.text), row.want);
  }
}

// Text that does not parse as JSON is masked more broadly. Besides addresses and the values of
// personal keys, every run of four or more digits becomes "***", while runs of up to three stay. A
// cut-off personal value is replaced and closed with a quote. A run joined to an address is masked
// together with it, and bad bytes become the replacement character first.
TEST(PersonalDataMask, TextThatIsNotJsonLosesDigitRunsToo) {
  struct Row {
    const char* name;
    string text;
    string want;
  };
  const Row rows[] = {
      {"card number and address", "card 4111 1111 1111 1111 of bob@x.org",
       "card *** *** *** *** of ***"},
      {"short runs stay", "code 123, 45 and 6", "code 123, 45 and 6"},
      {"cut-short JSON: personal keys, addresses and long runs",
       R"({"card":{"first6":"411111","expiry_month":"07","ref":"ab12345cd","mail":"a@b.io)",
       R"({"card":{"first6":"***","expiry_month":"***","ref":"ab***cd","mail":"***)"},
      {"a personal value cut short", R"({"last4":"42)", R"({"last4":"***")"},
      {"an address next to digits", "id: 99991234anna@example.com;", "id: ***;"},
      {"not UTF-8: bad bytes replaced", "x\xff 12345", "x\uFFFD ***"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mask_personal(row.text), row.want);
  }
}

// mask_reader_message hides the value a parse error quotes after "string", "integer", "floating
// point" or "unknown variant". That value may sit in double quotes, with escaped quotes inside, or
// in backticks. Field names after "missing field" or "duplicate field", the expected alternatives
// and the line and column are kept.
TEST(PersonalDataMask, ReaderMessagesLoseTheValueTheyQuote) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {R"(invalid type: string "4242", expected u32 at line 1 column 9)",
       R"(invalid type: string "***", expected u32 at line 1 column 9)"},
      {R"(invalid type: string "a\"b@x.ru", expected a map)",
       R"(invalid type: string "***", expected a map)"},
      {"invalid type: integer `4242`, expected a string at line 3 column 1",
       "invalid type: integer `***`, expected a string at line 3 column 1"},
      {"invalid value: integer `-1`, expected u32", "invalid value: integer `***`, expected u32"},
      {"invalid type: floating point `2031.5`, expected u32",
       "invalid type: floating point `***`, expected u32"},
      {"unknown variant `anna@example.com`, expected `a` or `b`",
       "unknown variant `***`, expected `a` or `b`"},
      {"invalid type: null, expected a string", "invalid type: null, expected a string"},
      {"invalid type: map, expected a sequence at line 1 column 0",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"missing field `last4` at line 1 column 2", "missing field `last4` at line 1 column 2"},
      {"duplicate field `quote_id`", "duplicate field `quote_id`"},
      {"EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(mask_reader_message(row.in), row.want);
  }
}

// --- Against the backend test server ------------------------------------------------------------

// Every request under kPrefix is answered by the test itself: recorded, the bearer token checked
// as the backend checks it (401, 498), then the canned reply of its path. The client's base
// address ends in kPrefix, so the test's replies never meet the server's own subscription routes.
constexpr std::string_view kPrefix = "/_sub";

// One request under kPrefix as the fixture's handler recorded it, before the token is checked.
struct Seen {
  string method;
  string target;  // without kPrefix
  string body;
  string token;          // the bearer token carried
  optional<string> org;  // the decoded query parameter "organization_guid"
};

// The fixture runs the backend test server with one user whose issued tokens sit in tokens_. It
// points the client's API and payment base addresses at the server under kPrefix. Each test sets
// canned replies with reply(), makes module calls on client_, and reads back the recorded requests
// and the module's log lines.
class SubscriptionApi : public ::testing::Test {
 protected:
  // backend_ is built in the initializer list with routes that capture this, and its handlers run
  // on the server's threads. That is why seen_ and replies_ sit behind mu_, and why those members
  // are declared before backend_.
  SubscriptionApi() : backend_(server_options()) {
    const auto user = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user);
    // The tokens are stored before the client is built, so its first request already carries the
    // user's access token.
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    ApiClientOptions o;
    // Both base addresses end in kPrefix, so every subscription call and every token refresh the
    // client sends reaches answer().
    o.base_url = backend_.url() + string(kPrefix);
    o.payment_base_url = backend_.url() + string(kPrefix);
    o.proxy = std::make_shared<SystemProxy>([] { return ProxySettings{}; }, std::chrono::seconds(3),
                                            std::chrono::seconds(30));
    // clock_ is declared before client_, so it is destroyed after the client that holds its
    // address.
    o.clock = &clock_;
    client_ = std::make_shared<ApiClient>(tokens_, std::move(o));
    // A valid reply for every call, so that each row only changes what it looks at.
    const string page = R"({"redirect_url":")" + backend_.url() + R"(/_test/pay/7"})";
    // Keyed by the path without kPrefix and without the query; answer() looks up req.path, so a
    // query string never affects the lookup.
    replies_ = {
        {"/subscription", {200, "{}"}},
        {"/subscription/plans", {200, "[]"}},
        {"/subscription/cancel", {200, "{}"}},
        {"/subscription/resume", {200, "{}"}},
        {"/subscription/create", {200, page}},
        {"/subscription/update-card", {200, page}},
        {"/subscription/change-plan/preview", {200, kPreview}},
        {"/subscription/change-plan", {200, kBilling}},
        {"/subscription/change-plan/cancel", {200, kBilling}},
        {"/subscription/payments", {200, "[]"}},
        {"/subscription/seats", {200, "[]"}},
        {"/subscription/seats/assign", {200, ""}},
        {"/subscription/seats/release", {200, ""}},
    };
  }

  // A preview that reads as the module's record; its quote_id "q-1" is checked by
  // RepliesReachTheCallerAsRead.
  static constexpr const char* kPreview =
      R"({"kind":"upgrade","plan_code":"pro","plan_name":"Pro","currency":"RUB",)"
      R"("effective_at":"2024-05-01","expires_at":"2024-05-01T00:15:00Z","quote_id":"q-1"})";
  static constexpr const char* kBilling =
      R"({"status":"active","plan_code":"pro","plan_name":"Pro","amount":"2490.00",)"
      R"("currency":"RUB"})";

  // Replaces one path's canned reply under the lock, because answer() reads the map on a server
  // thread.
  void reply(const string& path, int status, string body) {
    std::lock_guard lock(mu_);
    replies_[path] = {status, std::move(body)};
  }
  // Returns a copy taken under the lock, so tests can inspect requests without holding mu_.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget_requests() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Only the module's warnings; lines from other targets and levels are left out.
  std::vector<string> warnings() { return log_.messages_from(kLog, logging::Level::Warn); }
  std::vector<string> debug_lines() { return log_.messages_from(kLog, logging::Level::Debug); }

  testing::LogCapture log_;
  PauseClock clock_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();

 private:
  // Routes GET and POST for any path under kPrefix to answer(), leaving the server's own routes
  // untouched.
  testing::FakeBackendOptions server_options() {
    testing::FakeBackendOptions o;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    };
    const string pattern = string(kPrefix) + "/.*";
    o.get_routes.emplace_back(pattern, handler);
    o.post_routes.emplace_back(pattern, handler);
    return o;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // req.path carries no query, so this is the lookup key. The recorded target below keeps the
    // query as it was sent.
    const string path = req.path.substr(kPrefix.size());
    // The refresh is handed to the backend so tokens really rotate. It returns before the request
    // is recorded, so seen() counts only subscription calls and the refresh tests expect exactly
    // two.
    if (path == "/oauth/refresh_token") {
      // The server's own refresh, reached under the test's prefix.
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      // A body that is not an object, or lacks refresh_token, is passed on as an empty token.
      const string token = body.is_object() ? body.value("refresh_token", "") : "";
      const auto [status, text] = backend_.refresh(token);
      res.status = status;
      res.set_content(text, "application/json");
      return;
    }
    // The target keeps the query still percent-encoded, which is what the rows compare byte for
    // byte.
    Seen s{req.method, req.target.substr(kPrefix.size()), req.body, "", nullopt};
    const string auth = req.get_header_value("Authorization");
    // Seven is the length of "Bearer "; any other scheme leaves the recorded token empty.
    if (auth.rfind("Bearer ", 0) == 0) s.token = auth.substr(7);
    // httplib decodes the parameter, so org holds the workspace as the server reads it back, not
    // its escaped form.
    if (req.has_param("organization_guid")) s.org = req.get_param_value("organization_guid");
    // Paths without a canned reply get a 404, so a call sent to the wrong path fails visibly.
    std::pair<int, string> canned{404, R"({"detail":"no canned reply"})"};
    {
      std::lock_guard lock(mu_);
      // Recorded before the token check, so a request refused with 498 still counts as the first
      // of two in the refresh tests.
      seen_.push_back(s);
      if (auto it = replies_.find(path); it != replies_.end()) canned = it->second;
    }
    // A refused token ends the request here, with whatever authorize put into res; only an
    // accepted token gets the canned reply.
    if (!backend_.authorize(req, res)) return;
    res.status = canned.first;
    res.set_content(canned.second, "application/json");
  }

  std::mutex mu_;
  std::vector<Seen> seen_;                            // guarded by mu_
  std::map<string, std::pair<int, string>> replies_;  // guarded by mu_

 protected:
  // Last: stopped first, while what its handlers touch still lives.
  testing::FakeBackend backend_;
  std::shared_ptr<ApiClient> client_;
};

// A call of the module on the shared client, as "ok" or its error.
using Call = std::function<string(const ApiClient&)>;

// Each row makes one module call that must succeed, then checks the single request it caused:
// verb, target with its escaped query, the body byte for byte, and the decoded workspace.
TEST_F(SubscriptionApi, EachCallSendsItsVerbPathQueryAndBody) {
  struct Row {
    const char* name;
    Call call;
    const char* method;
    const char* target;
    string body;  // to the byte; "" for no body at all
    optional<string> org;
  };
  // The builders capture their arguments by value, so each Call owns its own data once the row
  // table is built.
  const auto state = [](optional<string> org) -> Call {
    return [org](const ApiClient& c) { return outcome(subscription_state(c, org)); };
  };
  const auto create = [](string plan, std::uint32_t seats, optional<string> promo,
                         optional<string> org, optional<string> email) -> Call {
    return [=](const ApiClient& c) {
      return outcome(subscription_create(c, plan, seats, promo, org, email));
    };
  };
  const auto change = [](string plan, optional<string> quote, optional<std::uint32_t> seats,
                         optional<string> org) -> Call {
    return [=](const ApiClient& c) {
      return outcome(subscription_change_plan(c, plan, quote, seats, org));
    };
  };
  // GET calls, cancel, resume, update-card and change-plan cancel carry the workspace in the
  // query. Create, preview, change, seat assign and seat release put it in the JSON body,
  // untrimmed but left out when blank. Body keys come sorted. Promo and e-mail are trimmed, and a
  // blank one is omitted. Plan and quote are sent as given. Seats of 0 or none are sent as 1. The
  // free plan never carries a workspace.
  const Row rows[] = {
      {"state, personal", state(nullopt), "GET", "/subscription", "", nullopt},
      {"state, empty workspace", state(""), "GET", "/subscription", "", nullopt},
      {"state, three blanks", state("   "), "GET", "/subscription", "", nullopt},
      {"state, blanks around kept", state(" g1 "), "GET",
       "/subscription?organization_guid=%20g1%20", "", " g1 "},
      {"state, '&' and '#' stay in the value", state("a&admin#x"), "GET",
       "/subscription?organization_guid=a%26admin%23x", "", "a&admin#x"},
      // The backend reads the escaped bytes back as the workspace given.
      {"state, non-ASCII workspace", state("\u00e9\u00a0"), "GET",
       "/subscription?organization_guid=%C3%A9%C2%A0", "", "\u00e9\u00a0"},
      {"plans", [](const ApiClient& c) { return outcome(subscription_plans(c)); }, "GET",
       "/subscription/plans", "", nullopt},
      {"free plan, personal only",
       [](const ApiClient& c) { return outcome(subscription_activate_free(c)); }, "POST",
       "/subscription", R"({"plan_code":"free"})", nullopt},
      {"cancel", [](const ApiClient& c) { return outcome(subscription_cancel(c, "g")); }, "POST",
       "/subscription/cancel?organization_guid=g", "", "g"},
      {"resume, personal",
       [](const ApiClient& c) { return outcome(subscription_resume(c, "\u00a0")); }, "POST",
       "/subscription/resume", "", nullopt},
      {"create, plan alone", create("pro", 0, nullopt, nullopt, nullopt), "POST",
       "/subscription/create", R"({"plan_code":"pro","seats":1})", nullopt},
      {"create, every key, sorted; promo and e-mail trimmed, workspace not",
       create("team", 5, " SALE\u3000", " g ", "anna@example.com\n"), "POST",
       "/subscription/create",
       R"({"billing_email":"anna@example.com","organization_guid":" g ","plan_code":"team",)"
       R"("promo_code":"SALE","seats":5})",
       nullopt},
      {"create, blank texts left out, empty plan sent", create("", 1, "  ", "\t", ""), "POST",
       "/subscription/create", R"({"plan_code":"","seats":1})", nullopt},
      {"preview",
       [](const ApiClient& c) {
         return outcome(subscription_change_plan_preview(c, "pro", 3, "g"));
       },
       "POST", "/subscription/change-plan/preview",
       R"({"organization_guid":"g","plan_code":"pro","seats":3})", nullopt},
      {"preview, no seats",
       [](const ApiClient& c) {
         return outcome(subscription_change_plan_preview(c, "pro", 0, " "));
       },
       "POST", "/subscription/change-plan/preview", R"({"plan_code":"pro","seats":1})", nullopt},
      {"change, every key", change("pro", "q-1", 7, "g"), "POST", "/subscription/change-plan",
       R"({"organization_guid":"g","plan_code":"pro","quote_id":"q-1","seats":7})", nullopt},
      {"change, empty quote sent, no seats", change(" pro", "", nullopt, nullopt), "POST",
       "/subscription/change-plan", R"({"plan_code":" pro","quote_id":"","seats":1})", nullopt},
      {"change, no quote, seats 0, blank workspace", change("pro", nullopt, 0, "\u2003"), "POST",
       "/subscription/change-plan", R"({"plan_code":"pro","seats":1})", nullopt},
      {"change cancel",
       [](const ApiClient& c) { return outcome(subscription_change_plan_cancel(c, nullopt)); },
       "POST", "/subscription/change-plan/cancel", "", nullopt},
      {"change cancel in a workspace",
       [](const ApiClient& c) { return outcome(subscription_change_plan_cancel(c, "g ")); }, "POST",
       "/subscription/change-plan/cancel?organization_guid=g%20", "", "g "},
      {"card update", [](const ApiClient& c) { return outcome(subscription_update_card(c, "g")); },
       "POST", "/subscription/update-card?organization_guid=g", "", "g"},
      {"payments", [](const ApiClient& c) { return outcome(subscription_payments(c, "")); }, "GET",
       "/subscription/payments", "", nullopt},
      {"seats", [](const ApiClient& c) { return outcome(subscription_seats(c, "g")); }, "GET",
       "/subscription/seats?organization_guid=g", "", "g"},
      {"seat assign, largest id, workspace first",
       [](const ApiClient& c) {
         return outcome(subscription_seat_assign(c, 18446744073709551615u, " g "));
       },
       "POST", "/subscription/seats/assign",
       R"({"organization_guid":" g ","user_id":18446744073709551615})", nullopt},
      {"seat release, id 0, personal",
       [](const ApiClient& c) { return outcome(subscription_seat_release(c, 0, "  ")); }, "POST",
       "/subscription/seats/release", R"({"user_id":0})", nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's requests, so the count below belongs to this call alone.
    forget_requests();
    EXPECT_EQ(row.call(*client_), "ok");
    const auto requests = seen();
    // Exactly one request: a successful call is neither retried nor preceded by a refresh.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, row.method);
    EXPECT_EQ(requests[0].target, row.target);
    EXPECT_EQ(requests[0].body, row.body);
    EXPECT_EQ(requests[0].org, row.org);
  }
}

// The readers fill absent optional fields with null and drop unknown ones such as "extra", and the
// list order is kept. Seats accept a null user_id and a negative used_minutes.
TEST_F(SubscriptionApi, RepliesReachTheCallerAsRead) {
  reply("/subscription/payments", 200,
        R"([{"payment_id":"p2","kind":"renewal","attempt_number":2,"amount":"990.00",)"
        R"("status":"failed","failure_reason":"declined","created_at":"b"},)"
        R"({"payment_id":"p1","kind":"initial","attempt_number":1,"amount":"990.00",)"
        R"("status":"succeeded","created_at":"a","extra":{}}])");
  auto payments = subscription_payments(*client_, nullopt);
  ASSERT_TRUE(payments.ok()) << payments.error().debug();
  EXPECT_EQ(json::to_json_text(payments.value()),
            R"([{"payment_id":"p2","kind":"renewal","attempt_number":2,"amount":"990.00",)"
            R"("status":"failed","period_start":null,"period_end":null,)"
            R"("failure_reason":"declined","created_at":"b"},)"
            R"({"payment_id":"p1","kind":"initial","attempt_number":1,"amount":"990.00",)"
            R"("status":"succeeded","period_start":null,"period_end":null,)"
            R"("failure_reason":null,"created_at":"a"}])");

  // Reads the fixture's default preview reply.
  auto preview = subscription_change_plan_preview(*client_, "pro", 1, nullopt);
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview.value().quote_id, "q-1");

  reply("/subscription/seats", 200,
        R"( [{"seat_id":1,"user_id":null},{"seat_id":2,"used_minutes":-3}] )");
  auto seats = subscription_seats(*client_, "g");
  ASSERT_TRUE(seats.ok()) << seats.error().debug();
  ASSERT_EQ(seats.value().size(), 2u);
  EXPECT_EQ(seats.value()[1].used_minutes, -3);

  // A seat change takes any 2xx as done and never reads the body.
  reply("/subscription/seats/assign", 204, "");
  // A 204 with no body counts as done.
  EXPECT_EQ(outcome(subscription_seat_assign(*client_, 5, nullopt)), "ok");
  // A body that is not JSON still gives "ok" for a seat change.
  reply("/subscription/seats/release", 200, "not json");
  EXPECT_EQ(outcome(subscription_seat_release(*client_, 5, nullopt)), "ok");
  // No parse warning, since no reader ran on either seat reply.
  EXPECT_TRUE(warnings().empty());
}

// For each call, the current access token is expired first. The first request goes out with it and
// gets 498. The client then refreshes and sends the identical target and body again with the new
// token. The refresh itself is not recorded, so exactly two requests appear.
TEST_F(SubscriptionApi, ExpiredTokenIsRefreshedOnceAndTheSameRequestSentAgain) {
  struct Row {
    const char* name;
    Call call;
  };
  const Row rows[] = {
      {"state", [](const ApiClient& c) { return outcome(subscription_state(c, " g ")); }},
      {"free plan", [](const ApiClient& c) { return outcome(subscription_activate_free(c)); }},
      {"change",
       [](const ApiClient& c) { return outcome(subscription_change_plan(c, "pro", "q", 2, "g")); }},
      {"seat assign",
       [](const ApiClient& c) { return outcome(subscription_seat_assign(c, 9, nullopt)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    forget_requests();
    // Read again in each row, because the previous row's refresh replaced the token.
    const string old_token = tokens_->get_access_token().value();
    backend_.expire_access_token(old_token);
    EXPECT_EQ(row.call(*client_), "ok");
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].token, old_token);
    EXPECT_NE(requests[1].token, old_token);
    EXPECT_EQ(requests[1].target, requests[0].target);
    EXPECT_EQ(requests[1].body, requests[0].body);
  }
}

// Both the first cancel and its retry after the refresh get 498. The client must give Unauthorized
// and stop at two requests instead of refreshing again.
TEST_F(SubscriptionApi, A498AfterTheRefreshIsUnauthorizedWithoutAThirdRequest) {
  const auto sent = [this] {
    std::size_t n = 0;
    // The backend's own request log is counted, since fail_next answers these requests instead of
    // the fixture's handler; each matching path adds one.
    for (const auto& r : backend_.requests()) n += r.path == "/_sub/subscription/cancel";
    return n;
  };
  backend_.fail_next(498, 2, "/_sub/subscription/cancel");
  EXPECT_EQ(subscription_cancel(*client_, nullopt).error(), AppError::unauthorized());
  EXPECT_EQ(sent(), 2u);
}

// A non-2xx reply goes through the subscription mapper. 401 and 429 keep their own kinds, with the
// default 30 seconds when Retry-After is absent, even when the body holds a known key. A 2xx body
// that does not read, by contrast, is never mapped.
TEST_F(SubscriptionApi, ErrorsOfTheSendingAreMappedAndReaderErrorsAreNot) {
  struct Row {
    const char* name;
    int status;
    string body;
    Call call;
    AppError want;
  };
  const string email =
      R"({"detail":[{"key":"promo_not_found"},{"loc":["body","billing_email"],"msg":"bad"}]})";
  const string unknown = key("seat_not_found_anywhere");
  const Row rows[] = {
      {"purchase with a refused e-mail", 422, email,
       [](const ApiClient& c) {
         return outcome(subscription_create(c, "pro", 1, nullopt, nullopt, "x@y"));
       },
       code("subscription.billing_email_invalid")},
      {"expired quote", 400, key("quote_expired"),
       [](const ApiClient& c) {
         return outcome(subscription_change_plan(c, "pro", "q", 1, nullopt));
       },
       code("subscription.quote_expired")},
      {"no free seats", 409, key("no_free_seats"),
       [](const ApiClient& c) { return outcome(subscription_seat_assign(c, 1, "g")); },
       code("subscription.no_free_seats")},
      {"unknown key keeps status and body", 409, unknown,
       [](const ApiClient& c) { return outcome(subscription_payments(c, nullopt)); },
       http("409", unknown)},
      {"401", 401, key("item_not_found"),
       [](const ApiClient& c) { return outcome(subscription_plans(c)); }, AppError::unauthorized()},
      {"429", 429, key("item_not_found"),
       [](const ApiClient& c) { return outcome(subscription_state(c, nullopt)); },
       AppError::rate_limited(30)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One failing reply with the row's status and body comes before the canned ones, so each row's
    // call meets it.
    backend_.fail_next(row.status, 1, "/_sub/subscription", row.body);
    // outcome gives an error as its debug form, so it is compared with want.debug().
    EXPECT_EQ(row.call(*client_), row.want.debug());
  }

  // A 2xx body that holds a business key is a reading failure, never mapped.
  reply("/subscription/payments", 200, key("item_not_found"));
  // The body holding the key is an object where a list is expected, so it fails in the reader as
  // Internal with the "Parse payments:" prefix.
  auto payments = subscription_payments(*client_, nullopt);
  ASSERT_FALSE(payments.ok());
  EXPECT_EQ(payments.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(payments.error().text().starts_with("Parse payments: invalid type: map"))
      << payments.error().text();

  // A refused refresh ends the call with the refresh's error, mapped like any other.
  backend_.expire_access_token(tokens_->get_access_token().value());
  // The access token is expired, so the call needs a refresh. The refused refresh's 500 body then
  // goes through the same mapper and becomes "subscription.plan_not_found".
  backend_.fail_refresh(500, key("plan_not_found"));
  EXPECT_EQ(outcome(subscription_seats(*client_, nullopt)),
            code("subscription.plan_not_found").debug());
}

// --- The reply reader ---------------------------------------------------------------------------

TEST_F(SubscriptionApi, EachReplyIsReadUnderItsLabel) {
  // Each call's reply is read under a label shared by its error, its warning and its debug line.
  // State, free plan, cancel and resume all read a subscription state, so all four use the label
  // "subscription".
  struct Row {
    const char* label;
    const char* path;
    Call call;
  };
  const Row rows[] = {
      {"subscription", "/subscription",
       [](const ApiClient& c) { return outcome(subscription_state(c, nullopt)); }},
      {"subscription", "/subscription",
       [](const ApiClient& c) { return outcome(subscription_activate_free(c)); }},
      {"subscription", "/subscription/cancel",
       [](const ApiClient& c) { return outcome(subscription_cancel(c, nullopt)); }},
      {"subscription", "/subscription/resume",
       [](const ApiClient& c) { return outcome(subscription_resume(c, nullopt)); }},
      {"plans", "/subscription/plans",
       [](const ApiClient& c) { return outcome(subscription_plans(c)); }},
      {"create", "/subscription/create",
       [](const ApiClient& c) {
         return outcome(subscription_create(c, "pro", 1, nullopt, nullopt, nullopt));
       }},
      {"update-card", "/subscription/update-card",
       [](const ApiClient& c) { return outcome(subscription_update_card(c, nullopt)); }},
      {"preview", "/subscription/change-plan/preview",
       [](const ApiClient& c) {
         return outcome(subscription_change_plan_preview(c, "pro", 1, nullopt));
       }},
      {"change-plan", "/subscription/change-plan",
       [](const ApiClient& c) {
         return outcome(subscription_change_plan(c, "pro", nullopt, nullopt, nullopt));
       }},
      {"change-plan-cancel", "/subscription/change-plan/cancel",
       [](const ApiClient& c) { return outcome(subscription_change_plan_cancel(c, nullopt)); }},
      {"payments", "/subscription/payments",
       [](const ApiClient& c) { return outcome(subscription_payments(c, nullopt)); }},
      {"seats", "/subscription/seats",
       [](const ApiClient& c) { return outcome(subscription_seats(c, nullopt)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Clears the lines of earlier rows, so exactly one warning and one debug line belong to this
    // call.
    log_.clear();
    // true fits none of the records.
    reply(row.path, 200, "true");
    const string label(row.label);
    const string message = "invalid type: boolean `true`, expected ";
    const string got = row.call(*client_);
    // An Internal error's debug form wraps its text in Internal("..."), and the reader's text
    // starts with "Parse " and the label.
    EXPECT_TRUE(got.starts_with("Internal(\"Parse " + label + ": " + message)) << got;
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with(label + ": parse failed: " + message)) << warned[0];
    // The debug line holds the raw body after the label, logged even though reading failed.
    EXPECT_EQ(debug_lines(), std::vector<string>{label + ": body=true"});
  }
}

TEST_F(SubscriptionApi, ReplyShapesThatDoNotRead) {
  struct Row {
    const char* name;
    const char* path;
    string body;
    string want;  // the error's text; "" when it reads
  };
  // The state reader accepts an object and nothing else. An empty body fails as EOF in the parse,
  // and white space around the value is allowed. A second value after the first is refused, with
  // its column.
  const Row rows[] = {
      // A state is an object only: with every field optional, a list would read as nothing.
      {"state that is an empty list", "/subscription", "[]",
       "Parse subscription: invalid type: sequence, expected struct SubscriptionState at line 1 "
       "column 0"},
      {"state that is a list of a text", "/subscription", R"(["x"])",
       "Parse subscription: invalid type: sequence, expected struct SubscriptionState at line 1 "
       "column 0"},
      {"empty body: a parse failure, not a read one", "/subscription", "",
       "Parse subscription: EOF while parsing a value at line 1 column 0"},
      {"white space around is fine", "/subscription", " \n{} \t", ""},
      {"something after the value", "/subscription", "{} {}",
       "Parse subscription: trailing characters at line 1 column 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reply(row.path, 200, row.body);
    auto state = subscription_state(*client_, nullopt);
    EXPECT_EQ(state.ok() ? "" : state.error().text(), row.want);
  }
  // The plans reader expects a bare list, so a list wrapped in an object is refused.
  reply("/subscription/plans", 200, R"({"plans":[]})");
  auto plans = subscription_plans(*client_);
  ASSERT_FALSE(plans.ok());
  EXPECT_TRUE(plans.error().text().starts_with("Parse plans: invalid type: map"))
      << plans.error().text();
}

// The debug line cuts the body at 2000 characters, not bytes. 1999 'x' plus the first three-byte
// euro sign make those 2000 characters, so the line keeps exactly one euro sign and no ellipsis
// follows.
TEST_F(SubscriptionApi, LongBodyIsLoggedCutAtTwoThousandCharacters) {
  // Three-byte characters from character 2000 on: a cut by bytes would split one.
  string body(1999, 'x');
  // 3001 euro signs make the body far longer than the cut, so it is certain to take effect.
  for (int i = 0; i < 3001; ++i) body += "\u20ac";
  reply("/subscription", 200, body);
  ASSERT_FALSE(subscription_state(*client_, nullopt).ok());
  const auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "subscription: body=" + string(1999, 'x') + "\u20ac");

  // A short body that is not UTF-8 is logged whole, its bad bytes replaced.
  log_.clear();
  // A short body is logged whole, with the invalid byte 0xFF shown as the replacement character
  // and the '{' kept.
  reply("/subscription", 200, "\xff{");
  ASSERT_FALSE(subscription_state(*client_, nullopt).ok());
  EXPECT_EQ(debug_lines(), std::vector<string>{"subscription: body=\uFFFD{"});
}

TEST_F(SubscriptionApi, CardDataAndAddressesNeverReachTheLog) {
  // Each row's body fails to read and carries card data or addresses. They must appear neither in
  // the returned error nor in either of the module's two lines.
  struct Row {
    const char* name;
    const char* path;
    Call call;
    string body;
    std::vector<string> secrets;  // in no log line and not in the error
  };
  const Row rows[] = {
      {"card digits as a number break the billing block",
       "/subscription/change-plan",
       [](const ApiClient& c) {
         return outcome(subscription_change_plan(c, "pro", nullopt, nullopt, nullopt));
       },
       R"({"status":"active","plan_code":"pro","plan_name":"Pro","amount":"1","currency":"RUB",)"
       R"("payment_method":{"type":"card","title":"t","card":{"first6":"411111","last4":4242,)"
       R"("expiry_month":"07","expiry_year":"2031"}},"billing_email":"anna@example.com"})",
       {"411111", "4242", "2031", "anna@example.com", R"("07")"}},
      {"an address in a payment that does not read",
       "/subscription/payments",
       [](const ApiClient& c) { return outcome(subscription_payments(c, nullopt)); },
       R"([{"payment_id":"p","kind":"k","attempt_number":1,"amount":990,"status":"failed",)"
       R"("failure_reason":"card of bob@mail.example.ru declined","created_at":"a"}])",
       {"bob@mail.example.ru"}},
      {"a wrong-typed text quoted by the reader",
       "/subscription/change-plan/preview",
       [](const ApiClient& c) {
         return outcome(subscription_change_plan_preview(c, "pro", 1, nullopt));
       },
       R"({"kind":"anna@example.com","plan_code":"pro","plan_name":"Pro","currency":"RUB",)"
       R"("payment_method":{"type":"card","title":"t","card":{"last4":"4242"}},)"
       R"("charge_now_breakdown":{"new_plan_amount":"1","current_plan_amount":"1",)"
       R"("remaining_days":"bob@example.org","period_days":30}})",
       {"bob@example.org", "4242", "anna@example.com"}},
      {"a reply cut short",
       "/subscription/update-card",
       [](const ApiClient& c) { return outcome(subscription_update_card(c, nullopt)); },
       R"({"card":{"first6":"411111","last4":"4242","expiry_month":"07","email":"a@b.io)",
       {"411111", "4242", R"("07")", "a@b.io"}},
      {"plain text",
       "/subscription/seats",
       [](const ApiClient& c) { return outcome(subscription_seats(c, nullopt)); },
       "card 4111 1111 1111 1111 of anna@example.com",
       {"4111", "anna@example.com"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    reply(row.path, 200, row.body);
    // outcome's text includes the reader's message, which quotes wrong-typed values, so the error
    // itself is checked for secrets too.
    const string error = row.call(*client_);
    ASSERT_TRUE(error.starts_with("Internal(\"Parse ")) << error;
    // All levels from the module: the parse warning first, then the debug line with the body.
    const auto lines = log_.messages_from(kLog);
    ASSERT_EQ(lines.size(), 2u);  // the warning and the body
    // The body line must hold at least one mask, proving masking ran on it rather than the body
    // being left out.
    EXPECT_NE(lines[1].find("***"), string::npos) << lines[1];
    for (const auto& secret : row.secrets) {
      EXPECT_EQ(error.find(secret), string::npos) << secret << " in " << error;
      for (const auto& line : lines) {
        EXPECT_EQ(line.find(secret), string::npos) << secret << " in " << line;
      }
    }
  }
}

// --- Payment page addresses ---------------------------------------------------------------------

TEST_F(SubscriptionApi, OnlyTheServicesOwnPagesAreHandedOn) {
  // A payment page is handed on only when its scheme, host and port match the backend's own
  // origin. Anything else gives the same Internal error and a warning naming the host in quotes,
  // or "<unreadable>" when no host can be read. The page's query never reaches the warning.
  struct Row {
    const char* name;
    string url;
    const char* host;  // in the warning; nullptr when the page is accepted
  };
  const string own = backend_.url();
  const Row rows[] = {
      {"the backend's own origin", own + "/_test/pay/7?t=abc", nullptr},
      {"another host", "https://pay.evil.example/checkout?token=s3cret", "\"pay.evil.example\""},
      {"the backend's host on another port", "http://127.0.0.1:1/checkout?token=s3cret",
       "\"127.0.0.1\""},
      {"plain http on the backend's host is not its origin",
       "http://127.0.0.1/checkout?token=s3cret", "\"127.0.0.1\""},
      {"user info in front of the host", "http://evil@" + own.substr(7) + "/checkout?token=s3cret",
       "\"127.0.0.1\""},
      {"a script address", "javascript:alert('s3cret')", "<unreadable>"},
  };
  for (const auto& row : rows) {
    // Both calls that return a payment page go through the same check, each warning under its own
    // label.
    for (const char* label : {"create", "update-card"}) {
      SCOPED_TRACE(string(row.name) + ", " + label);
      log_.clear();
      // nlohmann::json writes the address as a proper JSON string, escaping the quotes in the
      // script row.
      const string body = nlohmann::json{{"redirect_url", row.url}}.dump();
      reply(label == string("create") ? "/subscription/create" : "/subscription/update-card", 200,
            body);
      auto page = label == string("create")
                      ? subscription_create(*client_, "pro", 1, nullopt, nullopt, nullopt)
                      : subscription_update_card(*client_, nullopt);
      if (row.host == nullptr) {
        ASSERT_TRUE(page.ok()) << page.error().debug();
        // An accepted page is returned unchanged, query included.
        EXPECT_EQ(page.value().redirect_url, row.url);
        EXPECT_TRUE(warnings().empty());
        continue;
      }
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error(),
                AppError::internal("payment page refused: not an address of the service"));
      // Exactly one warning: the label, the refusal, and the host alone.
      EXPECT_EQ(warnings(),
                std::vector<string>{string(label) + ": payment page refused, host=" + row.host});
    }
  }
}

}  // namespace
}  // namespace mk::api

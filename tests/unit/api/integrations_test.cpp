// The cloud MCP access: its records as read from the backend and written for the page, the two
// error mappers, and the calls against the backend test server (what each sends, to the byte;
// replies that do not read; the one refresh; a body that stalls; the plain token kept out of
// every log line and error).
#include "api/integrations.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "core/json.hpp"
#include "error_cases.hpp"
#include "records_table.hpp"

namespace mk::api::integrations {
namespace {

// Every line of every target is looked at for the token; the filter is read once, before the
// first log line.
[[maybe_unused]] const bool kDebugLog = ::setenv("MIREKODA_LOG", "debug", 1) == 0;

// The log target whose Info messages are compared when a token is created; the refresh test
// expects exactly one message there.
constexpr std::string_view kLog = "mirekoda_recorder::api::integrations";

using models::testing::check_cases;
using models::testing::RecordCase;
using std::nullopt;
using std::optional;
using std::string;

using namespace error_cases;  // NOLINT: the cases read as the backend writes them

// --- Records ------------------------------------------------------------------------------------

TEST(McpRecords, Summary) {
  // One workspace reused in the full case. Its non-ASCII name checks that text is read and written
  // back unchanged.
  const string ws = R"({"id":"w1","name":"Команда","is_personal":false,"mcp_available":true})";
  // Each case reads its JSON and compares the record written back. An empty third field compares
  // the whole output, otherwise only the part it names, and an expected text starting with ERR is
  // the read error. Keys come back in declared order whatever the input order, and undeclared keys
  // are dropped. Missing optional keys take defaults, yet an explicit null is refused for
  // workspaces and the counts. The counts are u32, so 4294967295 reads and 4294967296 does not.
  check_cases<McpSummary>({
      {"only the address: no docs, no workspaces, counts 0", R"({"server_url":"https://s/mcp"})",
       "",
       R"({"server_url":"https://s/mcp","docs_url":null,"workspaces":[],"connections_count":0,)"
       R"("tokens_count":0})"},
      {"everything, undeclared keys dropped",
       R"({"tokens_count":2,"extra":{"a":[1]},"server_url":"u","docs_url":"d","workspaces":[)" +
           ws + R"(],"connections_count":4294967295})",
       "",
       R"({"server_url":"u","docs_url":"d","workspaces":[{"id":"w1","name":"Команда",)"
       R"("is_personal":false,"mcp_available":true,"reason":null}],)"
       R"("connections_count":4294967295,"tokens_count":2})"},
      {"docs_url null is absent", R"({"server_url":"u","docs_url":null})", "/docs_url", "null"},
      {"no server_url", R"({"docs_url":"d"})", "", "ERR missing field `server_url`"},
      {"server_url null", R"({"server_url":null})", "",
       "ERR invalid type: null, expected a string"},
      {"workspaces null", R"({"server_url":"u","workspaces":null})", "",
       "ERR invalid type: null, expected a sequence"},
      {"count null", R"({"server_url":"u","connections_count":null})", "",
       "ERR invalid type: null, expected u32"},
      {"count negative", R"({"server_url":"u","tokens_count":-1})", "",
       "ERR invalid value: integer `-1`, expected u32"},
      {"count past u32", R"({"server_url":"u","tokens_count":4294967296})", "",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {"count with a fraction", R"({"server_url":"u","tokens_count":1.5})", "",
       "ERR invalid type: floating point `1.5`, expected u32"},
      {"a key given twice", R"({"server_url":"u","server_url":"v"})", "",
       "ERR duplicate field `server_url`"},
  });
}

TEST(McpRecords, WorkspaceInfo) {
  // reason is the only key that may be missing or null. is_personal and mcp_available are required
  // booleans, and a numeric id is not turned into a string.
  check_cases<McpWorkspaceInfo>({
      {"reason given",
       R"({"id":"p","name":"Личное","is_personal":true,"mcp_available":false,)"
       R"("reason":"plan_no_mcp"})",
       "",
       R"({"id":"p","name":"Личное","is_personal":true,"mcp_available":false,)"
       R"("reason":"plan_no_mcp"})"},
      {"reason null",
       R"({"id":"p","name":"n","is_personal":true,"mcp_available":true,)"
       R"("reason":null})",
       "/reason", "null"},
      {"no mcp_available", R"({"id":"p","name":"n","is_personal":true})", "",
       "ERR missing field `mcp_available`"},
      {"is_personal null", R"({"id":"p","name":"n","is_personal":null,"mcp_available":true})", "",
       "ERR invalid type: null, expected a boolean"},
      {"id a number", R"({"id":5,"name":"n","is_personal":true,"mcp_available":true})", "",
       "ERR invalid type: integer `5`, expected a string"},
  });
  // One bad workspace fails the summary.
  EXPECT_FALSE(json::read_value<McpSummary>(
                   R"({"server_url":"u","workspaces":[{"id":"p","name":"n","is_personal":true}]})")
                   .ok());
}

TEST(McpRecords, Connection) {
  // id is an i64: the minimum reads, but 9223372036854775808 (one past the maximum), a quoted
  // number and a fraction do not. Only id and created_at are required, and created_at may not be
  // null. The optional text keys read null as absent, and scopes defaults to [].
  check_cases<McpConnection>({
      {"only the required keys", R"({"id":7,"created_at":"2026-01-01T00:00:00Z"})", "",
       R"({"id":7,"client_name":null,"client_uri":null,"logo_uri":null,"scopes":[],)"
       R"("created_at":"2026-01-01T00:00:00Z","last_used_at":null})"},
      {"everything",
       R"({"id":-9223372036854775808,"client_name":"Claude","client_uri":"c",)"
       R"("logo_uri":"l","scopes":["mcp","read"],"created_at":"t",)"
       R"("last_used_at":"t2"})",
       "",
       R"({"id":-9223372036854775808,"client_name":"Claude","client_uri":"c","logo_uri":"l",)"
       R"("scopes":["mcp","read"],"created_at":"t","last_used_at":"t2"})"},
      {"nulls read as absent",
       R"({"id":1,"client_name":null,"created_at":"t",)"
       R"("last_used_at":null})",
       "/client_name", "null"},
      {"id as a string", R"({"id":"7","created_at":"t"})", "",
       R"(ERR invalid type: string "7", expected i64)"},
      {"id with a fraction", R"({"id":7.5,"created_at":"t"})", "",
       "ERR invalid type: floating point `7.5`, expected i64"},
      {"id past i64", R"({"id":9223372036854775808,"created_at":"t"})", "",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {"no created_at", R"({"id":7})", "", "ERR missing field `created_at`"},
      {"created_at null", R"({"id":7,"created_at":null})", "",
       "ERR invalid type: null, expected a string"},
      {"scopes null", R"({"id":7,"scopes":null,"created_at":"t"})", "",
       "ERR invalid type: null, expected a sequence"},
  });
}

TEST(McpRecords, Tokens) {
  const string full = R"({"id":3,"name":"CI","prefix":"mkc_ab12","created_at":"t",)"
                      R"("expires_at":"e"})";
  // The listing shape: expires_at is required and may not be null. A token key in the reply is
  // dropped as undeclared, so a listed record never holds the plain token.
  check_cases<PersonalToken>({
      {"no scopes, no last use", full, "",
       R"({"id":3,"name":"CI","prefix":"mkc_ab12","scopes":[],"created_at":"t",)"
       R"("last_used_at":null,"expires_at":"e"})"},
      {"no expires_at", R"({"id":3,"name":"CI","prefix":"p","created_at":"t"})", "",
       "ERR missing field `expires_at`"},
      {"expires_at null", R"({"id":3,"name":"CI","prefix":"p","created_at":"t","expires_at":null})",
       "", "ERR invalid type: null, expected a string"},
      {"the plain token is not a listed key",
       R"({"id":3,"name":"CI","prefix":"p","created_at":"t","expires_at":"e","token":"mkc_x"})", "",
       R"({"id":3,"name":"CI","prefix":"p","scopes":[],"created_at":"t","last_used_at":null,)"
       R"("expires_at":"e"})"},
  });
  // The creation reply is the one record that carries the plain token. token is required and may
  // not be null, and the five keys may come in any order but are written in declared order.
  check_cases<PersonalTokenCreated>({
      {"all five", R"({"expires_at":"e","token":"mkc_1","prefix":"mkc_1","name":"n","id":1})", "",
       R"({"id":1,"name":"n","prefix":"mkc_1","token":"mkc_1","expires_at":"e"})"},
      {"no token", R"({"id":1,"name":"n","prefix":"p","expires_at":"e"})", "",
       "ERR missing field `token`"},
      {"token null", R"({"id":1,"name":"n","prefix":"p","token":null,"expires_at":"e"})", "",
       "ERR invalid type: null, expected a string"},
  });
}

// Lists are bare arrays, read as a whole.
TEST(McpRecords, ListsAreBareArraysAndFailAsAWhole) {
  using Tokens = std::vector<PersonalToken>;
  using Connections = std::vector<McpConnection>;
  const string token = R"({"id":1,"name":"a","prefix":"p","created_at":"t","expires_at":"e"})";
  // An empty array reads as an empty list, including with blanks around the brackets.
  EXPECT_TRUE(json::read_value<Tokens>("[]").value().empty());
  EXPECT_TRUE(json::read_value<Connections>(" [ ] ").value().empty());
  EXPECT_EQ(json::read_value<Tokens>("[" + token + "," + token + "]").value().size(), 2u);
  // An object wrapping the array is refused, not searched for a list inside it.
  EXPECT_FALSE(json::read_value<Tokens>(R"({"tokens":[)" + token + "]}").ok());
  EXPECT_FALSE(json::read_value<Connections>(R"({"connections":[]})").ok());
  // The second element lacks expires_at, and the whole list fails rather than keeping the first
  // element.
  EXPECT_FALSE(json::read_value<Tokens>("[" + token +
                                        R"(,{"id":2,"name":"b","prefix":"p","created_at":"t"}])")
                   .ok());
  // A quoted id in one element fails the list of connections too.
  EXPECT_FALSE(json::read_value<Connections>(R"([{"id":"1","created_at":"t"}])").ok());
  // Text after the array fails the read.
  EXPECT_FALSE(json::read_value<Tokens>("[" + token + "] x").ok());
}

// --- Error mappers ------------------------------------------------------------------------------

TEST(McpErrors, MappersTurnBusinessKeysAndStatusesIntoTheAreasCodes) {
  using Mapper = AppError (*)(AppError);
  struct Row {
    const char* name;
    // Both mappers take the error by value and return the mapped one.
    Mapper map;
    AppError in;
    AppError want;
  };
  // The first item has no key and the second has a number for one. Both are skipped, and
  // item_not_found in the third decides.
  const string first_without_key = R"({"detail":[{"msg":"x"},{"key":5},{"key":"item_not_found"}]})";
  // map_cloud_error reads the business key only from the body of an api.http_error. It maps
  // pat_limit_exceeded, invalid_input_data and item_not_found whatever the status, with letter
  // case counting, and passes everything else through unchanged. map_summary_error first turns an
  // api.http_error with status exactly 404 or 503 into cloud_mcp.unavailable, with or without a
  // body, and otherwise maps like map_cloud_error.
  const Row rows[] = {
      {"token limit", map_cloud_error, http("400", key("pat_limit_exceeded")),
       code("cloud_mcp.token_limit")},
      {"invalid input", map_cloud_error, http("422", key("invalid_input_data")),
       code("cloud_mcp.invalid_input")},
      {"not found", map_cloud_error, http("404", key("item_not_found")),
       code("cloud_mcp.not_found")},
      {"the key alone decides, not the status", map_cloud_error,
       http("200", key("pat_limit_exceeded")), code("cloud_mcp.token_limit")},
      {"first item with a text key counts", map_cloud_error, http("404", first_without_key),
       code("cloud_mcp.not_found")},
      {"key in other letter case", map_cloud_error, http("404", key("Item_Not_Found")),
       http("404", key("Item_Not_Found"))},
      {"key not in the table", map_cloud_error, http("409", key("seat_required")),
       http("409", key("seat_required"))},
      {"body not JSON", map_cloud_error, http("500", "<html>"), http("500", "<html>")},
      {"no business key", map_cloud_error, http("404", R"({"detail":"Not Found"})"),
       http("404", R"({"detail":"Not Found"})")},
      {"404 is not unavailable outside the summary", map_cloud_error, http("404", "{}"),
       http("404", "{}")},
      {"no body parameter", map_cloud_error,
       AppError::api(ApiErrorCode("api.http_error").with_param("status", "404")),
       AppError::api(ApiErrorCode("api.http_error").with_param("status", "404"))},
      {"another code with a body", map_cloud_error,
       AppError::api(
           ApiErrorCode("conferences.access_expired").with_param("body", key("item_not_found"))),
       AppError::api(
           ApiErrorCode("conferences.access_expired").with_param("body", key("item_not_found")))},
      {"unauthorized", map_cloud_error, AppError::unauthorized(), AppError::unauthorized()},
      {"rate limited", map_cloud_error, AppError::rate_limited(12), AppError::rate_limited(12)},
      {"network", map_cloud_error, AppError::network(NetworkErrorKind::Timeout),
       AppError::network(NetworkErrorKind::Timeout)},
      {"summary 503 whatever the key", map_summary_error, http("503", key("pat_limit_exceeded")),
       code("cloud_mcp.unavailable")},
      {"summary 404 with the not-found key", map_summary_error, http("404", key("item_not_found")),
       code("cloud_mcp.unavailable")},
      {"summary 404 with an empty body", map_summary_error, http("404", ""),
       code("cloud_mcp.unavailable")},
      {"summary 404 without a body parameter", map_summary_error,
       AppError::api(ApiErrorCode("api.http_error").with_param("status", "404")),
       code("cloud_mcp.unavailable")},
      {"summary 500 with a key", map_summary_error, http("500", key("item_not_found")),
       code("cloud_mcp.not_found")},
      {"summary 502 without a key", map_summary_error, http("502", "bad gateway"),
       http("502", "bad gateway")},
      {"summary status not exactly 404", map_summary_error, http("4040", "{}"), http("4040", "{}")},
      {"summary: another code", map_summary_error,
       AppError::api(ApiErrorCode("api.invalid_identifier").with_param("status", "404")),
       AppError::api(ApiErrorCode("api.invalid_identifier").with_param("status", "404"))},
      {"summary: no parameters at all", map_summary_error,
       AppError::api(ApiErrorCode("api.http_error")),
       AppError::api(ApiErrorCode("api.http_error"))},
      {"summary: unauthorized", map_summary_error, AppError::unauthorized(),
       AppError::unauthorized()},
      {"summary: rate limited", map_summary_error, AppError::rate_limited(30),
       AppError::rate_limited(30)},
      {"summary: network", map_summary_error, AppError::network(NetworkErrorKind::NoConnection),
       AppError::network(NetworkErrorKind::NoConnection)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Compared through debug(), so a failure shows both errors in readable form.
    EXPECT_EQ(row.map(row.in).debug(), row.want.debug());
  }
}

// --- Calls against the backend test server ------------------------------------------------------

class McpCalls : public BackendFixture {
 protected:
  void SetUp() override {
    // user_ is the signed-in user's id. Tests build the personal workspace id from it and make the
    // user owner or member of test workspaces and connections.
    user_ = sign_in();
    api_ = client();
  }

  // The requests seen under "/integrations", as "METHOD target body".
  std::vector<string> sent() const {
    std::vector<string> out;
    for (const auto& r : backend_.requests()) {
      // Only integration requests count, so requests under other paths, such as those sign-in
      // made, stay out of the comparison.
      if (r.path.starts_with("/integrations")) {
        // An empty body adds nothing, so a GET or DELETE line ends at its target.
        out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
      }
    }
    return out;
  }

  // Zero until SetUp signs in.
  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> api_;
};

TEST_F(McpCalls, EachCallSendsItsVerbPathAndBody) {
  struct Row {
    const char* name;
    std::function<string(const ApiClient&)> call;
    string want;
  };
  // Builds a row's call. name and days are copied into the lambda, so each row keeps its own
  // values.
  const auto create = [](string name, optional<std::uint32_t> days) {
    return [=](const ApiClient& c) { return outcome(mcp_token_create(c, name, days)); };
  };
  // Each row must send exactly one request. The creation body puts expires_in_days before name and
  // leaves it out when days is nullopt, yet still sends 0. The name is trimmed of Unicode blanks
  // at both ends, including ideographic and no-break spaces, tabs and line feeds. Ids in DELETE
  // paths are signed decimals, INT64_MIN and 0 included.
  const Row rows[] = {
      {"summary", [](const ApiClient& c) { return outcome(mcp_summary(c)); },
       "GET /integrations/mcp"},
      {"connections", [](const ApiClient& c) { return outcome(mcp_connections(c)); },
       "GET /integrations/mcp/connections"},
      {"tokens", [](const ApiClient& c) { return outcome(mcp_tokens(c)); },
       "GET /integrations/tokens"},
      {"name trimmed of Unicode blanks, no days", create("\u3000 Ноутбук\t \u00a0\n", nullopt),
       R"(POST /integrations/tokens {"name":"Ноутбук"})"},
      {"days before the name", create("CI", 30),
       R"(POST /integrations/tokens {"expires_in_days":30,"name":"CI"})"},
      {"0 days is sent", create("CI", 0),
       R"(POST /integrations/tokens {"expires_in_days":0,"name":"CI"})"},
      {"largest days", create("CI", 4294967295u),
       R"(POST /integrations/tokens {"expires_in_days":4294967295,"name":"CI"})"},
      {"token revoke", [](const ApiClient& c) { return outcome(mcp_token_revoke(c, 42)); },
       "DELETE /integrations/tokens/42"},
      {"negative token id",
       [](const ApiClient& c) { return outcome(mcp_token_revoke(c, INT64_MIN)); },
       "DELETE /integrations/tokens/-9223372036854775808"},
      {"connection revoke",
       [](const ApiClient& c) { return outcome(mcp_connection_revoke(c, -7)); },
       "DELETE /integrations/mcp/connections/-7"},
      {"connection 0", [](const ApiClient& c) { return outcome(mcp_connection_revoke(c, 0)); },
       "DELETE /integrations/mcp/connections/0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row, so sent() shows this row's request alone.
    backend_.reset_observations();
    (void)row.call(*api_);
    // The call's result is ignored; only the line that went out is compared.
    EXPECT_EQ(sent(), std::vector<string>{row.want});
  }
}

// The test server's state as the calls read and change it.
TEST_F(McpCalls, SummaryListsTokensAndConnections) {
  // The personal workspace's id, as the test server forms it from the user's id; the summary lists
  // it like the others.
  const string personal = "personal-" + std::to_string(user_);
  // Four workspaces, one for each reason. The personal one has no subscription, and pro has a pro
  // plan with a seat for the user. seatless has a pro plan under another owner, with the user a
  // member without a seat. standard gives the user a seat on a plan without MCP.
  const auto boss = backend_.add_user("boss@example.com", "Boss");
  const string pro = backend_.add_organization(user_, "team", {}, "Pro team");
  const string seatless = backend_.add_organization(boss, "team", {user_}, "No seat");
  const string standard = backend_.add_organization(user_, "team", {}, "Standard team");
  ASSERT_TRUE(backend_.start_subscription(pro, "pro", 2));
  ASSERT_TRUE(backend_.give_seat(pro, user_));
  ASSERT_TRUE(backend_.start_subscription(seatless, "pro", 2));
  ASSERT_TRUE(backend_.start_subscription(standard, "standard", 2));
  ASSERT_TRUE(backend_.give_seat(standard, user_));
  // Id 77 is the connection that the listing and the two revokes below expect.
  backend_.add_mcp_connection(user_, R"({"id":77,"client_name":"Claude","created_at":"t"})");

  // Blanks around the name are trimmed before it is sent, and the reply echoes the trimmed name.
  auto created = mcp_token_create(*api_, " CI ", 30);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  EXPECT_EQ(created->name, "CI");
  EXPECT_TRUE(created->token.starts_with("mkc_"));
  // 36 bytes in all; the prefix is the first 8 of them, which listings show in place of the token.
  EXPECT_EQ(created->token.size(), 36u);
  EXPECT_EQ(created->prefix, created->token.substr(0, 8));

  auto summary = mcp_summary(*api_);
  ASSERT_TRUE(summary.ok()) << summary.error().debug();
  // Both addresses are built from the test server's own URL.
  EXPECT_EQ(summary->server_url, backend_.url() + "/mcp");
  EXPECT_EQ(summary->docs_url, backend_.url() + "/docs/mcp");
  // The one connection added above and the token just created.
  EXPECT_EQ(summary->connections_count, 1u);
  EXPECT_EQ(summary->tokens_count, 1u);
  // Compared as a map from id to (available, reason), so the order of the reply does not matter
  // here. Only the personal workspace's place at the front is checked, below.
  std::map<string, std::pair<bool, optional<string>>> got;
  for (const auto& w : summary->workspaces) got[w.id] = {w.mcp_available, w.reason};
  const std::map<string, std::pair<bool, optional<string>>> want = {
      {personal, {false, "subscription_required"}},
      {pro, {true, nullopt}},
      {seatless, {false, "no_seat"}},
      {standard, {false, "plan_no_mcp"}},
  };
  EXPECT_EQ(got, want);
  // Guards front() against an empty list.
  ASSERT_FALSE(summary->workspaces.empty());
  EXPECT_TRUE(summary->workspaces.front().is_personal);

  auto tokens = mcp_tokens(*api_);
  ASSERT_TRUE(tokens.ok()) << tokens.error().debug();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].id, created->id);
  EXPECT_EQ((*tokens)[0].prefix, created->prefix);
  // The listing repeats the creation's id, prefix and expiry, but not the token itself.
  EXPECT_EQ((*tokens)[0].expires_at, created->expires_at);

  auto connections = mcp_connections(*api_);
  ASSERT_TRUE(connections.ok()) << connections.error().debug();
  ASSERT_EQ(connections->size(), 1u);
  EXPECT_EQ((*connections)[0].id, 77);

  // Revoking twice: the first answers ok, and the second is refused and reaches the caller as
  // cloud_mcp.not_found.
  EXPECT_EQ(outcome(mcp_token_revoke(*api_, created->id)), "ok");
  EXPECT_EQ(outcome(mcp_token_revoke(*api_, created->id)), code("cloud_mcp.not_found").debug());
  EXPECT_EQ(outcome(mcp_connection_revoke(*api_, 77)), "ok");
  EXPECT_EQ(outcome(mcp_connection_revoke(*api_, 77)), code("cloud_mcp.not_found").debug());
  // Both lists are empty after the revokes.
  EXPECT_TRUE(mcp_tokens(*api_)->empty());
  EXPECT_TRUE(mcp_connections(*api_)->empty());

  // With cloud MCP switched off on the server, the summary maps to cloud_mcp.unavailable.
  backend_.set_cloud_mcp_available(false);
  EXPECT_EQ(outcome(mcp_summary(*api_)), code("cloud_mcp.unavailable").debug());
}

TEST_F(McpCalls, BackendRefusalsOfATokenAreTheAreasCodes) {
  // White space only: an empty name goes out, and the backend judges it.
  EXPECT_EQ(outcome(mcp_token_create(*api_, " \u2003 ", nullopt)),
            code("cloud_mcp.invalid_input").debug());
  EXPECT_EQ(sent().back(), R"(POST /integrations/tokens {"name":""})");
  // Ten tokens are accepted; the eleventh is over the backend's limit.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(outcome(mcp_token_create(*api_, "t" + std::to_string(i), nullopt)), "ok");
  }
  auto eleventh = mcp_token_create(*api_, "one more", nullopt);
  ASSERT_FALSE(eleventh.ok());
  EXPECT_EQ(eleventh.error(), code("cloud_mcp.token_limit"));
  // The mapped code carries no parameters, so nothing of the backend's body stays in the error.
  EXPECT_TRUE(eleventh.error().api_code().params().empty());
}

TEST_F(McpCalls, StatusesAndTransportErrorsAsTheCallerGetsThem) {
  struct Row {
    const char* name;
    int status;
    string body;
    const char* prefix;
    std::function<string(const ApiClient&)> call;
    AppError want;
  };
  // Each row makes the next request under its prefix answer with the given status and body. A 404
  // without a listed key passes through as it came. 429 and 401 win over any key in the body,
  // ending as rate limited and unauthorized.
  const Row rows[] = {
      {"tokens 404 without a listed key", 404, R"({"detail":"Not Found"})", "/integrations/tokens",
       [](const ApiClient& c) { return outcome(mcp_tokens(c)); },
       http("404", R"({"detail":"Not Found"})")},
      {"summary 503", 503, key("pat_limit_exceeded"), "/integrations/mcp",
       [](const ApiClient& c) { return outcome(mcp_summary(c)); }, code("cloud_mcp.unavailable")},
      {"summary 500 with the not-found key", 500, key("item_not_found"), "/integrations/mcp",
       [](const ApiClient& c) { return outcome(mcp_summary(c)); }, code("cloud_mcp.not_found")},
      {"summary 502 without a key", 502, "bad gateway", "/integrations/mcp",
       [](const ApiClient& c) { return outcome(mcp_summary(c)); }, http("502", "bad gateway")},
      {"connection revoke 404 without a key", 404, "{}", "/integrations/mcp/connections/",
       [](const ApiClient& c) { return outcome(mcp_connection_revoke(c, 5)); }, http("404", "{}")},
      {"connection revoke 429", 429, key("item_not_found"), "/integrations/mcp/connections/",
       [](const ApiClient& c) { return outcome(mcp_connection_revoke(c, 5)); },
       AppError::rate_limited(30)},
      {"token create 401", 401, key("pat_limit_exceeded"), "/integrations/tokens",
       [](const ApiClient& c) { return outcome(mcp_token_create(c, "n", nullopt)); },
       AppError::unauthorized()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.fail_next(row.status, 1, row.prefix, row.body);
    EXPECT_EQ(row.call(*api_), row.want.debug());
  }

  // Nobody listening: Network, through the mapper unchanged.
  ApiClientOptions refused = options();
  {
    // The fake backend is destroyed at the end of the block, so nobody is listening at its address
    // when the summary is asked for.
    testing::FakeBackend closed;
    refused.base_url = closed.url();
  }
  auto summary = mcp_summary(*client(refused));
  ASSERT_FALSE(summary.ok());
  // Only the kind is checked: the mapper leaves a Network error as it is.
  EXPECT_EQ(summary.error().kind(), AppError::Kind::Network);

  // A refused refresh ends the call with the refresh's error, mapped like any other.
  backend_.expire_access_token(tokens_->get_access_token().value());
  // The refresh fails with a body carrying item_not_found, and the tokens call ends with that
  // error mapped to cloud_mcp.not_found.
  backend_.fail_refresh(500, key("item_not_found"));
  EXPECT_EQ(outcome(mcp_tokens(*api_)), code("cloud_mcp.not_found").debug());
}

// (The test server's own revocations answer 204 without a body.)
TEST_F(McpCalls, RevokeSucceedsOnAny2xxWithoutReadingTheBody) {
  // Neither a 200 with a JSON body nor a 202 with a non-JSON body fails a revoke.
  for (const auto& [status, body] :
       std::vector<std::pair<int, string>>{{200, R"({"revoked":true})"}, {202, "not json"}}) {
    SCOPED_TRACE(body);
    // Two replies, one for each of the round's revokes.
    backend_.fail_next(status, 2, "/integrations/", body);
    EXPECT_EQ(outcome(mcp_token_revoke(*api_, 42)), "ok");
    EXPECT_EQ(outcome(mcp_connection_revoke(*api_, 42)), "ok");
  }
}

// Replies that do not read are Internal under the call's label, never mapped.
TEST_F(McpCalls, RepliesThatDoNotReadAreParseErrors) {
  struct Row {
    const char* name;
    const char* prefix;
    string body;
    std::function<string(const ApiClient&)> call;
    const char* want;
  };
  // Every body comes with status 200, so only reading can fail. The error names the call (tokens,
  // connections, summary or token) and none of the body.
  const Row rows[] = {
      {"tokens wrapped in an object", "/integrations/tokens", R"({"tokens":[]})",
       [](const ApiClient& c) { return outcome(mcp_tokens(c)); },
       "Parse cloud mcp tokens: error decoding response body"},
      {"connections wrapped in an object", "/integrations/mcp/connections", R"({"connections":[]})",
       [](const ApiClient& c) { return outcome(mcp_connections(c)); },
       "Parse cloud mcp connections: error decoding response body"},
      {"a 2xx with a business key is no mapping", "/integrations/mcp/connections",
       key("item_not_found"), [](const ApiClient& c) { return outcome(mcp_connections(c)); },
       "Parse cloud mcp connections: error decoding response body"},
      {"summary with workspaces null", "/integrations/mcp",
       R"({"server_url":"u","workspaces":null})",
       [](const ApiClient& c) { return outcome(mcp_summary(c)); },
       "Parse cloud mcp summary: error decoding response body"},
      {"summary with trailing text", "/integrations/mcp", R"({"server_url":"u"} {})",
       [](const ApiClient& c) { return outcome(mcp_summary(c)); },
       "Parse cloud mcp summary: error decoding response body"},
      {"created token without expires_at", "/integrations/tokens",
       R"({"id":1,"name":"n","prefix":"p","token":"mkc_x"})",
       [](const ApiClient& c) { return outcome(mcp_token_create(c, "n", nullopt)); },
       "Parse cloud mcp token: error decoding response body"},
      {"not JSON", "/integrations/tokens", "<html>",
       [](const ApiClient& c) { return outcome(mcp_tokens(c)); },
       "Parse cloud mcp tokens: error decoding response body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A successful status with the row's body in place of the server's own reply.
    backend_.fail_next(200, 1, row.prefix, row.body);
    EXPECT_EQ(row.call(*api_), AppError::internal(row.want).debug());
  }
  // An empty array is an empty list.
  backend_.fail_next(200, 1, "/integrations/tokens", " [] ");
  auto empty = mcp_tokens(*api_);
  ASSERT_TRUE(empty.ok()) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
}

// A body that stops half-way is a failed read of the reply, not a network failure.
TEST_F(McpCalls, BodyThatStallsIsAReadFailureNotNetwork) {
  // The limit only ends the stall; it is long enough that the head is in on a loaded machine.
  ApiClientOptions slow = options();
  slow.total_timeout = std::chrono::milliseconds(5000);
  auto slow_client = client(slow);
  // The long name pads the body, so the stall can cut it after the head is in.
  backend_.add_mcp_connection(user_, R"({"client_name":"A long enough name to be cut"})");
  // Holds the next reply part-way through its body. Only the 5-second total timeout ends the call,
  // and the stall is released after the call has returned.
  backend_.stall_next(1);
  auto connections = mcp_connections(*slow_client);
  backend_.release_stalls();
  ASSERT_FALSE(connections.ok());
  // Reading the body failed, which the error text calls reading, unlike decoding for replies that
  // arrived whole but did not parse.
  EXPECT_EQ(connections.error(),
            AppError::internal("Parse cloud mcp connections: error reading response body"));
}

TEST_F(McpCalls, ExpiredTokenIsRefreshedOnceAndTheCreationLoggedOnce) {
  const string old_token = tokens_->get_access_token().value();
  // The server now refuses this token, so the first POST is answered 498 and the client refreshes
  // and sends the same POST again.
  backend_.expire_access_token(old_token);
  auto created = mcp_token_create(*api_, "  laptop  ", 7);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 2u);
  // The retry sends the very same line, body included, with the trimmed name and the 7 days.
  EXPECT_EQ(posts[0], posts[1]);
  EXPECT_EQ(posts[1], R"(POST /integrations/tokens {"expires_in_days":7,"name":"laptop"})");
  // One Info line for the creation, with the trimmed name, although two requests went out.
  EXPECT_EQ(log_.messages_from(kLog, logging::Level::Info),
            std::vector<string>{"mcp_token_create: name=laptop"});
  // The second answer's token: the only one the backend holds.
  auto tokens = mcp_tokens(*api_);
  // One token: the first POST was refused and created none.
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].id, created->id);

  // A second 498 after the refresh is Unauthorized, with no third request.
  backend_.reset_observations();
  // Both the request and its retry after refresh get 498, and the client then gives up as
  // Unauthorized.
  backend_.fail_next(498, 2, "/integrations/tokens");
  EXPECT_EQ(outcome(mcp_token_revoke(*api_, 1)), AppError::unauthorized().debug());
  // Two requests, not three: there is one refresh per call.
  EXPECT_EQ(sent().size(), 2u);
}

// The plain token reaches the caller and no log line at any level, nor any error text.
TEST_F(McpCalls, PlainTokenNeverReachesALogLineOrAnError) {
  // Expiring first sends the creation through refresh and retry, so the log lines of those steps
  // are searched for the token too.
  backend_.expire_access_token(tokens_->get_access_token().value());
  // The line break in the name tests that it is logged as one record, which is checked at the end.
  auto created = mcp_token_create(*api_, "CI\nforged line", 365);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  const string plain = created->token;

  // A reply carrying a token that does not read: the error names none of it.
  const string bad =
      R"({"id":"1","name":"n","prefix":"mkc_9f","token":"mkc_secret0123","expires_at":"e"})";
  // A 201 whose id is a quoted string cannot be read, and the token it carries must not leak into
  // the error.
  backend_.fail_next(201, 1, "/integrations/tokens", bad);
  auto failed = mcp_token_create(*api_, "n", nullopt);
  ASSERT_FALSE(failed.ok());
  // No "mkc_" at all, so neither the token nor its prefix shows in the message.
  EXPECT_EQ(failed.error().message().find("mkc_"), string::npos) << failed.error().message();

  // Debug logging must really be on, or finding no token in the logs would prove nothing.
  ASSERT_TRUE(logging::enabled(logging::Level::Debug, "mirekoda_recorder::api"));
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  // Every record at every target and level is searched, both for the created token and for the one
  // in the unreadable reply.
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find(plain), string::npos) << r.target << ": " << r.message;
    EXPECT_EQ(r.message.find("mkc_secret0123"), string::npos) << r.target << ": " << r.message;
  }
  // The name is one record even with a line break in it.
  EXPECT_EQ(log_.count_exact("mcp_token_create: name=CI\\u{a}forged line"), 1u);
}

}  // namespace
}  // namespace mk::api::integrations

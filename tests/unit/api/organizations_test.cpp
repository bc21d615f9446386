// The workspace record as the backend sends it and the page receives it, and the list and lookup
// of workspaces against the backend test server.
#include "api/organizations.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/conferences.hpp"
#include "backend_fixture.hpp"
#include "core/json.hpp"

namespace mk::api {
namespace {

// The list's body is logged at debug level; the filter is read once, before the first log line.
[[maybe_unused]] const bool kDebugLog =
    ::setenv("MIREKODA_LOG", "mirekoda_recorder=info,mirekoda_recorder::api::organizations=debug",
             1) == 0;

using models::Organization;

// This is the compact text a record holding only name and guid writes back: all 13 keys in
// declared order, numbers 0, flags false, strings empty, owner and both counts null, and all six
// policy rights false. Rows that expect a change derive their text from this through
// with_defaults.
constexpr const char* kDefaults =
    R"({"name":"N","guid":"g","balance_seconds":0,"balance_velto":0,"is_velto_active":false,)"
    R"("created_at":"","type":"","owner":null,"policy":{"manage_folders":false,)"
    R"("change_organization_info":false,"view_members":false,"invite_members":false,)"
    R"("delete":false,"leave":false},"conference_access":"","spend_minutes_mode":"",)"
    R"("transcripts_count":null,"root_transcripts_count":null})";

// One workspace text: how it reads back (the compact text written for the page), or "" when the
// whole reply must fail.
struct RecordRow {
  const char* name;
  std::string body;
  // An empty `written` marks a row whose read must fail; no valid record writes back empty text,
  // so "" can carry that meaning.
  std::string written;
};

// `kDefaults` with each `from` replaced by its `to`.
std::string with_defaults(
    std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  std::string out = kDefaults;
  // Only the first occurrence of each `from` is replaced, and every `from` must occur, or find
  // gives npos and replace throws std::out_of_range. Example: {"\"view_members\":false",
  // "\"view_members\":true"} flips one right and leaves the other five false.
  for (const auto& [from, to] : edits) out.replace(out.find(from), from.size(), to);
  return out;
}

// Missing keys take defaults, but a null is refused except for the owner and the two counts. Name
// and guid are required, numbers must be integers of the declared sign, and a repeated key or text
// after the value fails the read. Undeclared keys are dropped.
TEST(OrganizationRecord, ReadsUnderTheWorkspaceRules) {
  // The owner-id rows bound its range: 9223372036854775807 and 18446744073709551615 read back
  // exactly, while -1, 1.5 and the text "7" fail, so the id is an unsigned 64-bit integer and is
  // not coerced from text or fractions.
  const RecordRow rows[] = {
      {"only name and guid: every default, all 13 keys written", R"({"name":"N","guid":"g"})",
       kDefaults},
      {"white space around the value", " \t\r\n{\"guid\":\"g\",\"name\":\"N\"}\n ", kDefaults},
      {"no name", R"({"guid":"g"})", ""},
      {"no guid", R"({"name":"N"})", ""},
      {"null name", R"({"name":null,"guid":"g"})", ""},
      {"null type", R"({"name":"N","guid":"g","type":null})", ""},
      {"null created_at", R"({"name":"N","guid":"g","created_at":null})", ""},
      {"null balance_seconds", R"({"name":"N","guid":"g","balance_seconds":null})", ""},
      {"null is_velto_active", R"({"name":"N","guid":"g","is_velto_active":null})", ""},
      {"null spend_minutes_mode", R"({"name":"N","guid":"g","spend_minutes_mode":null})", ""},
      {"null policy", R"({"name":"N","guid":"g","policy":null})", ""},
      {"null owner reads as none", R"({"name":"N","guid":"g","owner":null})", kDefaults},
      {"null counts read as none",
       R"({"name":"N","guid":"g","transcripts_count":null,"root_transcripts_count":null})",
       kDefaults},
      {"empty policy: six false flags", R"({"name":"N","guid":"g","policy":{}})", kDefaults},
      {"one right granted, all six written",
       R"({"name":"N","guid":"g","policy":{"view_members":true}})",
       with_defaults({{R"("view_members":false)", R"("view_members":true)"}})},
      {"a null right", R"({"name":"N","guid":"g","policy":{"leave":null}})", ""},
      {"empty owner", R"({"name":"N","guid":"g","owner":{}})",
       with_defaults({{R"("owner":null)", R"("owner":{"id":0,"full_name":"","email":null})"}})},
      {"owner in full",
       R"({"name":"N","guid":"g","owner":{"email":"a@x","id":9223372036854775807,)"
       R"("full_name":"A"}})",
       with_defaults({{R"("owner":null)",
                       R"("owner":{"id":9223372036854775807,"full_name":"A","email":"a@x"})"}})},
      // The owner's id is unsigned: one past the signed range reads, a negative one does not.
      {"owner id past 64 signed bits",
       R"({"name":"N","guid":"g","owner":{"id":18446744073709551615}})",
       with_defaults({{R"("owner":null)",
                       R"("owner":{"id":18446744073709551615,"full_name":"","email":null})"}})},
      {"owner id -1", R"({"name":"N","guid":"g","owner":{"id":-1}})", ""},
      {"fractional owner id", R"({"name":"N","guid":"g","owner":{"id":1.5}})", ""},
      {"owner id as text", R"({"name":"N","guid":"g","owner":{"id":"7"}})", ""},
      {"null owner name", R"({"name":"N","guid":"g","owner":{"full_name":null}})", ""},
      {"negative balance and count kept",
       R"({"name":"N","guid":"g","balance_seconds":-300,"transcripts_count":-1})",
       with_defaults({{R"("balance_seconds":0)", R"("balance_seconds":-300)"},
                      {R"("transcripts_count":null)", R"("transcripts_count":-1)"}})},
      {"fractional balance_velto", R"({"name":"N","guid":"g","balance_velto":12.5})", ""},
      {"balance as text", R"({"name":"N","guid":"g","balance_seconds":"5"})", ""},
      {"guid twice", R"({"name":"N","guid":"g","guid":"h"})", ""},
      {"keys the record does not declare are dropped",
       R"({"name":"N","guid":"g","extra":[1,{"a":null}],"owner":{"id":3,"avatar":"x"},)"
       R"("policy":{"leave":true,"billing":true}})",
       with_defaults({{R"("owner":null)", R"("owner":{"id":3,"full_name":"","email":null})"},
                      {R"("leave":false)", R"("leave":true)"}})},
      {"something after the value", R"({"name":"N","guid":"g"} x)", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole text is parsed, so white space around the value passes but any trailing token
    // fails.
    auto read = json::read_value<Organization>(row.body);
    if (row.written.empty()) {
      EXPECT_FALSE(read.ok());
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().text();
    // Output follows the declared key order, not the input's: the row with guid before name still
    // writes back kDefaults.
    EXPECT_EQ(json::to_json_text(read.value()), row.written);
  }
}

// A list reads only if every element reads, so one bad element fails the whole list instead of
// being skipped. An empty list is valid and writes back as "[]".
TEST(OrganizationRecord, ListsReadWholeOrNotAtAll) {
  auto empty = json::read_value<std::vector<Organization>>(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::to_json_text(empty.value()), "[]");

  auto two = json::read_value<std::vector<Organization>>(
      R"([{"name":"B","guid":"b"},{"name":"A","guid":"a"},{"name":"B","guid":"b"}])");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two.value().size(), 3u);  // the backend's order, repeats kept
  EXPECT_EQ(two.value()[0].guid, "b");
  EXPECT_EQ(two.value()[1].guid, "a");

  // The failing inputs are a second element without guid, one object where a list is expected, an
  // element with a null policy, the literal null, and empty text.
  for (const char* bad : {R"([{"name":"A","guid":"a"},{"name":"B"}])", R"({"name":"A","guid":"a"})",
                          R"([{"name":"A","guid":"a","policy":null}])", "null", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read_value<std::vector<Organization>>(bad).ok());
  }
}

// log_prefix keeps at most 500 bytes and cuts back to the start of any character that would cross
// the limit. After 499 'a' bytes the two-byte character would take bytes 500 and 501, so the cut
// falls at 499. One byte earlier it ends exactly at 500 and is kept. A four-byte character after
// 498 bytes would end at 502 and is dropped whole.
TEST(OrganizationLog, BodyIsCutToWholeCharactersWithinLimit) {
  const std::string two_byte = "\xD0\xB6";  // one Cyrillic letter
  struct Row {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  const Row rows[] = {
      {"short", "abc", 3},
      {"exactly the limit", std::string(500, 'a'), 500},
      {"long", std::string(2000, 'a'), 500},
      {"a character across the limit", std::string(499, 'a') + two_byte + "zz", 499},
      {"a character ending at the limit", std::string(498, 'a') + two_byte + "zz", 500},
      {"four-byte character across", std::string(498, 'a') + "\xF0\x9F\x98\x80", 498},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every expected value is a plain prefix of the input, so nothing is appended to mark a cut.
    EXPECT_EQ(log_prefix(row.text), row.text.substr(0, row.kept));
  }
}

class OrganizationsTest : public BackendFixture {
 protected:
  // Signs in before building the client, as the orders fixture does; personal() follows from the
  // returned id.
  void SetUp() override {
    user_ = sign_in();
    c_ = client();
  }
  std::string personal() const { return "personal-" + std::to_string(user_); }
  // Picks the debug messages of the organizations target, the only target the filter at the top of
  // this file sets to debug, so one GET yields one line here.
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) {
      if (r.level == logging::Level::Debug && r.target == "mirekoda_recorder::api::organizations") {
        out.push_back(r.message);
      }
    }
    return out;
  }

  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> c_;
};

// The list keeps every field the backend sends. A negative balance stays negative, the personal
// workspace's owner is the signed-in user, and its policy allows folder management but not
// leaving. The team shows its name, spend mode, owner and rights as the test server set them.
TEST_F(OrganizationsTest, ListGivesEveryFieldInTheBackendsOrder) {
  const auto boss = backend_.add_user("boss@x", "Boss");
  const std::string team = backend_.add_organization(boss, "team", {user_}, "Sales");
  // This workspace has the same owner but not user_ as a member, so the list has two entries, not
  // three.
  backend_.add_organization(boss, "team", {}, "Not ours");
  backend_.set_balance_seconds(personal(), -120);
  backend_.set_spend_minutes_mode(team, "distributed_by_admin");

  auto orgs = get_organizations(*c_);
  ASSERT_TRUE(orgs.ok()) << orgs.error().debug();
  ASSERT_EQ(orgs->size(), 2u);
  const Organization& mine = (*orgs)[0];
  EXPECT_EQ(mine.guid, personal());
  EXPECT_EQ(mine.type, "personal");
  EXPECT_EQ(mine.balance_seconds, -120);
  EXPECT_EQ(mine.owner->id, static_cast<std::uint64_t>(user_));
  EXPECT_EQ(mine.owner->email, "anna@example.com");
  EXPECT_TRUE(mine.policy.manage_folders);
  EXPECT_FALSE(mine.policy.leave);
  const Organization& theirs = (*orgs)[1];
  EXPECT_EQ(theirs.guid, team);
  EXPECT_EQ(theirs.name, "Sales");
  EXPECT_EQ(theirs.spend_minutes_mode, "distributed_by_admin");
  // 3600 comes from the test server for a workspace whose balance was not set; only the personal
  // balance was changed above.
  EXPECT_EQ(theirs.balance_seconds, 3600);
  EXPECT_EQ(theirs.owner->full_name, "Boss");
  EXPECT_TRUE(theirs.policy.leave);
  EXPECT_FALSE(theirs.policy.delete_);
  EXPECT_EQ(theirs.transcripts_count, 0);

  // The body is logged whole when short.
  const auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("GET /organizations/my response: [{\"name\":\"Personal\","))
      << lines[0];
}

// Every reply is logged, whether it reads or not, with the body cut by log_prefix. One workspace
// without a guid fails the whole list with a missing-field message.
TEST_F(OrganizationsTest, ListBodyIsLoggedCutAndABadWorkspaceFailsTheList) {
  const std::string two_byte = "\xD0\xB6";
  struct Row {
    const char* name;
    std::string body;
    std::size_t logged;  // bytes of the body in the log line
    bool reads;
  };
  // A valid list padded out with a long name; the name's first byte is the body's 22nd.
  auto padded = [](std::string name) { return R"([{"guid":"g","name":")" + name + R"("}])"; };
  // A 2000-byte body logs 500 bytes. The character on bytes 500 and 501 would cross the limit, so
  // only 499 are logged. The 38-byte bad list is logged whole.
  const Row rows[] = {
      {"2000 bytes", padded(std::string(1976, 'a')), 500, true},
      {"a two-byte character on bytes 500 and 501",
       padded(std::string(478, 'a') + two_byte + std::string(100, 'b')), 499, true},
      {"a workspace without guid", R"([{"name":"A","guid":"a"},{"name":"B"}])", 38, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the log so debug_lines sees only this row's request.
    log_.clear();
    backend_.fail_next(200, 1, "/organizations/my", row.body);
    auto orgs = get_organizations(*c_);
    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line is written even when parsing fails, as the last row shows.
    EXPECT_EQ(lines[0], "GET /organizations/my response: " + row.body.substr(0, row.logged));
    ASSERT_EQ(orgs.ok(), row.reads) << (orgs.ok() ? "" : orgs.error().debug());
    if (!row.reads) {
      EXPECT_TRUE(
          orgs.error().message().starts_with("Parse /organizations/my error: missing field"))
          << orgs.error().message();
    }
  }
  // This checks the arithmetic above: 21 + 1976 + 3 = 2000 bytes.
  EXPECT_EQ(padded(std::string(1976, 'a')).size(), 2000u);
}

// The list and the lookup pass send errors through unchanged. A 403 keeps its status and body
// instead of becoming a workspace code.
TEST_F(OrganizationsTest, ErrorsOfTheSendPassUnchanged) {
  // 498: one refresh, the same GET again.
  backend_.fail_next(498, 1, "/organizations/my");
  ASSERT_TRUE(get_organizations(*c_).ok());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count("/organizations/my"), 2u);

  backend_.reset_observations();
  backend_.fail_next(498, 2, "/organizations/my");
  auto twice = get_organizations(*c_);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code(), "auth.unauthorized");
  // There is still only one refresh: the repeat that also got 498 is not refreshed again.
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);

  // A business key of the workspace area is not mapped here.
  const std::string body = R"({"detail":[{"key":"not_enough_access_rights"}]})";
  // not_enough_access_rights, which map_org_error turns into its own code in the table below,
  // stays a plain api.http_error here for both the list and one lookup.
  for (const char* path : {"/organizations/my", "/organizations/x"}) {
    SCOPED_TRACE(path);
    backend_.fail_next(403, 1, path, body);
    // The lookup of "x" goes to the second path, so the forced 403 meets it.
    const AppError failed = std::string_view(path) == "/organizations/my"
                                ? get_organizations(*c_).error()
                                : get_organization(*c_, "x").error();
    ASSERT_EQ(failed.code(), "api.http_error");
    EXPECT_EQ(failed.api_code().params().at("status"), "403");
    EXPECT_EQ(failed.api_code().params().at("body"), body);
  }
}

// Lookups succeed for the personal workspace and for a team that lists the user as a member, and
// each returned record carries the guid asked for.
TEST_F(OrganizationsTest, LookupOfOneWorkspace) {
  const auto boss = backend_.add_user("boss@x", "Boss");
  const std::string team = backend_.add_organization(boss, "team", {user_}, "Sales");
  const std::string closed = backend_.add_organization(boss, "team", {}, "Closed");

  for (const std::string& guid : {personal(), team}) {
    SCOPED_TRACE(guid);
    auto org = get_organization(*c_, guid);
    ASSERT_TRUE(org.ok()) << org.error().debug();
    EXPECT_EQ(org->guid, guid);
  }

  // Unknown to the backend, or not the user's: its status and body, no workspace code.
  for (const std::string& guid : {closed, std::string("personal-999"), std::string("nope")}) {
    SCOPED_TRACE(guid);
    auto org = get_organization(*c_, guid);
    ASSERT_FALSE(org.ok());
    EXPECT_EQ(org.error().api_code().code(), "api.http_error");
    EXPECT_EQ(org.error().api_code().params().at("status"), "404");
    EXPECT_EQ(first_business_key(org.error().api_code().params().at("body")),
              "organization_not_found");
  }

  // Replies that are not one workspace.
  for (const char* body : {R"([{"name":"A","guid":"a"}])", R"({"guid":"a"})", "<html>"}) {
    SCOPED_TRACE(body);
    // The "/organizations/" prefix catches the lookup of "a". A list, a record without name and an
    // HTML page all fail with the same message, which names the operation, not the fault.
    backend_.fail_next(200, 1, "/organizations/", body);
    auto org = get_organization(*c_, "a");
    ASSERT_FALSE(org.ok());
    EXPECT_EQ(org.error().message(), "Parse organization: error decoding response body");
  }
}

// A guid is percent-encoded into one path segment, so "../" and the query and fragment marks
// cannot reach another route. A guid of letters, digits and hyphens goes out unchanged. Both calls
// are sent and fail at the backend.
TEST_F(OrganizationsTest, LookupGuidIsOnePathSegment) {
  backend_.reset_observations();
  const char* guid = "a/../my?x=1#f";
  EXPECT_FALSE(get_organization(*c_, guid).ok());
  EXPECT_FALSE(get_organization(*c_, "0b6f0c1e-8a4e-4d8b-9a52-3c1f6f0e2a11").ok());
  std::vector<std::string> seen;
  for (const auto& r : backend_.requests()) seen.push_back(r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/organizations/a%2F..%2Fmy%3Fx%3D1%23f",
                      "/organizations/0b6f0c1e-8a4e-4d8b-9a52-3c1f6f0e2a11",
                  }));

  backend_.reset_observations();
  // A control character is refused before sending: api.invalid_identifier and no request at all.
  auto control = get_organization(*c_, "a\nb");
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().api_code().code(), "api.invalid_identifier");
  EXPECT_TRUE(backend_.requests().empty());
}

// --- Team workspaces: creation, renaming, invitations, members, usage
// ------------------------------

// `status` "api.http_error" with `body`, as the client's status check gives it.
AppError http_error(int status, std::string body) {
  // The status goes in as decimal text and the body verbatim, the two params map_org_error reads.
  return AppError::api(ApiErrorCode("api.http_error")
                           .with_param("status", std::to_string(status))
                           .with_param("body", std::move(body)));
}

// Example: detail(R"({"key":"x"})") gives {"detail":[{"key":"x"}]}, the reply shape whose items
// map_org_error scans.
std::string detail(std::string_view items) { return R"({"detail":[)" + std::string(items) + "]}"; }

// map_org_error acts only on api.http_error errors whose body param holds a detail list. The first
// item with a key decides, whatever the status, and the key must match exactly. A mapped key
// yields a bare code; anything else is returned as it came.
TEST(OrganizationErrors, BusinessKeysMapWhateverTheStatus) {
  struct Row {
    const char* name;
    AppError error;
    std::string code;  // "" : the error comes back unchanged
  };
  // Five keys map in these rows: the two limits, invalid input and item_not_found to org. codes,
  // and not_enough_access_rights to itself. seat_required belongs to no table and passes through.
  const Row rows[] = {
      {"creation limit under 400",
       http_error(400, detail(R"({"key":"organization_creation_limit_exceeded"})")),
       "org.create_limit"},
      {"the same under 404",
       http_error(404, detail(R"({"key":"organization_creation_limit_exceeded"})")),
       "org.create_limit"},
      {"the same under 500",
       http_error(500, detail(R"({"key":"organization_creation_limit_exceeded"})")),
       "org.create_limit"},
      {"invitation limit",
       http_error(400, detail(R"({"key":"organization_invitation_limit_exceeded"})")),
       "org.invite_limit"},
      {"invalid input", http_error(422, detail(R"({"key":"invalid_input_data"})")),
       "org.invalid_input"},
      {"no rights: the key itself, no prefix",
       http_error(403, detail(R"({"key":"not_enough_access_rights","props":{"x":1}})")),
       "not_enough_access_rights"},
      {"first item without a key is passed over",
       http_error(404,
                  detail(R"({"msg":"x"},{"key":"item_not_found"},{"key":"invalid_input_data"})")),
       "org.not_found"},
      {"a key of no table", http_error(402, detail(R"({"key":"seat_required"})")), ""},
      {"a key in another case", http_error(404, detail(R"({"key":"Item_Not_Found"})")), ""},
      {"a key with a trailing blank", http_error(404, detail(R"({"key":"item_not_found "})")), ""},
      {"a body that is not JSON", http_error(500, "<html>item_not_found</html>"), ""},
      {"a body without detail", http_error(404, R"({"key":"item_not_found"})"), ""},
      {"another Api code", AppError::api(ApiErrorCode("conferences.access_expired")), ""},
      {"http_error without a body",
       AppError::api(ApiErrorCode("api.http_error").with_param("status", "404")), ""},
      {"not an Api error", AppError::unauthorized(), ""},
      {"a network error", AppError::network(NetworkErrorKind::Timeout), ""},
      {"rate limited", AppError::rate_limited(7), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Called directly on built errors; no request is involved.
    const AppError mapped = organizations::map_org_error(row.error);
    if (row.code.empty()) {
      // Unmapped rows must come back equal to their input, params included.
      EXPECT_EQ(mapped, row.error);
      continue;
    }
    ASSERT_EQ(mapped.kind(), AppError::Kind::Api);
    EXPECT_EQ(mapped.api_code().code(), row.code);
    // Because status and body are dropped, the same key under 400, 404 or 500 gives identical
    // errors.
    EXPECT_TRUE(mapped.api_code().params().empty()) << "status and body are dropped";
  }
}

// Adds last_request to the organizations fixture; the sign-in and debug_lines carry over.
class TeamWorkspacesTest : public OrganizationsTest {
 protected:
  // The one request the call sent: method, target and body.
  std::string last_request() const {
    const auto seen = backend_.requests();
    // "none" when nothing was sent, so a call refused unsent fails its row with a readable
    // mismatch rather than an index error.
    if (seen.empty()) return "none";
    const auto& r = seen.back();
    // Format is method, target, then body after a space, with the body left out when empty, e.g.
    // "GET /organizations/invitations".
    return r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body);
  }
};

// Each call must send one request of the expected method, target and body. Names go in a JSON body
// with quotes backslash-escaped and non-ASCII letters as written. The rename query writes blanks
// as plus signs, unlike the %20 in other queries, and emails have + and @ encoded.
TEST_F(TeamWorkspacesTest, RequestShapes) {
  const std::string team = backend_.add_organization(user_, "team", {}, "Sales");
  // The invitation gives the revoke row something to withdraw.
  backend_.invite(team, "bob+work@example.com");
  struct Row {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
    std::string sent;
  };
  const ApiClient& c = *c_;
  // Rows the backend refuses negate their result, so every row's call returns true on its expected
  // outcome; what is checked is the request sent.
  const Row rows[] = {
      {"create: the name as the only key",
       [&] { return organization_create(c, "Отдел \"продаж\"").ok(); },
       R"(POST /organizations {"name":"Отдел \"продаж\""})"},
      {"rename: blanks as plus signs",
       [&] { return organization_rename(c, team, "New name & co").ok(); },
       "PATCH /organizations/" + team + "/name?new_name=New+name+%26+co"},
      {"invite: plus and at sign encoded",
       [&] { return organization_invite(c, team, "carl+1@example.com").ok(); },
       "POST /organizations/" + team + "/invitations?email=carl%2B1%40example.com"},
      {"received invitations", [&] { return organization_invitations(c).ok(); },
       "GET /organizations/invitations"},
      {"sent invitations", [&] { return organization_outgoing_invitations(c, team).ok(); },
       "GET /organizations/" + team + "/invitations"},
      {"revoke",
       [&] { return organization_invitation_revoke(c, team, "bob+work@example.com").ok(); },
       "DELETE /organizations/" + team + "/invitations?email=bob%2Bwork%40example.com"},
      {"usage", [&] { return organization_usage_last_month(c, team).ok(); },
       "GET /organizations/" + team + "/metrics/usage/last-month"},
      {"members", [&] { return get_organization_members(c, team).ok(); },
       "GET /organizations/" + team + "/members"},
      // Refused by the backend, but sent as asked.
      {"accept", [&] { return !organization_invitation_accept(c, team).ok(); },
       "POST /organizations/" + team + "/invitations/accept"},
      {"decline", [&] { return !organization_invitation_decline(c, team).ok(); },
       "POST /organizations/" + team + "/invitations/decline"},
      {"remove: user id 0 in decimal", [&] { return !organization_member_remove(c, team, 0).ok(); },
       "DELETE /organizations/" + team + "/members/0"},
      {"remove: the largest user id",
       [&] { return !organization_member_remove(c, team, 18446744073709551615u).ok(); },
       "DELETE /organizations/" + team + "/members/18446744073709551615"},
      // Guids are one path segment each (an empty one is refused, see below).
      {"a guid with path characters",
       [&] { return !organization_invite(c, "a/../b?x#y", "b@x").ok(); },
       "POST /organizations/a%2F..%2Fb%3Fx%23y/invitations?email=b%40x"},
      {"an empty name is sent", [&] { return !organization_create(c, "").ok(); },
       R"(POST /organizations {"name":""})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset per row, so a count of one proves the call sent one request with no retry or extra
    // lookup.
    backend_.reset_observations();
    EXPECT_TRUE(row.call());
    EXPECT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(last_request(), row.sent);
  }
  backend_.reset_observations();
  ASSERT_TRUE(organization_create(c, "X").ok());
  const auto create = backend_.requests().at(0);
  // create's JSON body is labelled with its content type.
  EXPECT_EQ(create.headers.find("Content-Type")->second, "application/json");
  // A bodiless PATCH says so, or a server would wait for its body; it is no form either.
  backend_.reset_observations();
  ASSERT_TRUE(organization_rename(c, team, "Y").ok());
  const auto rename = backend_.requests().at(0);
  EXPECT_EQ(rename.headers.find("Content-Length")->second, "0");
  EXPECT_EQ(rename.headers.count("Content-Type"), 0u);

  // The request lines name the path only: no address reaches the info log.
  for (const auto& r : log_.records()) {
    // Debug records are skipped: at debug the organizations target writes response bodies.
    if (r.level == logging::Level::Debug) continue;
    EXPECT_EQ(r.message.find("example.com"), std::string::npos) << r.message;
    // "%40" catches an address that appears only in its encoded form inside a query string.
    EXPECT_EQ(r.message.find("%40"), std::string::npos) << r.message;
  }
}

// Guids that are empty, "..", or hold a control character, including DEL and an embedded NUL, are
// refused before sending, across every kind of call.
TEST_F(TeamWorkspacesTest, GuidsThatWouldNameAnotherPathAreRefusedUnsent) {
  backend_.reset_observations();
  // The NUL guid is built with an explicit length of 3, since a plain literal would end at the NUL
  // and leave just "a".
  const std::vector<AppError> errors = {
      organization_usage_last_month(*c_, "").error(),
      get_organization(*c_, "..").error(),
      organization_rename(*c_, "a\nb", "x").error(),
      organization_invite(*c_, "a\x7f", "b@x").error(),
      organization_invitation_accept(*c_, std::string("a\0b", 3)).error(),
      organization_member_remove(*c_, "\t", 1).error(),
      get_organization_members(*c_, "a\rb").error(),
  };
  for (const auto& e : errors) EXPECT_EQ(e.code(), "api.invalid_identifier");
  // Nothing reached the backend for any of the seven calls.
  EXPECT_TRUE(backend_.requests().empty());
}

// When a reply does not read as the call's record, the error is Internal and its message is "Parse
// " plus the call's label plus ": error decoding response body". An empty list or an empty object
// still reads.
TEST_F(TeamWorkspacesTest, RepliesThatDoNotReadNameTheirLabel) {
  const std::string team = backend_.add_organization(user_, "team", {}, "Sales");
  struct Row {
    const char* name;
    std::string path;  // the prefix answered with `body`
    std::function<Result<std::string>()> call;
    std::string body;
    std::string message;
  };
  // Turns any success into the text "read" so calls with different result types fit one row type;
  // an error passes through unchanged.
  auto text = [](const auto& r) -> Result<std::string> {
    if (!r.ok()) return r.error();
    return std::string("read");
  };
  const ApiClient& c = *c_;
  const std::string org = "/organizations/" + team;
  // The failures are a list where one record is expected, a rename reply without guid, invitations
  // as an object or with a null owner, an outgoing invitation without email, negative or cut-short
  // usage, and members as an object.
  const Row rows[] = {
      {"create: a list", "/organizations", [&] { return text(organization_create(c, "A")); },
       R"([{"name":"A","guid":"a"}])", "Parse organization create: error decoding response body"},
      {"rename: not a workspace", org + "/name",
       [&] { return text(organization_rename(c, team, "B")); }, R"({"name":"B"})",
       "Parse organization rename: error decoding response body"},
      {"invitations: an object", "/organizations/invitations",
       [&] { return text(organization_invitations(c)); }, "{}",
       "Parse organization invitations: error decoding response body"},
      {"invitations: a null owner", "/organizations/invitations",
       [&] { return text(organization_invitations(c)); },
       R"([{"name":"A","guid":"a","owner":null}])",
       "Parse organization invitations: error decoding response body"},
      {"sent: one without email", org + "/invitations",
       [&] { return text(organization_outgoing_invitations(c, team)); },
       R"([{"email":"a@x"},{"status":"pending"}])",
       "Parse organization outgoing invitations: error decoding response body"},
      {"usage: negative seconds", org + "/metrics",
       [&] { return text(organization_usage_last_month(c, team)); }, R"({"seconds":-1})",
       "Parse organization usage: error decoding response body"},
      {"usage: cut short", org + "/metrics",
       [&] { return text(organization_usage_last_month(c, team)); }, R"({"seconds":1)",
       "Parse organization usage: error decoding response body"},
      {"members: an object", org + "/members",
       [&] { return text(get_organization_members(c, team)); }, R"({"user_id":1})",
       "Parse organization members: error decoding response body"},
      {"invitations: an empty list reads", "/organizations/invitations",
       [&] { return text(organization_invitations(c)); }, " [ ] ", ""},
      {"usage: an empty object reads", org + "/metrics",
       [&] { return text(organization_usage_last_month(c, team)); }, "{}", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The path is a prefix, so org + "/metrics" also answers the longer usage route.
    backend_.fail_next(200, 1, row.path, row.body);
    const auto got = row.call();
    if (row.message.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().debug();
      continue;
    }
    ASSERT_FALSE(got.ok());
    // A reply that fails to read is Internal, not Api, so the workspace mapping does not touch it.
    EXPECT_EQ(got.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(got.error().message(), row.message);
  }

  // Without a reply record any 2xx is success, whatever the body (the test server's own routes
  // answer 204 without one).
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {200, "not json"}, {201, R"({"a":1})"}, {202, "[]"}}) {
    SCOPED_TRACE(body);
    // Count 4 with the prefix org + "/" answers all four calls below, each on a path under the
    // team guid. Statuses 200, 201 and 202 all count as success.
    backend_.fail_next(status, 4, org + "/", body);
    for (const Status& sent :
         {organization_invite(c, team, "x@y"), organization_invitation_accept(c, team),
          organization_invitation_revoke(c, team, "x@y"), organization_member_remove(c, team, 5)}) {
      EXPECT_TRUE(sent.ok()) << sent.error().debug();
    }
  }
}

// item_not_found under 404 maps to org.not_found for member removal and usage, but the member list
// keeps the raw api.http_error with its status and body.
TEST_F(TeamWorkspacesTest, ErrorsAreMappedButParseFailuresAndTheMemberListAreNot) {
  const std::string team = backend_.add_organization(user_, "team", {}, "Sales");
  const std::string body = detail(R"({"key":"item_not_found"})");
  // Count 3 covers the three calls that follow, all under the team's path.
  backend_.fail_next(404, 3, "/organizations/" + team, body);
  EXPECT_EQ(organization_member_remove(*c_, team, 9).error().code(), "org.not_found");
  EXPECT_EQ(organization_usage_last_month(*c_, team).error().code(), "org.not_found");
  const AppError members = get_organization_members(*c_, team).error();
  ASSERT_EQ(members.code(), "api.http_error");
  EXPECT_EQ(members.api_code().params().at("status"), "404");
  EXPECT_EQ(members.api_code().params().at("body"), body);

  // Transport and status errors pass the mapping unchanged.
  backend_.fail_next(429, 1, "/organizations");
  // A 429 arrives as network.rate_limited and a 401 as auth.unauthorized, neither an Api error, so
  // mapping leaves them. A key in no table keeps its status, 400.
  EXPECT_EQ(organization_create(*c_, "A").error().code(), "network.rate_limited");
  backend_.fail_next(401, 1, "/organizations/invitations");
  EXPECT_EQ(organization_invitations(*c_).error().code(), "auth.unauthorized");
  backend_.fail_next(400, 1, "/organizations", detail(R"({"key":"seat_required"})"));
  const AppError unmapped = organization_create(*c_, "A").error();
  EXPECT_EQ(unmapped.code(), "api.http_error");
  EXPECT_EQ(unmapped.api_code().params().at("status"), "400");
}

// A 498 on rename gets one refresh and the same PATCH again, and the second reply is the renamed
// workspace. A second 498 on the invite is returned as auth.unauthorized after two sends, with no
// further refresh.
TEST_F(TeamWorkspacesTest, ExpiredTokenIsRefreshedOnce) {
  const std::string team = backend_.add_organization(user_, "team", {}, "Sales");
  const std::string path = "/organizations/" + team + "/name";
  backend_.fail_next(498, 1, path);
  auto renamed = organization_rename(*c_, team, "Renamed");
  ASSERT_TRUE(renamed.ok()) << renamed.error().debug();
  EXPECT_EQ(renamed->name, "Renamed");
  // Both PATCHes carry the same encoded target, query included.
  EXPECT_EQ(targets("PATCH", path),
            (std::vector<std::string>{path + "?new_name=Renamed", path + "?new_name=Renamed"}));
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);

  backend_.reset_observations();
  backend_.fail_next(498, 2, "/organizations/" + team + "/invitations");
  EXPECT_EQ(organization_invite(*c_, team, "b@x").error().code(), "auth.unauthorized");
  EXPECT_EQ(backend_.count("/organizations/" + team + "/invitations"), 2u);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
}

}  // namespace
}  // namespace mk::api

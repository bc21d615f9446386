// The recording list and detail reads, the recording edits and the public links against the
// backend test server: the requests as they go out (identifiers and search text encoded), the log
// lines of the list, the error texts, the one refresh on 498, and the public links' error table.
#include "api/conferences.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "core/json.hpp"

namespace mk::api {
namespace {

// The list logs at debug level; the filter is read once, before the first log line.
[[maybe_unused]] const bool kDebugLog =
    ::setenv("MIREKODA_LOG", "mirekoda_recorder=info,mirekoda_recorder::api::conferences=debug",
             1) == 0;

// The logger target that lines() filters on. It must match the target the list code logs under, or
// every log assertion below sees an empty vector.
constexpr std::string_view kTarget = "mirekoda_recorder::api::conferences";

// Each test runs as a freshly signed-in user. personal() builds that user's workspace id; for
// example, user 42 gives "personal-42" and a list path of
// "/organizations/personal-42/transcripts".
class ConferencesTest : public BackendFixture {
 protected:
  void SetUp() override {
    // The id returned here is kept because personal() and list_path() are derived from it.
    user_ = sign_in();
    c_ = client();
  }
  std::string personal() const { return "personal-" + std::to_string(user_); }
  std::string list_path() const { return "/organizations/" + personal() + "/transcripts"; }
  // Only messages logged under kTarget at exactly this level are returned, so counts are not
  // disturbed by other modules.
  std::vector<std::string> lines(logging::Level level) const {
    return log_.messages_from(kTarget, level);
  }

  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> c_;
};

// Each row starts from cleared observations and an empty log, so the single request and any
// warning lines seen belong to that row alone. The outgoing target is compared byte for byte,
// which fixes the order of the query parameters: page, page_size, search, folder_guid, root_only.
TEST_F(ConferencesTest, ListQueryCarriesTheFiltersEncoded) {
  struct Row {
    const char* name;
    ConferencesQuery query;
    std::string org;
    std::string query_text;  // after the path
    // Whether exactly one warning line is expected for this row.
    bool warns;
  };
  const std::string org = personal();
  const Row rows[] = {
      {"no filters", {.page = 1, .page_size = 20}, org, "?page=1&page_size=20", false},
      {"page 0", {.page = 0, .page_size = 5}, org, "?page=0&page_size=5", false},
      {"empty search is still sent", {.search = ""}, org, "?page=1&page_size=20&search=", false},
      {"space as %20, unreserved kept",
       {.search = "a b-._~"},
       org,
       "?page=1&page_size=20&search=a%20b-._~",
       false},
      {"reserved and non-ASCII bytes",
       {.search = "я&=+#"},
       org,
       "?page=1&page_size=20&search=%D1%8F%26%3D%2B%23",
       false},
      {"root only", {.root_only = true}, org, "?page=1&page_size=20&root_only=true", false},
      {"folder wins over root only",
       {.folder_guid = "f-1", .root_only = true},
       org,
       "?page=1&page_size=20&folder_guid=f-1",
       true},
      {"folder and search",
       {.search = "q", .folder_guid = "f 1&x"},
       org,
       "?page=1&page_size=20&search=q&folder_guid=f%201%26x",
       false},
      {"workspace id encoded", {}, "a&b#c/d", "?page=1&page_size=20", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.reset_observations();
    log_.clear();
    (void)get_conferences(*c_, row.org, row.query);
    const auto seen = backend_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Only the last row uses another workspace id. It must arrive as one path segment, with "&",
    // "#" and "/" percent-encoded: "a&b#c/d" becomes "a%26b%23c%2Fd".
    const std::string org_segment = row.org == org ? org : "a%26b%23c%2Fd";
    EXPECT_EQ(seen[0].target, "/organizations/" + org_segment + "/transcripts" + row.query_text);
    const auto warnings = lines(logging::Level::Warn);
    // When a folder and root_only are both given, root_only is left out of the query and one
    // warning is logged.
    if (row.warns) {
      EXPECT_EQ(warnings, std::vector<std::string>{
                              "folder_guid и root_only переданы вместе — root_only игнорируется"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// Seven library recordings g0..g6 are added, then one plain conference. The list returns them in
// reverse order of adding, so "plain" comes first, then g6, g5, and so on.
TEST_F(ConferencesTest, ListLogsCountsAndTheFirstFiveItems) {
  for (int i = 0; i < 7; ++i) {
    backend_.add_library_recording(personal(),
                                   fmt::format(R"({{"guid":"g{}","topic":"T\"{}"}})", i, i));
  }
  // Locks g6 with an until date; the last argument becomes the days value. This makes the summary
  // report locked=1 with_until=1.
  backend_.set_access_locked("g6", true, "2026-10-01T00:00:00", 3);
  backend_.add_conference(personal(), R"({"status":1,"conference":{"guid":"plain"}})");

  auto page = get_conferences(*c_, personal(), {.page = 1, .page_size = 20});
  ASSERT_TRUE(page.ok()) << page.error().debug();
  ASSERT_EQ(page->items.size(), 8u);
  EXPECT_EQ(page->total_count, 8);
  EXPECT_EQ(page->items[0].conference.guid, "plain");
  EXPECT_EQ(page->items[1].conference.guid, "g6");

  // The list writes one info summary: request target, total, returned count and access counts.
  EXPECT_EQ(lines(logging::Level::Info),
            std::vector<std::string>{
                "GET " + list_path() +
                "?page=1&page_size=20 -> total=8 returned=8 access: locked=1 with_until=1 "
                "field_in_body=true"});
  const auto debug = lines(logging::Level::Debug);
  // Six debug lines: the response header line, plus item lines only for the first five of the
  // eight items.
  ASSERT_EQ(debug.size(), 6u);
  EXPECT_TRUE(debug[0].starts_with("Transcripts response ("));
  // The plain conference has no topic, so both topics print as None through debug_optional_text.
  EXPECT_EQ(debug[1], "  transcripts[0]: status=1 topic=None conf.topic=None conf.guid=plain");
  // Topics print escaped inside Some("..."), so the quote stored in "T\"6" appears as \".
  EXPECT_EQ(
      debug[2],
      R"(  transcripts[1]: status=2 topic=Some("T\"6") conf.topic=Some("T\"6") conf.guid=g6)");
  EXPECT_EQ(
      debug[5],
      R"(  transcripts[4]: status=2 topic=Some("T\"3") conf.topic=Some("T\"3") conf.guid=g3)");

  // An empty page: zero counts and no item lines.
  log_.clear();
  // Page 9 is past the eight items. It returns no items, but the summary still reports total=8.
  auto none = get_conferences(*c_, personal(), {.page = 9, .page_size = 20});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(lines(logging::Level::Info),
            std::vector<std::string>{
                "GET " + list_path() +
                "?page=9&page_size=20 -> total=8 returned=0 access: locked=0 with_until=0 "
                "field_in_body=false"});
  // Only the response header line remains, since there are no item lines.
  EXPECT_EQ(lines(logging::Level::Debug).size(), 1u);
}

TEST_F(ConferencesTest, ListExcerptsAreCutOnACharacterAndParseFaultsNamed) {
  // 501 bytes whose last two form one character: the excerpt keeps 499.
  const std::string cut = std::string(499, 'x') + "я";
  // The next single reply on the list path is status 200 with this body. The arguments are status,
  // number of replies, path and body.
  backend_.fail_next(200, 1, list_path(), cut);
  auto bad = get_conferences(*c_, personal(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(bad.error().text().starts_with("Parse transcripts error: ")) << bad.error().text();
  EXPECT_NE(bad.error().text().find("line 1 column"), std::string::npos) << bad.error().text();
  const auto debug = lines(logging::Level::Debug);
  ASSERT_EQ(debug.size(), 2u);
  // The header reports the full 501 bytes. The excerpt stops at 499 because cutting at 500 would
  // split the two-byte character.
  EXPECT_EQ(debug[0], "Transcripts response (501 bytes): " + std::string(499, 'x'));
  // After a parse fault, the whole body is logged because it is under 1000 bytes.
  EXPECT_EQ(debug[1], "Response was: " + cut);
  // The error text is logged once at error level, and no info summary is written when parsing
  // fails.
  EXPECT_EQ(lines(logging::Level::Error), std::vector<std::string>{bad.error().text()});
  EXPECT_TRUE(lines(logging::Level::Info).empty());

  // A longer reply is shown with 1000 bytes after a parse fault.
  log_.clear();
  // 27 bytes of JSON plus 2000 spaces give 2027 bytes. "items" is a number where a list is
  // expected, which produces the "invalid type" text.
  backend_.fail_next(200, 1, list_path(),
                     R"({"items":7,"total_count":0})" + std::string(2000, ' '));
  auto wrong = get_conferences(*c_, personal(), {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().text().starts_with("Parse transcripts error: invalid type"))
      << wrong.error().text();
  const auto shown = lines(logging::Level::Debug);
  ASSERT_EQ(shown.size(), 2u);
  // ASCII only, so the excerpt keeps its full 500 bytes, while the parse-fault dump keeps 1000.
  EXPECT_EQ(shown[0].size(), std::string("Transcripts response (2027 bytes): ").size() + 500);
  EXPECT_EQ(shown[1].size(), std::string("Response was: ").size() + 1000);
}

TEST_F(ConferencesTest, DetailReadsTheWholeRecord) {
  // The guid holds "&", a space and "#". In conference_id these encode as %26, %20 and %23, with
  // the space as %20, unlike the form-encoded edits below.
  const std::string guid = backend_.add_library_recording(
      personal(), R"({"guid":"a&b #1","topic":"Weekly","duration":90.5,"speakers_count":null})");
  auto full = get_conference(*c_, guid);
  ASSERT_TRUE(full.ok()) << full.error().debug();
  EXPECT_EQ(targets("GET", "/get-conference"),
            std::vector<std::string>{"/get-conference?conference_id=a%26b%20%231"});
  // Serialising the result reproduces the stored JSON text exactly. So the fractional duration and
  // the null speakers_count survive the round trip.
  EXPECT_EQ(json::to_json_text(*full), *backend_.library_recording(guid));

  // A numeric guid fails decoding, and the detail read reports it as the generic "Parse error"
  // text.
  backend_.fail_next(200, 1, "/get-conference", R"({"guid":7})");
  auto bad = get_conference(*c_, guid);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), AppError::internal("Parse error: error decoding response body"));

  // A locked recording becomes the access_expired code, with until and days carried as text
  // parameters: days 12 gives "12".
  backend_.set_access_locked(guid, true, "2026-11-01T00:00:00", 12);
  auto locked = get_conference(*c_, guid);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), AppError::api(ApiErrorCode("conferences.access_expired")
                                              .with_param("until", "2026-11-01T00:00:00")
                                              .with_param("days", "12")));
}

TEST_F(ConferencesTest, ExpiredTokenIsRefreshedOnceThenUnauthorized) {
  const std::string guid = backend_.add_library_recording(personal(), R"({"topic":"T"})");
  // The current access token is invalidated. The first list request is rejected, one refresh
  // follows, and the retried request succeeds, making two list requests in all.
  backend_.expire_access_token(*tokens_->get_access_token());
  ASSERT_TRUE(get_conferences(*c_, personal(), {}).ok());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count(list_path()), 2u);

  // 498 again after the refresh: no second refresh.
  backend_.reset_observations();
  // Two rejections in a row: the first call and its retry after the refresh. The count of 1 after
  // the reset shows a single refresh per call, after which the error is unauthorized.
  backend_.fail_next(498, 2, "/conference/public-link");
  auto link = enable_public_link(*c_, guid, false);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), AppError::unauthorized());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count("/conference/public-link"), 2u);
}

TEST_F(ConferencesTest, EditsCarryTheirValuesEncoded) {
  const std::string guid = backend_.add_library_recording(personal(), R"({"guid":"x&y #z"})");
  // The topic mixes "&", "=", "+", a space and non-ASCII text to exercise every escaping rule of
  // the form encoding.
  ASSERT_TRUE(edit_topic(*c_, guid, "Q3 & plan = 1+1 Итоги").ok());
  // Form-encoded, as a query builder writes a form: a space as "+", a "+" as "%2B".
  EXPECT_EQ(targets("POST", "/conference/change_topic"),
            std::vector<std::string>{"/conference/change_topic?conference_id=x%26y+%23z&"
                                     "new_topic=Q3+%26+plan+%3D+1%2B1+%D0%98%D1%82%D0%"
                                     "BE%D0%B3%D0%B8"});
  // Reading back through the detail call shows the backend stored the decoded text unchanged.
  EXPECT_EQ(get_conference(*c_, guid)->topic, "Q3 & plan = 1+1 Итоги");
  // An empty topic is accepted and stored as an empty string.
  ASSERT_TRUE(edit_topic(*c_, guid, "").ok());
  EXPECT_EQ(get_conference(*c_, guid)->topic, "");

  auto audio = get_audio_url(*c_, guid);
  ASSERT_TRUE(audio.ok()) << audio.error().debug();
  // The audio URL comes back as the backend gives it, with the raw guid. The request carries the
  // guid as a percent-encoded path segment.
  EXPECT_EQ(*audio, backend_.url() + "/_test/audio/x&y #z.mp3");
  EXPECT_EQ(backend_.requests().back().target, "/conference/x%26y%20%23z/link");
  // A missing download_url, a non-text download_url and a non-JSON page all fail with the same
  // parse error.
  for (const char* body : {R"({"url":"u"})", R"({"download_url":7})", "<html>"}) {
    SCOPED_TRACE(body);
    backend_.fail_next(200, 1, "/conference/", body);
    auto bad = get_audio_url(*c_, guid);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), AppError::internal("Parse error: error decoding response body"));
  }

  ASSERT_TRUE(delete_conference(*c_, guid).ok());
  EXPECT_EQ(targets("DELETE", "/conference/delete"),
            std::vector<std::string>{"/conference/delete?conference_id=x%26y%20%23z"});
  // Any success status passes without the body being read; a second deletion is the plain 404.
  backend_.fail_next(200, 1, "/conference/delete", "not json");
  EXPECT_TRUE(delete_conference(*c_, guid).ok());
  auto again = delete_conference(*c_, guid);
  ASSERT_FALSE(again.ok());
  // A second deletion is not mapped to a code of its own. It stays api.http_error with the status
  // as the text "404".
  EXPECT_EQ(again.error().code(), "api.http_error");
  EXPECT_EQ(again.error().api_code().params().at("status"), "404");

  // A control character never reaches the backend.
  backend_.reset_observations();
  // Identifiers with control characters are refused with api.invalid_identifier, and the empty
  // request list shows nothing was sent.
  EXPECT_EQ(edit_topic(*c_, "a\nb", "t").error().code(), "api.invalid_identifier");
  EXPECT_EQ(delete_conference(*c_, "a\x01").error().code(), "api.invalid_identifier");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ConferencesTest, PublicLinkIsKeptRegeneratedAndRevoked) {
  const std::string guid = backend_.add_library_recording(personal(), R"({"topic":"T"})");
  // With regenerate=false, the existing token is returned again; regenerate=true replaces it.
  auto first = enable_public_link(*c_, guid, false);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  auto same = enable_public_link(*c_, guid, false);
  auto fresh = enable_public_link(*c_, guid, true);
  ASSERT_TRUE(same.ok() && fresh.ok());
  EXPECT_EQ(same->token, first->token);
  EXPECT_NE(fresh->token, first->token);
  EXPECT_EQ(targets("POST", "/conference/public-link"),
            (std::vector<std::string>{
                "/conference/public-link?conference_id=" + guid + "&regenerate=false",
                "/conference/public-link?conference_id=" + guid + "&regenerate=false",
                "/conference/public-link?conference_id=" + guid + "&regenerate=true"}));
  // The detail read reports the newest token.
  EXPECT_EQ(get_conference(*c_, guid)->public_link->token, fresh->token);

  // Revoking sends only conference_id over DELETE, and afterwards the detail read has no public
  // link.
  ASSERT_TRUE(revoke_public_link(*c_, guid).ok());
  EXPECT_EQ(targets("DELETE", "/conference/public-link"),
            std::vector<std::string>{"/conference/public-link?conference_id=" + guid});
  EXPECT_FALSE(get_conference(*c_, guid)->public_link.has_value());

  backend_.fail_next(200, 1, "/conference/public-link", R"({"token":1})");
  auto bad = enable_public_link(*c_, guid, false);
  ASSERT_FALSE(bad.ok());
  // Public link parse faults use their own "Parse public link" prefix, not the detail read's
  // "Parse error".
  EXPECT_EQ(bad.error(), AppError::internal("Parse public link: error decoding response body"));
}

TEST_F(ConferencesTest, PublicLinkRefusalsOfTheBackendAreMapped) {
  // Another user owns the "team" workspace, and the test user is a member of it, so "theirs" is
  // readable but not theirs to manage.
  const auto boss = backend_.add_user("boss@x", "Boss");
  const std::string team = backend_.add_organization(boss, "team", {user_}, "Sales");
  const std::string theirs = backend_.add_library_recording(team, R"({"topic":"Boss's"})");
  const std::string mine = backend_.add_library_recording(personal(), R"({"topic":"Mine"})");
  backend_.set_public_link_allowed(mine, false);
  const std::string locked = backend_.add_library_recording(personal(), R"({"topic":"Old"})");
  // A locked recording with days 0, used to show that the access_expired code passes through the
  // link call unchanged.
  backend_.set_access_locked(locked, true, "2026-01-01T00:00:00", 0);

  EXPECT_EQ(enable_public_link(*c_, theirs, false).error(),
            AppError::api(ApiErrorCode("not_enough_access_rights")));
  EXPECT_EQ(revoke_public_link(*c_, theirs).error(),
            AppError::api(ApiErrorCode("not_enough_access_rights")));
  EXPECT_EQ(enable_public_link(*c_, "nope", true).error(),
            AppError::api(ApiErrorCode("conference.not_found")));
  EXPECT_EQ(enable_public_link(*c_, mine, false).error(),
            AppError::api(ApiErrorCode("public_link.not_allowed")));
  // Only the code is compared, since this error also carries until and days parameters.
  EXPECT_EQ(enable_public_link(*c_, locked, false).error().code(), "conferences.access_expired");
  // A member reads a recording that is not theirs but may not rename it; the edits have no table.
  EXPECT_TRUE(get_conference(*c_, theirs).ok());
  // Renames are not mapped, so the 403 stays a plain api.http_error.
  auto rename = edit_topic(*c_, theirs, "x");
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().code(), "api.http_error");
  EXPECT_EQ(rename.error().api_code().params().at("status"), "403");
}

TEST(PublicLinkErrors, OnlyTheTablesKeysOfAnHttpErrorAreMapped) {
  // Builds the api.http_error shape a failed request produces: the status and the raw body as text
  // parameters.
  auto http = [](std::string status, std::string body) {
    return AppError::api(
        ApiErrorCode("api.http_error").with_param("status", status).with_param("body", body));
  };
  auto code = [](const char* c) { return AppError::api(ApiErrorCode(c)); };
  struct Row {
    const char* name;
    AppError in;
    AppError out;
  };
  const std::string not_allowed = R"({"detail":[{"key":"public_link_not_allowed"}]})";
  const std::string rights = R"({"detail":[{"key":"not_enough_access_rights"}]})";
  // Entries without a key, or with a non-text key, are skipped. The first text key,
  // "item_not_found", maps to conference.not_found.
  const std::string later = R"({"detail":[{"msg":"x"},{"key":7},{"key":"item_not_found"}]})";
  const std::string upper = R"({"detail":[{"key":"Item_Not_Found"}]})";
  const std::string result_code = R"({"detail":[{"key":"public_link.not_allowed"}]})";
  const std::string other = R"({"detail":[{"key":"item_not_found_elsewhere"}]})";
  // Only an api.http_error with a body parameter, whose first text key matches a table key
  // exactly, is rewritten. Any status qualifies. Everything else, including a key differing only
  // in letter case, comes out unchanged.
  const Row rows[] = {
      {"not allowed (400)", http("400", not_allowed), code("public_link.not_allowed")},
      {"rights (403)", http("403", rights), code("not_enough_access_rights")},
      {"first text key after keyless items (404)", http("404", later),
       code("conference.not_found")},
      {"any status (500)", http("500", rights), code("not_enough_access_rights")},
      {"letter case differs", http("404", upper), http("404", upper)},
      {"a result code is no key", http("400", result_code), http("400", result_code)},
      {"another key", http("409", other), http("409", other)},
      {"HTML page", http("502", "<html>bad gateway</html>"),
       http("502", "<html>bad gateway</html>")},
      {"no body parameter", code("api.http_error"), code("api.http_error")},
      {"another code with the same body",
       AppError::api(ApiErrorCode("x.y").with_param("body", rights)),
       AppError::api(ApiErrorCode("x.y").with_param("body", rights))},
      {"access expired", code("conferences.access_expired"), code("conferences.access_expired")},
      {"unauthorized", AppError::unauthorized(), AppError::unauthorized()},
      {"network", AppError::network(NetworkErrorKind::Timeout),
       AppError::network(NetworkErrorKind::Timeout)},
      {"internal", AppError::internal("Parse public link: x"),
       AppError::internal("Parse public link: x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(map_public_link_error(row.in), row.out);
  }
}

TEST(DebugOptionalText, TellsAbsentFromPresentAndEscapes) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text(""), R"(Some(""))");
  EXPECT_EQ(debug_optional_text("a\"b\\c\nd\te\x01Ж"), R"(Some("a\"b\\c\nd\te\u{1}Ж"))");
}

}  // namespace
}  // namespace mk::api

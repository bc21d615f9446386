// The tool handler of the local MCP server against the backend test server: the frame's checks and
// their events, the routing, each tool's main path and errors, a folder cycle, a long transcript
// read page by page, and the full-text search.
#include "mcp/tools.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/proxy.hpp"
#include "core/utf8.hpp"
#include "fake_backend/fake_backend.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/server.hpp"
#include "rt/clock.hpp"
#include "storage/drafts.hpp"
#include "support/backend_client.hpp"
#include "support/temp_dir.hpp"

namespace mk::mcp::tools {
namespace {

using nlohmann::json;

// Records what the handler reports through McpEvents: each tool call with its outcome and error
// code, and a count of status changes. One mutex guards the writes and taken(), since the endpoint
// test lets a running server call these.
struct RecordedEvents final : McpEvents {
  struct Call {
    std::string tool;
    bool ok;
    std::optional<std::string> code;
    friend bool operator==(const Call&, const Call&) = default;
  };
  void status_changed() override {
    std::lock_guard lock(mu);
    ++statuses;
  }
  void tool_called(std::string_view tool, bool ok, std::optional<std::string_view> code) override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(tool), ok,
                     code ? std::optional<std::string>(std::string(*code)) : std::nullopt});
  }
  // Hands back the calls recorded so far and empties the list, so each check sees only calls since
  // the previous take.
  std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<Call> calls;
  int statuses = 0;
};

class ToolsTest : public ::testing::Test {
 protected:
  // The fake backend gets one extra folder route. When folders_body_ is set it is answered as is
  // with status 200, without checking the caller, so a test can feed an arbitrary tree; otherwise
  // the caller is authorized and given the backend's folders for the workspace in the first
  // capture group. The route is added here because the options are moved into the backend when it
  // is built.
  ToolsTest() {
    testing::FakeBackendOptions options;
    // The folder list of any workspace, or the test's own body when it set one.
    options.get_routes.emplace_back(
        R"(/organizations/([^/]+)/folders)", [this](const httplib::Request& req, auto& res) {
          if (folders_body_) {
            testing::reply_json(res, 200, *folders_body_);
            return;
          }
          const auto user = backend_->authorize(req, res);
          if (user) testing::answer(res, backend_->folders_of(*user, req.matches[1]));
        });
    backend_ = std::make_unique<testing::FakeBackend>(std::move(options));
  }

  // Each test starts with one signed-in user whose personal workspace has a pro subscription, an
  // API client on the manual clock, a draft store switched to that user, and one registered client
  // whose token authorizes every call made through head().
  void SetUp() override {
    user_ = backend_->add_user("anna@example.com", "Anna");
    // The personal workspace id is formed from the user id, e.g. user 3 gives personal-3.
    personal_ = "personal-" + std::to_string(user_);
    ASSERT_TRUE(backend_->start_subscription(personal_, "pro"));
    const auto pair = backend_->issue_tokens(user_);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);

    api::ApiClientOptions o = testing::backend_client_options(backend_->url());
    // The API client, the plan gate and the handler's deps all read clock_, so advance() moves
    // time for the rate limiter, last-seen stamps and the gate together.
    o.clock = &clock_;
    client_ = std::make_shared<api::ApiClient>(tokens_, std::move(o));

    drafts_ = std::make_shared<storage::drafts::DraftStore>(dir_.path() / "recordings");
    ASSERT_TRUE(
        drafts_->switch_user(user_, dir_.path() / "recordings", {dir_.path() / "recordings"}).ok());

    registry_ = std::make_shared<auth::ClientRegistry>(dir_.path());
    registry_->switch_user(user_);
    auto created = registry_->create("Claude", "claude");
    ASSERT_TRUE(created.ok()) << created.error().message();
    token_ = created->token;
    // The default handler; tests needing a tighter limiter call make_handler again, which replaces
    // it.
    make_handler();
  }

  // A handler over the fixture's services; `limiter` when one is given.
  void make_handler(std::shared_ptr<ratelimit::RateLimiter> limiter = nullptr) {
    // A new plan gate is built each time, so a replaced handler keeps no verdicts of the old one.
    handler_ = std::make_unique<MirekodaMcp>(
        make_deps(registry_, limiter ? limiter : std::make_shared<ratelimit::RateLimiter>(),
                  std::make_shared<gate::PlanGate>(clock_)));
  }
  std::shared_ptr<McpDeps> make_deps(std::shared_ptr<auth::ClientRegistry> registry,
                                     std::shared_ptr<ratelimit::RateLimiter> limiter,
                                     std::shared_ptr<gate::PlanGate> gate) {
    auto deps = std::make_shared<McpDeps>();
    // Calls go out through a copy of the client marked with the "mcp" surface; locale_ and active_
    // are shared cells, so a test changing them after the handler exists changes what later calls
    // see.
    deps->api_client = client_->with_surface("mcp");
    deps->token_store = tokens_;
    deps->draft_store = drafts_;
    deps->locale = locale_;
    deps->default_target_org = active_;
    deps->registry = std::move(registry);
    deps->limiter = std::move(limiter);
    deps->gate = std::move(gate);
    deps->events = events_;
    deps->clock = &clock_;
    return deps;
  }

  RequestHead head(std::optional<std::string> authorization) const {
    // A POST to /mcp whose Authorization header is present only when given; nullopt yields a
    // request with no header at all.
    RequestHead h{.method = "POST", .path = "/mcp", .headers = {}};
    if (authorization) h.headers.emplace_back("Authorization", *authorization);
    return h;
  }
  RequestHead head() const { return head("Bearer " + token_); }

  // The call's result; fails the test on a protocol error.
  json call(std::string_view tool, json arguments = json::object()) {
    return call_with(tool, std::move(arguments), head());
  }
  // Only protocol-level errors, such as an unknown tool, fail the test here; tool failures come
  // back as a result whose isError is true.
  json call_with(std::string_view tool, json arguments, const RequestHead& h) {
    auto answer = handler_->call_tool(tool, arguments, h);
    EXPECT_FALSE(answer.error) << answer.error->message;
    return answer.result;
  }
  // The one text of a result, after checking the error flag.
  static std::string text(const json& result, bool is_error = false) {
    EXPECT_EQ(result.at("isError"), is_error) << result.dump();
    EXPECT_EQ(result.at("content").size(), 1u);
    EXPECT_EQ(result.at("content")[0].at("type"), "text");
    return result.at("content")[0].at("text").get<std::string>();
  }
  // For tools whose text is a JSON document; parsing throws if it is not.
  static json json_text(const json& result) { return json::parse(text(result)); }

  // Full targets, query strings included, of every backend request whose path is exactly this one,
  // in the order the backend saw them; reset_observations clears them between rows.
  std::vector<std::string> targets(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : backend_->requests()) {
      if (r.path == path) out.push_back(r.target);
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeBackend> backend_;
  // When set, the folder route returns this body verbatim instead of the backend's own data.
  std::optional<std::string> folders_body_;
  rt::ManualClock clock_;
  std::shared_ptr<mk::auth::TokenStore> tokens_ = std::make_shared<mk::auth::TokenStore>();
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<storage::drafts::DraftStore> drafts_;
  std::shared_ptr<auth::ClientRegistry> registry_;
  std::shared_ptr<RwCell<std::string>> locale_ =
      std::make_shared<RwCell<std::string>>("locale poisoned", "en");
  // No workspace is active at first, so tools needing one must be given workspace_id until a test
  // sets the cell.
  std::shared_ptr<RwCell<std::optional<std::string>>> active_ =
      std::make_shared<RwCell<std::optional<std::string>>>("active poisoned");
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::unique_ptr<MirekodaMcp> handler_;
  std::int64_t user_ = 0;
  std::string personal_;
  std::string token_;
};

// --- Info and routing ---------------------------------------------------------------------------

TEST_F(ToolsTest, InfoAndListing) {
  const json info = handler_->get_info();
  EXPECT_EQ(info.at("capabilities"), json::parse(R"({"tools":{}})"));
  // The instructions' length is pinned, so any edit to their text must update this count.
  EXPECT_EQ(info.at("instructions").get<std::string>().size(), 319u);
  EXPECT_TRUE(info.at("serverInfo").contains("name"));
  EXPECT_TRUE(info.at("serverInfo").contains("version"));
  EXPECT_EQ(handler_->list_tools(), tool_definitions());
  // Lookup is by exact name and agrees with the catalogue; case matters, so Get_report is unknown.
  EXPECT_EQ(handler_->get_tool("get_report").has_value(), tool_definition("get_report") != nullptr);
  EXPECT_FALSE(handler_->get_tool("Get_report"));
}

// Unknown names are a protocol error (-32602) before any per-call work; malformed arguments become
// an error result instead, also before the frame, which the one-token limiter and the empty event
// list below both show.
TEST_F(ToolsTest, UnknownToolsAndUnreadableArgumentsNeverReachTheFrame) {
  for (const char* name : {"get_recordings", "List_workspaces", ""}) {
    SCOPED_TRACE(name);
    auto answer = handler_->call_tool(name, json::object(), head());
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, -32602);
    EXPECT_EQ(answer.error->message, "tool not found");
  }
  // One token a client: a call that reached the frame would spend it.
  make_handler(std::make_shared<ratelimit::RateLimiter>(1, 0));
  // Null arguments read like an empty object, a float 2.0 is not taken as an integer page, and a
  // 100000-character string is quoted only up to its first 64 characters followed by an ellipsis.
  const struct {
    const char* tool;
    json arguments;
    std::string message;
  } rows[] = {
      {"get_transcript", json::object(), "missing field `recording_id`"},
      {"get_transcript", nullptr, "missing field `recording_id`"},
      {"get_report", {{"recording_id", "r"}}, "missing field `report_id`"},
      {"list_recordings", {{"page", 2.0}}, "invalid type: floating point `2.0`, expected u32"},
      // A huge value makes a short message.
      {"search_recordings",
       {{"query", "q"}, {"page", std::string(100'000, '7')}},
       "invalid type: string \"" + std::string(64, '7') + "\"…, expected u32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(text(call(row.tool, row.arguments), true),
              "failed to deserialize parameters: " + row.message);
  }
  // No events: the frame, which reports every call it handles, was never reached.
  EXPECT_TRUE(events_->taken().empty());
  // Arguments of the tools without any are ignored; the token is still there.
  EXPECT_EQ(text(call("list_local_recordings", {{"x", 1}})), "[]");
}

// --- The frame ----------------------------------------------------------------------------------

TEST_F(ToolsTest, UnknownClientsAreRefusedBeforeAnythingElse) {
  // Each header must be refused: none, a lowercase scheme, two spaces, a scheme with no token, an
  // unknown token, and a trailing control character, so only "Bearer " followed by exactly a
  // registered token is accepted.
  const std::optional<std::string> rows[] = {
      std::nullopt, "bearer " + token_,   "Bearer  " + token_,
      "Bearer",     "Bearer mkr_unknown", "Bearer " + token_ + "\x7f",
  };
  for (const auto& authorization : rows) {
    SCOPED_TRACE(authorization.value_or("(none)"));
    EXPECT_EQ(text(call_with("list_workspaces", json::object(), head(authorization)), true),
              "This client token was revoked. Create a new client in the app");
  }
  const auto calls = events_->taken();
  ASSERT_EQ(calls.size(), std::size(rows));
  for (const auto& c : calls) {
    // Every refusal is reported as unknown_client, and none raises a status event, since no client
    // was recognised.
    EXPECT_EQ(c, (RecordedEvents::Call{"list_workspaces", false, "unknown_client"}));
  }
  EXPECT_EQ(events_->statuses, 0);
  // A revoked client's token is unknown from then on.
  ASSERT_TRUE(registry_->revoke(*registry_->authenticate(token_)).ok());
  EXPECT_EQ(text(call("list_local_recordings"), true),
            "This client token was revoked. Create a new client in the app");
}

TEST_F(ToolsTest, RateLimitPerClient) {
  // With RateLimiter(2, 1) two calls pass and the third is refused; as the last step shows, one
  // call comes back after one second of manual time.
  make_handler(std::make_shared<ratelimit::RateLimiter>(2, 1));
  EXPECT_EQ(text(call("list_local_recordings")), "[]");
  EXPECT_EQ(text(call("list_local_recordings")), "[]");
  EXPECT_EQ(text(call("list_local_recordings"), true),
            "Too many requests. Wait a minute and try again");
  // Another client has a bucket of its own.
  auto other = registry_->create("Other", "cursor");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(
      text(call_with("list_local_recordings", json::object(), head("Bearer " + other->token))),
      "[]");
  // A second later one token is back.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(text(call("list_local_recordings")), "[]");
  const auto calls = events_->taken();
  // Three calls for the first client, one for the other, one after the refill; only the third was
  // refused, with code rate_limited.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], (RecordedEvents::Call{"list_local_recordings", false, "rate_limited"}));
}

// The first authorized call stamps last_seen_at with the clock's current unix seconds and raises
// one status event; a call nine seconds later changes neither, since moves within ten seconds are
// not recorded.
TEST_F(ToolsTest, LastSeenMovesWithAStatusEvent) {
  EXPECT_EQ(text(call("list_local_recordings")), "[]");
  EXPECT_EQ(events_->statuses, 1);
  ASSERT_EQ(registry_->list().size(), 1u);
  EXPECT_EQ(registry_->list()[0].last_seen_at, rt::unix_seconds_or_zero(clock_));
  // Within 10 s nothing moves.
  clock_.advance(std::chrono::seconds(9));
  EXPECT_EQ(text(call("list_local_recordings")), "[]");
  EXPECT_EQ(events_->statuses, 1);
}

TEST_F(ToolsTest, NotSignedInStillSpendsTheToken) {
  // With a single token the signed-out call still consumes it, so the limiter is checked before
  // sign-in and the next call, though signed in, is rate limited.
  make_handler(std::make_shared<ratelimit::RateLimiter>(1, 0));
  tokens_->clear();
  EXPECT_EQ(text(call("list_workspaces"), true),
            "Sign in to Mirekoda Recorder so the agent can access your recordings");
  tokens_->set_tokens(backend_->issue_tokens(user_).access_token, std::nullopt);
  EXPECT_EQ(text(call("list_workspaces"), true), "Too many requests. Wait a minute and try again");
  EXPECT_EQ(events_->taken()[0], (RecordedEvents::Call{"list_workspaces", false, "not_signed_in"}));
}

// A missing, null, empty or whitespace-only workspace_id falls back to the active workspace,
// failing with workspace_required when none is active; a given id is trimmed before use.
TEST_F(ToolsTest, WorkspaceChoice) {
  const std::string team = backend_->add_organization(user_, "organization", {}, "Team");
  ASSERT_TRUE(backend_->start_subscription(team, "pro"));
  ASSERT_TRUE(backend_->give_seat(team, user_));
  const std::string personal_path = "/organizations/" + personal_ + "/transcripts";
  const std::string team_path = "/organizations/" + team + "/transcripts";
  // Nothing given and nothing active.
  for (const json& args : {json::object(), json{{"workspace_id", "  \t"}},
                           json{{"workspace_id", ""}}, json{{"workspace_id", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(text(call("list_recordings", args), true),
              "Pass workspace_id: call list_workspaces first");
  }
  // Only the last of the four refusals is checked; taken() clears the rest.
  EXPECT_EQ(events_->taken().back(),
            (RecordedEvents::Call{"list_recordings", false, "workspace_required"}));
  // Blank means the active one; the given one is trimmed.
  active_->set(team);
  EXPECT_EQ(json_text(call("list_recordings", {{"workspace_id", " "}})).at("total"), 0);
  EXPECT_EQ(
      json_text(call("list_recordings", {{"workspace_id", " " + personal_ + "\n"}})).at("total"),
      0);
  // One request each: the blank id went to the team, the padded one to the personal workspace.
  EXPECT_EQ(targets(team_path).size(), 1u);
  EXPECT_EQ(targets(personal_path).size(), 1u);
  EXPECT_EQ(events_->taken().back(), (RecordedEvents::Call{"list_recordings", true, {}}));
  // The tools without a workspace never need one.
  active_->set(std::nullopt);
  EXPECT_EQ(text(call("list_local_recordings")), "[]");
}

TEST_F(ToolsTest, PlanGateRefusals) {
  // A workspace with no subscription is refused by the plan gate, naming the workspace, before any
  // folder request is sent.
  const std::string bare = backend_->add_organization(user_, "organization", {}, "Bare");
  EXPECT_EQ(text(call("list_folders", {{"workspace_id", bare}}), true),
            "The Bare workspace has no Mirekoda desktop subscription. Activate a plan in the app");
  EXPECT_EQ(events_->taken().back(),
            (RecordedEvents::Call{"list_folders", false, "subscription_required"}));
  EXPECT_TRUE(targets("/organizations/" + bare + "/folders").empty());
}

TEST_F(ToolsTest, MessagesFollowTheInterfaceLanguage) {
  tokens_->clear();
  const struct {
    const char* lang;
    const char* text;
  } rows[] = {
      {"en", "Sign in to Mirekoda Recorder so the agent can access your recordings"},
      {"ru", "Войдите в Mirekoda Recorder, чтобы агент получил доступ к записям"},
      {"de", "Войдите в Mirekoda Recorder, чтобы агент получил доступ к записям"},
  };
  for (const auto& row : rows) {
    // The language is read from locale_ on each call, not fixed when the handler is built.
    locale_->set(row.lang);
    EXPECT_EQ(text(call("list_local_recordings"), true), row.text) << row.lang;
  }
  locale_->set("en");
  // The unknown-speaker label is a template with an {{id}} placeholder; the transcript test shows
  // it filled as "Speaker 7".
  EXPECT_EQ(handler_->labels().unknown_speaker, "Speaker {{id}}");
}

// --- Workspaces and folders ---------------------------------------------------------------------

TEST_F(ToolsTest, ListWorkspaces) {
  const std::string team = backend_->add_organization(user_, "organization", {}, "Team");
  active_->set(team);
  // The personal and the team workspace; is_active follows active_, is_personal the personal id.
  const json listed = json_text(call("list_workspaces"));
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const auto& w : listed) {
    EXPECT_EQ(w.at("is_active"), w.at("id") == team);
    EXPECT_EQ(w.at("is_personal"), w.at("id") == personal_);
  }
  // Either request failing fails the call.
  for (const char* path : {"/get-user", "/organizations/my"}) {
    SCOPED_TRACE(path);
    backend_->fail_next(500, 1, path);
    EXPECT_EQ(text(call("list_workspaces"), true),
              "The Mirekoda server returned an error (code 500). Try again later");
  }
}

// The backend's empty list gives "[]". The custom body then has root a with child b, while c and d
// each name the other as parent: neither is reachable from a root, so both are left out and the
// call still ends. Counts pass through as given, even -1, and keys come out sorted.
TEST_F(ToolsTest, ListFoldersBuildsTheTreeAndSurvivesACycle) {
  active_->set(personal_);
  EXPECT_EQ(text(call("list_folders")), "[]");
  folders_body_ = R"([
    {"guid":"a","name":"A","parent_guid":null,"transcripts_count":2,"organization_guid":"o"},
    {"guid":"b","name":"B","parent_guid":"a","transcripts_count":-1,"organization_guid":"o"},
    {"guid":"c","name":"C","parent_guid":"d","transcripts_count":0,"organization_guid":"o"},
    {"guid":"d","name":"D","parent_guid":"c","transcripts_count":0,"organization_guid":"o"}])";
  EXPECT_EQ(text(call("list_folders")),
            R"([{"children":[{"children":[],"count":-1,"id":"b","name":"B"}],"count":2,"id":"a",)"
            R"("name":"A"}])");
  // A refusal with a folder key comes back under its code.
  folders_body_.reset();
  // A 404 whose body carries organization_not_found maps to the generic not-found text.
  backend_->fail_next(404, 1, "/organizations/" + personal_ + "/folders",
                      testing::key_body("organization_not_found"));
  EXPECT_EQ(text(call("list_folders"), true), "Recording not found or unavailable");
}

// --- Recordings ---------------------------------------------------------------------------------

TEST_F(ToolsTest, ListRecordingsPaging) {
  active_->set(personal_);
  backend_->add_library_recording(personal_, R"({"topic":"Weekly"})");
  const std::string path = "/organizations/" + personal_ + "/transcripts";
  const struct {
    json args;
    const char* query;
    int page;
    int size;
  } rows[] = {
      {json::object(), "?page=1&page_size=20", 1, 20},
      {{{"page", 0}, {"page_size", 0}}, "?page=1&page_size=1", 1, 1},
      {{{"page", 3}, {"page_size", 101}}, "?page=3&page_size=100", 3, 100},
      {{{"folder_id", "f 1"}}, "?page=1&page_size=20&folder_guid=f%201", 1, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    backend_->reset_observations();
    const json page = json_text(call("list_recordings", row.args));
    EXPECT_EQ(page.at("page"), row.page);
    EXPECT_EQ(page.at("page_size"), row.size);
    EXPECT_EQ(targets(path), std::vector<std::string>{path + row.query});
  }
  const json first = json_text(call("list_recordings"));
  EXPECT_EQ(first.at("total"), 1);
  ASSERT_EQ(first.at("items").size(), 1u);
  EXPECT_EQ(first.at("items")[0].at("title"), "Weekly");
  // Plain listing items carry no match; only search results do.
  EXPECT_FALSE(first.at("items")[0].contains("match"));

  backend_->fail_next(503, 1, path);
  EXPECT_EQ(text(call("list_recordings"), true),
            "The Mirekoda server returned an error (code 503). Try again later");
  // A 429 gets its own wait message instead of the generic one with a code.
  backend_->fail_next(429, 1, path);
  EXPECT_EQ(text(call("list_recordings"), true), "Mirekoda asks to wait 30 s before retrying");
}

TEST_F(ToolsTest, SearchOverTitlesAndTranscripts) {
  active_->set(personal_);
  // One recording matches by its title and one by a spoken line; each item's match says which,
  // with the snippet in the recording's own case.
  const std::string titled = backend_->add_library_recording(personal_, R"({"topic":"Budget"})");
  const std::string spoken = backend_->add_library_recording(personal_, R"({"topic":"Sync"})");
  backend_->set_transcript(
      spoken, R"([{"id":1,"speaker_id":1,"timestamp":1,"uuid":"u","text":"the budget is tight"}])",
      R"([{"id":1,"name":"Anna","icon":null}])");
  const json found = json_text(call("search_recordings", {{"query", "budget"}}));
  EXPECT_EQ(found.at("total"), 2);
  std::map<std::string, json> matches;
  for (const auto& item : found.at("items")) matches[item.at("id")] = item.at("match");
  EXPECT_EQ(matches[titled], json::parse(R"({"snippet":"Budget","type":"topic"})"));
  EXPECT_EQ(matches[spoken], json::parse(R"({"snippet":"budget","type":"transcript"})"));

  // The query is percent-encoded, the paging is that of the list.
  const std::string path = "/organizations/" + personal_ + "/transcripts/search";
  backend_->reset_observations();
  // Space, ampersand and the non-ASCII letter (as its two UTF-8 bytes) are percent-encoded, and
  // page_size 500 is capped at 100 as in the list.
  const json none = json_text(call("search_recordings", {{"query", "a b&я"}, {"page_size", 500}}));
  EXPECT_EQ(none.at("total"), 0);
  EXPECT_EQ(none.at("page_size"), 100);
  EXPECT_EQ(targets(path),
            std::vector<std::string>{path + "?search=a%20b%26%D1%8F&page=1&page_size=100"});
  // A reply that is not a page reaches the assistant as the read's own message.
  backend_->fail_next(200, 1, path, R"({"items":"x"})");
  // An empty query is still sent; the bad reply body decides the result.
  EXPECT_EQ(text(call("search_recordings", {{"query", ""}}), true),
            "Parse search: error decoding response body");
}

TEST_F(ToolsTest, GetRecording) {
  active_->set(personal_);
  // Speakers come back as names in list order, the date cut to the day, and local_file is false
  // while no draft refers to the recording.
  const std::string guid = backend_->add_library_recording(
      personal_, R"({"topic":"Weekly","create_datetime":"2025-03-14T09:30:00"})");
  backend_->set_transcript(guid, "[]",
                           R"([{"id":1,"name":"Anna","icon":null},{"id":2,"name":"Boris",)"
                           R"("icon":null}])");
  json details = json_text(call("get_recording", {{"recording_id", guid}}));
  EXPECT_EQ(details.at("speakers"), json::parse(R"(["Anna","Boris"])"));
  EXPECT_EQ(details.at("date"), "2025-03-14");
  EXPECT_EQ(details.at("local_file"), false);

  // A draft of it with its file on this computer.
  const auto folder = dir_.path() / "recordings" / storage::drafts::user_dir_name(user_) / "d1";
  // The file exists on disk and the draft links to the recording through conference_id.
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "recording.mp3") << "mp3";
  storage::drafts::Draft draft;
  draft.id = "d1";
  draft.file_path = (folder / "recording.mp3").string();
  draft.conference_id = guid;
  ASSERT_TRUE(drafts_->add(draft).ok());
  // The speakers read failing leaves the list empty and the call whole.
  backend_->fail_next(500, 1, "/transcript/");
  details = json_text(call("get_recording", {{"recording_id", guid}}));
  EXPECT_EQ(details.at("speakers"), json::array());
  EXPECT_EQ(details.at("local_file"), true);

  EXPECT_EQ(text(call("get_recording", {{"recording_id", "nope"}}), true),
            "Recording not found or unavailable");
  // A recording locked by the plan is refused with the lock time in the message and code
  // access_expired.
  backend_->set_access_locked(guid, true, "2026-11-30T00:00:00");
  EXPECT_EQ(text(call("get_recording", {{"recording_id", guid}}), true),
            "Access to this recording is closed by the plan since 2026-11-30T00:00:00. Change the "
            "plan in the app and it opens again");
  EXPECT_EQ(events_->taken().back(),
            (RecordedEvents::Call{"get_recording", false, "access_expired"}));
}

TEST_F(ToolsTest, ListLocalRecordings) {
  // Local drafts are listed without any workspace or backend request: 1900 ms shows as 1 s, so
  // duration is truncated; recording_id is null since the draft has no conference_id; status is
  // lower case.
  storage::drafts::Draft draft;
  draft.id = "d1";
  draft.topic = "Call";
  draft.created_at = 1700000000;
  draft.duration_ms = 1900;
  draft.size_bytes = 42;
  draft.status = storage::drafts::DraftStatus::Uploading;
  draft.file_path =
      (dir_.path() / "recordings" / storage::drafts::user_dir_name(user_) / "d1" / "r.mp3")
          .string();
  ASSERT_TRUE(drafts_->add(draft).ok());
  EXPECT_EQ(text(call("list_local_recordings")),
            R"([{"created_at":1700000000,"duration_sec":1,"id":"d1","recording_id":null,)"
            R"("size_bytes":42,"status":"uploading","title":"Call"}])");
}

// --- Transcript ---------------------------------------------------------------------------------

TEST_F(ToolsTest, TranscriptWindowAndErrors) {
  // Segments are sorted by timestamp (5 before 20), speaker 7 is missing from the list and gets
  // the unknown-speaker label, and the header shows title, day and the 90 s duration as 2 min.
  active_->set(personal_);
  const std::string guid = backend_->add_library_recording(
      personal_, R"({"topic":"Weekly","create_datetime":"2024-05-14T09:30:00Z","duration":90})");
  backend_->set_transcript(guid,
                           R"([{"id":1,"speaker_id":1,"timestamp":20,"uuid":"a","text":"late"},
                               {"id":2,"speaker_id":7,"timestamp":5,"uuid":"b","text":"early"}])",
                           R"([{"id":1,"name":"Anna","icon":null}])");
  EXPECT_EQ(text(call("get_transcript", {{"recording_id", guid}})),
            "# Weekly, 2024-05-14, 2 min\nSpeakers: Anna\n\n[00:05] Speaker 7: early\n"
            "[00:20] Anna: late\n");
  // The segment at 5 is kept and the one at 20 dropped, so to_sec is exclusive; timestamps false
  // removes the [mm:ss] prefixes, while the header still lists the speaker whose line was cut.
  EXPECT_EQ(
      text(call("get_transcript",
                {{"recording_id", guid}, {"from_sec", 5}, {"to_sec", 20}, {"timestamps", false}})),
      "# Weekly, 2024-05-14, 2 min\nSpeakers: Anna\n\nSpeaker 7: early\n");
  // Both the recording and the transcript reads are needed; either failing fails the call.
  for (const char* failing : {"/get-conference", "/transcript/"}) {
    SCOPED_TRACE(failing);
    backend_->fail_next(500, 1, failing);
    EXPECT_EQ(text(call("get_transcript", {{"recording_id", guid}}), true),
              "The Mirekoda server returned an error (code 500). Try again later");
  }
  EXPECT_EQ(text(call("get_transcript", {{"recording_id", "nope"}}), true),
            "Recording not found or unavailable");
}

TEST_F(ToolsTest, LongTranscriptReadPageByPage) {
  active_->set(personal_);
  // A seeded four-hour transcript is read page by page: each page's lines fit within
  // kPageLimitChars counted in UTF-8 characters, and a page that does not end the transcript
  // closes with a marker giving from_sec for the next call.
  const std::string guid =
      backend_->add_library_recording(personal_, R"({"topic":"Long","duration":14400})");
  backend_->seed_transcript(guid, std::chrono::hours(4), 3);
  const std::regex marker(R"(--- continued: from_sec=([0-9.]+) ---\n$)");
  const std::regex line_time(R"(^\[(\d+):(\d\d):(\d\d)\] )");
  std::optional<double> from;
  int pages = 0;
  double last_start = -1;
  while (true) {
    json args{{"recording_id", guid}};
    if (from) args["from_sec"] = *from;
    const std::string page = text(call("get_transcript", args));
    // Bounds the loop in case a marker keeps appearing.
    ASSERT_LT(++pages, 100);
    // Lines start after the header's blank line; the marker, when present, is cut off before
    // measuring.
    const auto body = page.substr(page.find("\n\n") + 2);
    std::smatch m;
    const bool continued = std::regex_search(page, m, marker);
    const std::string lines = continued ? body.substr(0, body.size() - m.length(0)) : body;
    EXPECT_LE(utf8::length(lines), transcript::kPageLimitChars);
    // The page starts where the last one said to continue, and times only go forward.
    std::smatch t;
    ASSERT_TRUE(std::regex_search(lines, t, line_time)) << lines.substr(0, 80);
    // E.g. "[01:02:03] " gives 3723 s.
    const double start = std::stoi(t[1]) * 3600 + std::stoi(t[2]) * 60 + std::stoi(t[3]);
    // A next page starts at the whole second of its from_sec, and each page starts later than the
    // one before, so the loop always moves forward.
    if (from) EXPECT_EQ(start, std::floor(*from));
    EXPECT_GT(start, last_start);
    last_start = start;
    if (!continued) break;
    from = std::stod(m[1]);
  }
  // At least two pages: the transcript really was split.
  EXPECT_GE(pages, 2);
}

// --- Reports ------------------------------------------------------------------------------------

TEST_F(ToolsTest, Reports) {
  active_->set(personal_);
  // created_at is cut to the day, and is null when absent; the template name is reported as type.
  backend_->set_reports("rec", R"({"report_status":"completed","should_poll":false,"reports":[
      {"guid":"r1","status":"completed","report_template_name":"Итоги",
       "created_at":"2024-05-14T09:31:00+03:00"},
      {"guid":"r2","status":"processing","report_template_name":"Tasks"}]})");
  EXPECT_EQ(text(call("list_reports", {{"recording_id", "rec"}})),
            R"([{"created_at":"2024-05-14","id":"r1","status":"completed","type":"Итоги"},)"
            R"({"created_at":null,"id":"r2","status":"processing","type":"Tasks"}])");
  backend_->set_report("rec", "r1", R"({"guid":"r1","status":"completed",
      "report_template_name":"Итоги","output_payload":{"content":1,"markdown":"- done"}})");
  // The report renders as a heading from its template name, a blank line, then the markdown of
  // output_payload.
  EXPECT_EQ(text(call("get_report", {{"recording_id", "rec"}, {"report_id", "r1"}})),
            "# Итоги\n\n- done");
  EXPECT_EQ(text(call("get_report", {{"recording_id", "rec"}, {"report_id", "r9"}}), true),
            "Recording not found or unavailable");
  EXPECT_EQ(text(call("list_reports", {{"recording_id", "other"}}), true),
            "Recording not found or unavailable");
  const auto calls = events_->taken();
  // Four calls: list, found report, unknown report, and the recording with no reports, refused as
  // not_found.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], (RecordedEvents::Call{"get_report", true, {}}));
  EXPECT_EQ(calls[3], (RecordedEvents::Call{"list_reports", false, "not_found"}));
}

// --- The server's dependencies ------------------------------------------------------------------

TEST_F(ToolsTest, DepsShareTheServersServices) {
  // The server's make_deps hands out the server's own registry, limiter and gate objects, so the
  // endpoint shares them; the factory builds a new handler on each call.
  McpServer server(dir_.path());
  const auto deps =
      server::make_deps(*client_, tokens_, drafts_, locale_, active_, server, events_);
  EXPECT_EQ(deps->registry, server.client_registry());
  EXPECT_EQ(deps->limiter, server.rate_limiter());
  EXPECT_EQ(deps->gate, server.plan_gate());
  EXPECT_EQ(deps->token_store, tokens_);
  auto factory = server::handler_factory(deps);
  EXPECT_NE(factory(), factory());
}

// The real endpoint over loopback: an assistant that names workspace after workspace leaves the
// plan gate holding a bounded number of verdicts, none for an id no workspace could have; the
// listing reaches it with each input schema's members in byte order.
TEST_F(ToolsTest, AnAssistantNamingManyWorkspacesOverTheEndpoint) {
  McpServer server(dir_.path());
  server.client_registry()->switch_user(user_);
  auto created = server.client_registry()->create("Claude", "claude_code");
  ASSERT_TRUE(created.ok());
  // A limiter large enough that none of the many calls below is refused.
  const auto deps = make_deps(server.client_registry(),
                              std::make_shared<ratelimit::RateLimiter>(1e6, 0), server.plan_gate());
  std::uint16_t port = 0;
  // Ports are tried in steps of 37 until one starts, since one in use makes start fail; the
  // settings are set before each attempt.
  for (std::uint16_t candidate = 47900; candidate < 48900 && port == 0; candidate += 37) {
    ASSERT_TRUE(server.set_settings(candidate, true).ok());
    if (server.start(server::handler_factory(deps)).ok()) port = candidate;
  }
  ASSERT_NE(port, 0);

  httplib::Client assistant("127.0.0.1", port);
  assistant.set_read_timeout(60);  // a loaded machine is slow, not wrong
  const httplib::Headers headers = {{"Authorization", "Bearer " + created->token}};
  const auto call = [&](const json& arguments) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", "list_folders"}, {"arguments", arguments}}}};
    auto reply = assistant.Post("/mcp", headers, request.dump(), "application/json");
    EXPECT_TRUE(reply && reply->status == 200);
    // Parsing without exceptions: a bad body yields a discarded value, which then fails the
    // isError check.
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  // Forty more names than the gate keeps; every one is refused, yet the gate keeps at most
  // kMaxVerdicts, still holding the newest and having dropped the oldest, while an id over
  // kMaxCachedIdBytes is refused but never cached.
  const std::size_t named = gate::kMaxVerdicts + 40;
  for (std::size_t i = 0; i < named; ++i) {
    const json reply = call({{"workspace_id", fmt::format("ws-{}", i)}});
    ASSERT_EQ(reply["result"]["isError"], true) << reply.dump();
  }
  const std::string overlong(gate::kMaxCachedIdBytes + 1, 'w');
  EXPECT_EQ(call({{"workspace_id", overlong}})["result"]["isError"], true);
  EXPECT_LE(server.plan_gate()->verdicts_kept(), gate::kMaxVerdicts);
  EXPECT_TRUE(server.plan_gate()->holds(fmt::format("ws-{}", named - 1)));
  EXPECT_FALSE(server.plan_gate()->holds("ws-0"));
  EXPECT_FALSE(server.plan_gate()->holds(overlong));

  // In get_report's schema $schema comes first and the properties follow in byte order, with
  // workspace_id allowed to be null.
  auto listing = assistant.Post(
      "/mcp", headers, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json");
  ASSERT_TRUE(listing && listing->status == 200);
  EXPECT_NE(listing->body.find(
                R"("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
                R"("properties":{"recording_id":{"description":"Recording id from )"
                R"(list_recordings.","type":"string"},"report_id":{"description":"Report id )"
                R"(from list_reports.","type":"string"},"workspace_id":{"description":)"
                R"("Workspace the recording belongs to. Defaults to the workspace active in the )"
                R"(app.","type":["string","null"]}},"required":["recording_id","report_id"],)"
                R"("type":"object"},"name":"get_report"})"),
            std::string::npos);
  // Stops the endpoint before the fixture's directory goes away.
  server.stop();
}

}  // namespace
}  // namespace mk::mcp::tools

// The page's cloud MCP commands through the dispatcher and their table rows, against the backend
// test server: the argument refusals, a token's whole life (created, listed, revoked, gone), a
// connection's revocation, the token limit, the summary of a backend without the cloud server,
// the plain token kept out of every log line, and the instructions file written only where the
// save dialog chose.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/granted_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

// Every line of every target is looked at for the token and the path; the filter is read once,
// before the first log line.
[[maybe_unused]] const bool kDebugLog = ::setenv("MIREKODA_LOG", "debug", 1) == 0;

// Log target of the integrations commands, used to pick their lines out of the captured logs.
constexpr std::string_view kLog = "mirekoda_recorder::commands::integrations";

using nlohmann::json;
using nlohmann::ordered_json;

// dispatch goes through the dispatcher and gives the text the page receives; ok and failed use run
// and give the typed answer.
class IntegrationsCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  // What the reply callback received.
  struct Page {
    bool ok = false;
    std::string text;  // the answer as the page receives it
  };

  // The call as the page makes it: through the dispatcher, its task run to the end.
  Page dispatch(std::string_view command, const json& args) {
    // A fresh dispatcher per call, over all command rows.
    Dispatcher dispatcher(all_rows(), injector_, executor_);
    // The callback holds a shared copy, so the Page lives as long as the reply does.
    auto page = std::make_shared<Page>();
    shell::Reply reply = shell::Reply::to_function([page](bool ok, ordered_json value) {
      page->ok = ok;
      page->text = value.dump();
    });
    // True even for the rows whose arguments are refused, which fail later through the reply.
    EXPECT_TRUE(dispatcher.dispatch(command, args, nullptr, reply)) << command;
    // Drains the executor so the reply has been called before the page is read.
    executor_.run_blocking();
    return *page;
  }

  // The value of a command that must succeed; null after a recorded failure.
  ordered_json ok(std::string_view command, const json& args) {
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_value()) << command << " " << args.dump() << ": "
                              << (a.is_error() ? a.error().debug() : "a refusal");
    return a.is_value() ? a.value() : ordered_json();
  }
  // The error of a command that must fail.
  AppError failed(std::string_view command, const json& args) {
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump()
                              << (a.is_value() ? ": " + a.value_text() : ": a refusal");
    // A placeholder error whose code never matches an expected one.
    return a.is_error() ? a.error() : AppError::internal("no error");
  }

  // Counts requests whose path starts with /integrations, across all rows since the last reset.
  std::size_t integration_requests() const {
    std::size_t n = 0;
    for (const auto& r : backend_.requests()) n += r.path.starts_with("/integrations") ? 1 : 0;
    return n;
  }
};

// Arguments that do not fit their kind stop the call before anything is sent.
TEST_F(IntegrationsCommandsTest, IllTypedArgumentsAreRefusedBeforeAnyRequest) {
  struct Row {
    const char* command;
    const char* args;
    const char* key;
  };
  // expiresInDays must be a non-negative integer that fits in 32 unsigned bits: -1 and 4294967296
  // (2^32) fail, and strings and fractions fail. tokenId and grantId must be JSON integers in the
  // int64 range: 2^63 and -2^63-1 fail, as do strings, fractions and null. save_instructions needs
  // both path and content as strings.
  const Row rows[] = {
      {"cloud_mcp_token_create", R"({})", "name"},
      {"cloud_mcp_token_create", R"({"name":null})", "name"},
      {"cloud_mcp_token_create", R"({"name":5})", "name"},
      {"cloud_mcp_token_create", R"({"name":"n","expiresInDays":-1})", "expiresInDays"},
      {"cloud_mcp_token_create", R"({"name":"n","expiresInDays":4294967296})", "expiresInDays"},
      {"cloud_mcp_token_create", R"({"name":"n","expiresInDays":30.5})", "expiresInDays"},
      {"cloud_mcp_token_create", R"({"name":"n","expiresInDays":"30"})", "expiresInDays"},
      {"cloud_mcp_token_revoke", R"({})", "tokenId"},
      {"cloud_mcp_token_revoke", R"({"tokenId":"42"})", "tokenId"},
      {"cloud_mcp_token_revoke", R"({"tokenId":42.5})", "tokenId"},
      {"cloud_mcp_token_revoke", R"({"tokenId":null})", "tokenId"},
      {"cloud_mcp_token_revoke", R"({"tokenId":9223372036854775808})", "tokenId"},
      {"cloud_mcp_connection_revoke", R"({"grantId":"42"})", "grantId"},
      {"cloud_mcp_connection_revoke", R"({"grantId":1.5})", "grantId"},
      {"cloud_mcp_connection_revoke", R"({"grantId":-9223372036854775809})", "grantId"},
      {"cloud_mcp_save_instructions", R"({"content":"x"})", "path"},
      {"cloud_mcp_save_instructions", R"({"path":"/tmp/x.md"})", "content"},
      {"cloud_mcp_save_instructions", R"({"path":"/tmp/x.md","content":5})", "content"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.command, row.args));
    // The arguments are parsed as the page would send them.
    const Page page = dispatch(row.command, json::parse(row.args));
    EXPECT_FALSE(page.ok);
    // The bridge's own text, as a JSON string.
    const auto text = json::parse(page.text);
    // A refusal reaches the page as a JSON string, while errors arrive as objects.
    ASSERT_TRUE(text.is_string()) << page.text;
    EXPECT_TRUE(text.get<std::string>().starts_with(
        fmt::format("invalid args `{}` for command `{}`", row.key, row.command)))
        << page.text;
  }
  // Checked once after all rows: none of them sent anything.
  EXPECT_EQ(integration_requests(), 0u);
}

// The widest values the arguments take reach the backend whole; null days are left out.
TEST_F(IntegrationsCommandsTest, ArgumentsAtTheirLimitsAreSentAsGiven) {
  struct Row {
    const char* command;
    json args;
    const char* sent;  // "METHOD target body"
  };
  // 4294967295 (2^32-1) is the largest accepted day count; " n " is trimmed to "n"; null days
  // leave expires_in_days out; ids at both int64 ends are written into the path in decimal.
  const Row rows[] = {
      {"cloud_mcp_token_create",
       {{"name", "n"}, {"expiresInDays", 4294967295u}},
       R"(POST /integrations/tokens {"expires_in_days":4294967295,"name":"n"})"},
      {"cloud_mcp_token_create",
       {{"name", " n "}, {"expiresInDays", nullptr}},
       R"(POST /integrations/tokens {"name":"n"})"},
      {"cloud_mcp_token_revoke",
       {{"tokenId", INT64_MAX}},
       "DELETE /integrations/tokens/9223372036854775807"},
      {"cloud_mcp_connection_revoke",
       {{"grantId", INT64_MIN}},
       "DELETE /integrations/mcp/connections/-9223372036854775808"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    backend_.reset_observations();
    (void)run(row.command, row.args);
    const auto seen = backend_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A DELETE has no body, so no trailing space is added.
    EXPECT_EQ(
        seen[0].method + " " + seen[0].target + (seen[0].body.empty() ? "" : " ") + seen[0].body,
        row.sent);
  }
}

TEST_F(IntegrationsCommandsTest, TokenIsCreatedListedRevokedAndThenNotFound) {
  // The surrounding spaces are trimmed, as the name in the reply shows.
  const ordered_json created =
      ok("cloud_mcp_token_create", {{"name", "  Cursor  "}, {"expiresInDays", 90}});
  ASSERT_TRUE(created.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  // Only the create reply has a token field.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prefix", "token", "expires_at"}));
  const std::string token = created["token"];
  EXPECT_EQ(created["name"], "Cursor");
  EXPECT_TRUE(token.starts_with("mkc_"));
  // The prefix is the first 8 characters of the token: "mkc_" and the four that follow.
  EXPECT_EQ(created["prefix"], token.substr(0, 8));

  const ordered_json listed = ok("cloud_mcp_tokens", json::object());
  ASSERT_EQ(listed.size(), 1u);
  // created_at is taken from the list itself since it cannot be known in advance; an unused token
  // has a null last_used_at and the single scope "mcp".
  const ordered_json want{{"id", created["id"]},
                          {"name", "Cursor"},
                          {"prefix", created["prefix"]},
                          {"scopes", {"mcp"}},
                          {"created_at", listed[0]["created_at"]},
                          {"last_used_at", nullptr},
                          {"expires_at", created["expires_at"]}};
  EXPECT_EQ(listed[0].dump(), want.dump());
  EXPECT_EQ(listed.dump().find(token), std::string::npos) << "a list never carries the token";

  // A revoke answers with null, and the list is then empty.
  EXPECT_EQ(ok("cloud_mcp_token_revoke", {{"tokenId", created["id"]}}), nullptr);
  EXPECT_TRUE(ok("cloud_mcp_tokens", json::object()).empty());
  // A second revoke is not found, with no params.
  const AppError again = failed("cloud_mcp_token_revoke", {{"tokenId", created["id"]}});
  EXPECT_EQ(again.code(), "cloud_mcp.not_found");
  EXPECT_TRUE(again.api_code().params().empty());
}

TEST_F(IntegrationsCommandsTest, ConnectionIsRevokedOnce) {
  // The connection has no logo_uri, which the list reports as null.
  const auto id = backend_.add_mcp_connection(
      user_, R"({"client_name":"Claude","client_uri":"https://claude.ai","created_at":"t"})");
  const ordered_json listed = ok("cloud_mcp_connections", json::object());
  const ordered_json want = ordered_json::array({ordered_json{{"id", id},
                                                              {"client_name", "Claude"},
                                                              {"client_uri", "https://claude.ai"},
                                                              {"logo_uri", nullptr},
                                                              {"scopes", {"mcp"}},
                                                              {"created_at", "t"},
                                                              {"last_used_at", nullptr}}});
  EXPECT_EQ(listed.dump(), want.dump());
  // One revoke removes it; a second finds nothing.
  EXPECT_EQ(ok("cloud_mcp_connection_revoke", {{"grantId", id}}), nullptr);
  EXPECT_TRUE(ok("cloud_mcp_connections", json::object()).empty());
  EXPECT_EQ(failed("cloud_mcp_connection_revoke", {{"grantId", id}}).code(), "cloud_mcp.not_found");
}

TEST_F(IntegrationsCommandsTest, SummaryAsThePageReceivesIt) {
  // user_ owns a team with a pro subscription and a seat, so the team qualifies while the personal
  // workspace does not.
  const std::string team = backend_.add_organization(user_, "team", {}, "Продажи");
  ASSERT_TRUE(backend_.start_subscription(team, "pro", 1));
  ASSERT_TRUE(backend_.give_seat(team, user_));
  // One token, counted in tokens_count.
  backend_.add_mcp_token(user_, "CI");
  const Page page = dispatch("cloud_mcp_summary", json::object());
  ASSERT_TRUE(page.ok) << page.text;
  // Both URLs are built from the backend's address; the personal workspace comes first,
  // unavailable with a reason, and the team follows as available with a null reason.
  const ordered_json want{{"server_url", backend_.url() + "/mcp"},
                          {"docs_url", backend_.url() + "/docs/mcp"},
                          {"workspaces",
                           {{{"id", personal()},
                             {"name", "Personal"},
                             {"is_personal", true},
                             {"mcp_available", false},
                             {"reason", "subscription_required"}},
                            {{"id", team},
                             {"name", "Продажи"},
                             {"is_personal", false},
                             {"mcp_available", true},
                             {"reason", nullptr}}}},
                          {"connections_count", 0},
                          {"tokens_count", 1}};
  EXPECT_EQ(page.text, want.dump());

  // A backend without the cloud server turns the summary into an Api error with empty params.
  backend_.set_cloud_mcp_available(false);
  const Page unavailable = dispatch("cloud_mcp_summary", json::object());
  EXPECT_FALSE(unavailable.ok);
  const auto error = json::parse(unavailable.text);
  EXPECT_EQ(error["code"], "cloud_mcp.unavailable");
  EXPECT_EQ(error["kind"], "Api");
  EXPECT_EQ(error["params"], json::object());
}

TEST_F(IntegrationsCommandsTest, TenTokensAtMost) {
  // Ten existing tokens fill the limit, so the eleventh is refused.
  for (int i = 0; i < 10; ++i) backend_.add_mcp_token(user_, fmt::format("t{}", i));
  const AppError limit = failed("cloud_mcp_token_create", {{"name", "one more"}});
  EXPECT_EQ(limit.code(), "cloud_mcp.token_limit");
  EXPECT_TRUE(limit.api_code().params().empty());
  // A name of only whitespace passes argument checking as a string, but even at the limit it is
  // reported as invalid input rather than as the limit.
  EXPECT_EQ(failed("cloud_mcp_token_create", {{"name", "\t "}}).code(), "cloud_mcp.invalid_input");
}

// The plain token goes to the page and nowhere else: no log line of any target at any level.
TEST_F(IntegrationsCommandsTest, PlainTokenReachesOnlyThePage) {
  // Capture starts before the call so every line it writes is seen.
  testing::LogCapture logs;
  backend_.expire_access_token(pair_.access_token);  // the resend after a refresh as well
  const Page page = dispatch("cloud_mcp_token_create", {{"name", "CI"}});
  ASSERT_TRUE(page.ok) << page.text;
  const std::string token = json::parse(page.text).at("token");
  ASSERT_TRUE(token.starts_with("mkc_"));
  // Debug is on, so debug-level lines are captured and checked too.
  ASSERT_TRUE(logging::enabled(logging::Level::Debug, "mirekoda_recorder::commands"));
  const auto records = logs.records();
  // The name is logged exactly once, with no token beside it.
  EXPECT_EQ(logs.count_exact("mcp_token_create: name=CI"), 1u);
  // No captured line, of any target or level, contains the token.
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find(token), std::string::npos) << r.target << ": " << r.message;
  }
}

// --- The instructions file ----------------------------------------------------------------------

class InstructionsFileTest : public IntegrationsCommandsTest {
 protected:
  // A umask of 022 would give a new file 0644, so the 0600 checked below has to come from the
  // command itself.
  void SetUp() override {
    granted_paths::clear();
    old_mask_ = ::umask(022);
  }
  // Restores the old umask and clears the grants so later tests start clean.
  void TearDown() override {
    ::umask(old_mask_);
    granted_paths::clear();
  }

  // Returns 0 when stat fails; the mask keeps the permission bits together with setuid, setgid and
  // sticky.
  static mode_t mode_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  testing::TempDir files_;
  mode_t old_mask_ = 0;
};

TEST_F(InstructionsFileTest, WrittenOnlyWhereTheSaveDialogChose) {
  const auto chosen = files_ / "MIREKODA_MCP.md";
  const auto existing = files_ / "old.md";
  const auto empty = files_ / "empty.md";
  // The old content is longer than the new, so a replace that kept a tail would show.
  testing::write_text(existing, "old content that is longer than the new one");
  ::chmod(existing.c_str(), 0644);
  // Saved grants stand for paths the save dialog returned.
  for (const auto& p : {chosen, existing, empty}) {
    granted_paths::grant(p, granted_paths::Kind::Saved);
  }

  struct Row {
    const char* name;
    std::filesystem::path path;
    std::string content;
  };
  const Row rows[] = {
      {"a new file", chosen, "# Mirekoda MCP\n\nBearer mkc_0123\n"},
      {"an existing file replaced", existing, "new"},
      {"empty content", empty, ""},
  };
  testing::LogCapture logs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        ok("cloud_mcp_save_instructions", {{"path", row.path.string()}, {"content", row.content}}),
        nullptr);
    // Exact content: the replaced file keeps nothing of the old text, and empty content gives an
    // empty file.
    EXPECT_EQ(testing::read_text(row.path), row.content);
    // 0600 for new and replaced files alike.
    EXPECT_EQ(mode_of(row.path), 0600);
  }
  // One info line per write, which names no path.
  EXPECT_EQ(logs.messages_from(kLog, logging::Level::Info),
            std::vector<std::string>(3, "cloud_mcp_save_instructions: файл записан"));
  // Nothing but the three files: no temporary file left beside them.
  EXPECT_EQ(testing::names_in(files_.path()),
            (std::vector<std::string>{"MIREKODA_MCP.md", "empty.md", "old.md"}));
  // No captured line contains the directory's path.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(files_.path().string()), std::string::npos) << r.message;
  }
}

TEST_F(InstructionsFileTest, RefusalsAndFailures) {
  const auto folder = files_ / "folder";
  std::filesystem::create_directory(folder);
  // The granted path lies in a directory that does not exist.
  const auto missing_dir = files_ / "missing" / "MIREKODA_MCP.md";
  const auto opened = files_ / "opened.md";
  granted_paths::grant(folder, granted_paths::Kind::Saved);
  granted_paths::grant(missing_dir, granted_paths::Kind::Saved);
  // Opened grants allow reading only, so writing here must be refused.
  granted_paths::grant(opened, granted_paths::Kind::Opened);

  struct Row {
    const char* name;
    std::filesystem::path path;
    std::string code;
    std::string message;  // of the page's error object
  };
  // Ungranted paths give the path_not_granted API code; filesystem failures give the generic code
  // with the IO message.
  const Row rows[] = {
      {"never chosen", files_ / "other.md", "cloud_mcp.path_not_granted",
       "API error: ApiErrorCode { code: \"cloud_mcp.path_not_granted\", params: {} }"},
      {"chosen to be read, not written", opened, "cloud_mcp.path_not_granted",
       "API error: ApiErrorCode { code: \"cloud_mcp.path_not_granted\", params: {} }"},
      {"a folder that does not exist", missing_dir, "generic",
       "IO error: No such file or directory"},
      {"a folder", folder, "generic", "IO error: Is a directory"},
  };
  testing::LogCapture logs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Page page = dispatch("cloud_mcp_save_instructions",
                               {{"path", row.path.string()}, {"content", "secret"}});
    ASSERT_FALSE(page.ok);
    const auto error = json::parse(page.text);
    EXPECT_EQ(error["code"], row.code);
    EXPECT_EQ(error["message"], row.message);
    // No regular file was created at any of the refused paths.
    EXPECT_FALSE(std::filesystem::is_regular_file(row.path));
  }
  // The directory target is still a directory and still empty.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // Nothing but that directory was created beside the files.
  EXPECT_EQ(testing::names_in(files_.path()), (std::vector<std::string>{"folder"}));
  // Two refusals warned, naming no path; nothing at info.
  EXPECT_EQ(logs.messages_from(kLog, logging::Level::Warn).size(), 2u);
  // A failed write logs nothing at info.
  EXPECT_TRUE(logs.messages_from(kLog, logging::Level::Info).empty());
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(files_.path().string()), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace mk::commands

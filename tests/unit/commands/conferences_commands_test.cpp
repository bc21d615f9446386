// The page's workspace commands, through their table rows, against the backend test server: what
// the page receives (every field of a workspace, in order), the argument refusals and the errors.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "fake_backend/fake_backend.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

class ConferencesCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::ApiClientOptions o;
    o.base_url = backend_.url();
    o.proxy = std::make_shared<api::SystemProxy>([] { return api::ProxySettings{}; },
                                                 std::chrono::seconds(3), std::chrono::seconds(30));
    auto tokens = std::make_shared<auth::TokenStore>();
    user_ = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user_);
    tokens->set_tokens(pair.access_token, pair.refresh_token);
    auto client = std::make_shared<api::ApiClient>(tokens, o);
    state_ = AppState::create(client, tokens, nullptr, dir_.path(), nullptr, clock_);
  }

  // The row's answer to `args` (JSON text).
  Answer run(std::string_view command, const char* args) {
    const Injector injector{.app_state = [this](shell::Application*) { return state_; },
                            .call_detector = [](shell::Application*) { return nullptr; }};
    for (const CommandRow& row : all_rows()) {
      if (row.name != command) continue;
      EXPECT_EQ(row.mode, Mode::Task) << "a backend call blocks";
      Call call(std::string(command), json::parse(args), nullptr, injector, executor_);
      return row.handler(call);
    }
    ADD_FAILURE() << "no row " << command;
    return nullptr;
  }

  std::string personal() const { return "personal-" + std::to_string(user_); }

  testing::FakeBackend backend_;
  testing::TempDir dir_;
  rt::ManualClock clock_;
  test::ManualExecutor executor_{clock_};
  std::int64_t user_ = 0;
  std::shared_ptr<AppState> state_;
};

const std::vector<std::string> kKeys = {"name",
                                        "guid",
                                        "balance_seconds",
                                        "balance_velto",
                                        "is_velto_active",
                                        "created_at",
                                        "type",
                                        "owner",
                                        "policy",
                                        "conference_access",
                                        "spend_minutes_mode",
                                        "transcripts_count",
                                        "root_transcripts_count"};

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(ConferencesCommandsTest, ListAndLookupGiveTheWholeRecordInOrder) {
  const auto boss = backend_.add_user("boss@x", "Boss");
  const std::string team = backend_.add_organization(boss, "team", {user_}, "Sales");
  backend_.set_balance_seconds(team, 90);

  Answer list = run("organizations_list", "{}");
  ASSERT_TRUE(list.is_value()) << (list.is_error() ? list.error().debug() : "");
  ASSERT_EQ(list.value().size(), 2u);
  for (const auto& org : list.value()) {
    EXPECT_EQ(keys_of(org), kKeys);
    EXPECT_EQ(keys_of(org["owner"]), (std::vector<std::string>{"id", "full_name", "email"}));
    EXPECT_EQ(keys_of(org["policy"]),
              (std::vector<std::string>{"manage_folders", "change_organization_info",
                                        "view_members", "invite_members", "delete", "leave"}));
  }
  EXPECT_EQ(list.value()[0]["guid"], personal());
  EXPECT_EQ(list.value()[0]["type"], "personal");
  EXPECT_EQ(list.value()[0]["owner"]["id"], user_);
  EXPECT_EQ(list.value()[1]["guid"], team);
  EXPECT_EQ(list.value()[1]["balance_seconds"], 90);

  Answer one = run("organization_get", (R"({"orgGuid":")" + team + R"("})").c_str());
  ASSERT_TRUE(one.is_value()) << (one.is_error() ? one.error().debug() : "");
  EXPECT_EQ(one.value(), list.value()[1]);

  // An empty list reaches the page as an empty array.
  backend_.fail_next(200, 1, "/organizations/my", " [] ");
  Answer empty = run("organizations_list", "{}");
  ASSERT_TRUE(empty.is_value());
  EXPECT_EQ(empty.value(), nlohmann::ordered_json::array());
}

TEST_F(ConferencesCommandsTest, RefusalsAndErrors) {
  for (const char* args :
       {"{}", R"({"orgGuid":null})", R"({"orgGuid":7})", R"({"org_guid":"x"})"}) {
    SCOPED_TRACE(args);
    backend_.reset_observations();
    Answer a = run("organization_get", args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_TRUE(
        a.refusal().text.starts_with("invalid args `orgGuid` for command `organization_get`"))
        << a.refusal().text;
    EXPECT_TRUE(backend_.requests().empty());
  }

  // Unknown workspace: the generic status error with the backend's body.
  Answer unknown = run("organization_get", R"({"orgGuid":"nope"})");
  ASSERT_TRUE(unknown.is_error());
  const json page = unknown.error().to_json();
  EXPECT_EQ(page["code"], "api.http_error");
  EXPECT_EQ(page["params"]["status"], "404");

  backend_.fail_next(200, 1, "/organizations/my", R"([{"name":"A"}])");
  Answer bad = run("organizations_list", "{}");
  ASSERT_TRUE(bad.is_error());
  EXPECT_EQ(bad.error().code(), "generic");
  EXPECT_TRUE(bad.error().message().starts_with("Parse /organizations/my error: "));

  backend_.fail_next(401, 1, "/organizations/my");
  Answer signed_out = run("organizations_list", "{}");
  ASSERT_TRUE(signed_out.is_error());
  EXPECT_EQ(signed_out.error().code(), "auth.unauthorized");
}

}  // namespace
}  // namespace mk::commands

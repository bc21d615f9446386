// unit/commands/backend_rig.hpp: what the tests of the commands that call the backend share: a
// signed-in user on the backend test server, the application state over a real client, and a
// call of one row of the command table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands::test_rig {

class BackendCommandsTest : public ::testing::Test {
 protected:
  BackendCommandsTest() {
    api::ApiClientOptions o;
    o.base_url = backend_.url();
    o.proxy = std::make_shared<api::SystemProxy>([] { return api::ProxySettings{}; },
                                                 std::chrono::seconds(3), std::chrono::seconds(30));
    tokens_ = std::make_shared<auth::TokenStore>();
    user_ = backend_.add_user("anna@example.com", "Anna");
    pair_ = backend_.issue_tokens(user_);
    tokens_->set_tokens(pair_.access_token, pair_.refresh_token);
    state_ = AppState::create(std::make_shared<api::ApiClient>(tokens_, o), tokens_, nullptr,
                              dir_.path(), nullptr, clock_);
  }

  // The answer of row `command` to `args`; a backend call blocks, so the row is a task.
  Answer run(std::string_view command, const nlohmann::json& args) {
    for (const CommandRow& row : all_rows()) {
      if (row.name != command) continue;
      EXPECT_EQ(row.mode, Mode::Task) << "a backend call blocks";
      Call call(std::string(command), args, nullptr, injector_, executor_);
      return row.handler(call);
    }
    ADD_FAILURE() << "no row " << command;
    return nullptr;
  }
  // The same with the arguments as JSON text.
  Answer run(std::string_view command, const char* args) {
    return run(command, nlohmann::json::parse(args));
  }
  Answer run(std::string_view command, const std::string& args) {
    return run(command, nlohmann::json::parse(args));
  }

  std::string personal() const { return "personal-" + std::to_string(user_); }

  testing::FakeBackend backend_;
  testing::TempDir dir_;
  rt::ManualClock clock_;
  test::ManualExecutor executor_{clock_};
  std::int64_t user_ = 0;
  testing::TokenPair pair_;
  std::shared_ptr<auth::TokenStore> tokens_;
  std::shared_ptr<AppState> state_;
  const Injector injector_{.app_state = [this](shell::Application*) { return state_; },
                           .call_detector = [](shell::Application*) { return nullptr; }};
};

}  // namespace mk::commands::test_rig

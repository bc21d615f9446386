// A rejected token refresh ends the session: the listener drops the user's state before the pages
// hear "auth://session-expired". The backend test server rejects the refresh of a signed-in user.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "api/auth.hpp"
#include "app/startup_tasks.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/auth/sign_in_fixture.hpp"

namespace mk::app {
namespace {

using namespace std::chrono_literals;

// What the per-user state looked like when the event went out.
struct SeenAtEvent {
  bool drafts_active = false;
  bool mcp_clients_loaded = false;
  bool plan_verdict_kept = false;
};

class SessionExpiryTest : public testing::SignInTest {
 protected:
  void SetUp() override {
    user_ = add_user("anna@example.com", "secret-pass");
    const auto pair = backend_.issue_tokens(user_);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    auth::activate_draft_store(ctx(), user_);
    state_->mcp_server.plan_gate()->remember("org-1", std::nullopt);
    ASSERT_TRUE(draft_store_->is_active());
    ASSERT_TRUE(state_->mcp_server.client_registry()->file_path().has_value());
    // The access token has run out and the backend refuses to refresh it.
    backend_.expire_access_token(pair.access_token);
    backend_.revoke_refresh_token(pair.refresh_token);
  }

  EmitFn emit() {
    return [this](std::string event, nlohmann::json payload) {
      std::lock_guard lock(seen_mu_);
      ASSERT_EQ(event, "auth://session-expired");
      EXPECT_TRUE(payload.is_null());
      seen_.push_back({
          .drafts_active = draft_store_->is_active(),
          .mcp_clients_loaded = state_->mcp_server.client_registry()->file_path().has_value(),
          .plan_verdict_kept = state_->mcp_server.plan_gate()->holds("org-1"),
      });
      seen_cv_.notify_all();
    };
  }
  bool wait_events(std::size_t count) {
    std::unique_lock lock(seen_mu_);
    return seen_cv_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }

  std::int64_t user_ = 0;
  std::mutex seen_mu_;
  std::condition_variable seen_cv_;
  std::vector<SeenAtEvent> seen_;  // guarded by seen_mu_
};

TEST_F(SessionExpiryTest, RejectedRefreshUnloadsTheUsersStateBeforeTheEvent) {
  test::ManualExecutor executor(clock_);
  // Closing the broadcast ends the listener, so the executor can join it even after a failure.
  struct CloseOnExit {
    std::shared_ptr<rt::Signal> signal;
    ~CloseOnExit() { signal->close(); }
  } close_on_exit{client_->session_expired()};
  spawn_session_expired_listener(
      client_->session_expired()->subscribe(), [this] { return state_; }, emit(), executor);

  auto user = api::auth::get_user(*client_);
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(is_unauthorized(user.error())) << user.error().message();
  ASSERT_TRUE(wait_events(1));

  std::lock_guard lock(seen_mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].drafts_active);
  EXPECT_FALSE(seen_[0].mcp_clients_loaded);
  EXPECT_FALSE(seen_[0].plan_verdict_kept);
  EXPECT_FALSE(tokens_->has_tokens());
  EXPECT_EQ(log_.count_containing("auth: refresh rejected — session expired"), 1u);
}

}  // namespace
}  // namespace mk::app

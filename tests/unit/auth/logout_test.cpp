// Sign-out under the busy registry's rules, and the session checks.
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rt/busy.hpp"
#include "sign_in_fixture.hpp"

namespace mk::auth {
namespace {

using busy::BusyKind;
using nlohmann::json;

// Fixture that starts each test signed in: tokens held, draft store active for the user, default
// target org "org-1" and a plan-gate entry for "org-1". The two expect_ helpers check each of
// these pieces, so a sign-out must clear all of them and a refused one must leave them as they
// were.
class LogoutTest : public testing::SignInTest {
 protected:
  // Signed in as a user whose state is switched in, as after any sign-in.
  void SetUp() override {
    user_ = backend_.add_user("anna@example.com", "Anna");
    hold_tokens_of(user_);
    activate_draft_store(ctx(), user_);
    // Both the default org and the plan-gate entry are set here so that expect_signed_out can see
    // sign-out clear them.
    state_->default_target_org->set(std::string("org-1"));
    state_->mcp_server.plan_gate()->remember("org-1", std::nullopt);
    // Stops the test at once if activation failed, since every later check assumes an active
    // store.
    ASSERT_TRUE(draft_store_->is_active());
  }

  busy::BusyRegistry& registry() { return *state_->busy_registry; }
  // Inserts an entry with its kind's default TTL and an optional cancellation token. The returned
  // id is what registry().end() takes to remove the entry again.
  std::uint64_t add(BusyKind kind, std::optional<rt::CancellationToken> token = std::nullopt) {
    return registry().insert(kind, busy::default_ttl(kind), std::move(token));
  }

  // overlay_destroyed_ must be exactly 1, so this helper holds for only one sign-out per count. A
  // test that signs out twice resets the count first.
  void expect_signed_out() {
    EXPECT_FALSE(tokens_->has_tokens());
    EXPECT_FALSE(draft_store_->is_active());
    EXPECT_FALSE(state_->mcp_server.client_registry()->file_path().has_value());
    EXPECT_FALSE(state_->mcp_server.plan_gate()->holds("org-1"));
    EXPECT_FALSE(state_->default_target_org->get().has_value());
    EXPECT_EQ(overlay_destroyed_, 1);
  }
  // Besides the local state, no "/logout" request may have reached the backend. A refusal must
  // therefore be decided before the backend is told.
  void expect_untouched() {
    EXPECT_TRUE(tokens_->has_tokens());
    EXPECT_TRUE(draft_store_->is_active());
    EXPECT_TRUE(state_->mcp_server.client_registry()->file_path().has_value());
    EXPECT_EQ(state_->default_target_org->get(), std::optional<std::string>("org-1"));
    EXPECT_EQ(backend_.count("/logout"), 0u);
  }

  // Kept so a test can sign the same user in again after a sign-out.
  std::int64_t user_ = 0;
};

TEST_F(LogoutTest, RefusalsNameTheirKindsAndChangeNothing) {
  // Only its presence in the slot matters to sign-out; it is never called.
  static int placeholder = 0;
  // The deleter does nothing, because the pointee is the static int and not a heap object.
  auto recording = std::shared_ptr<audio::RecordingSession>(
      reinterpret_cast<audio::RecordingSession*>(&placeholder), [](audio::RecordingSession*) {});
  struct Row {
    const char* name;
    std::vector<BusyKind> kinds;
    bool with_tokens;
    bool recording_in_slot;
    bool force;
    std::string code;  // empty: proceeds
    std::string kinds_param;
  };
  // What the rows pin down. A Recording entry with a session in the slot blocks even a forced
  // sign-out. Under force, hard kinds block and only they are named: row two lists
  // "order_submit,app_update" and leaves out draft_upload. Without force, any soft entry needs
  // confirmation, with or without a token. A kind present twice is named once
  // ("file_import,llm_stream").
  const Row rows[] = {
      {"running recording, forced",
       {BusyKind::Recording},
       false,
       true,
       true,
       "logout_blocked",
       "recording"},
      {"hard and soft together",
       {BusyKind::DraftUpload, BusyKind::OrderSubmit, BusyKind::AppUpdate},
       true,
       false,
       true,
       "logout_blocked",
       "order_submit,app_update"},
      {"upload with a token",
       {BusyKind::DraftUpload},
       true,
       false,
       false,
       "logout_needs_confirm",
       "draft_upload"},
      {"soft without a token",
       {BusyKind::LlmStream},
       false,
       false,
       false,
       "logout_needs_confirm",
       "llm_stream"},
      {"same kind twice",
       {BusyKind::FileImport, BusyKind::FileImport, BusyKind::LlmStream},
       false,
       false,
       false,
       "logout_needs_confirm",
       "file_import,llm_stream"},
  };
  // Each row inserts its entries, tries a sign-out and ends every entry again, so the next row
  // starts with an empty registry.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint64_t> ids;
    for (BusyKind kind : row.kinds) {
      ids.push_back(
          add(kind, row.with_tokens ? std::optional(rt::CancellationToken()) : std::nullopt));
    }
    // Only the first row puts the placeholder session in the slot; the others clear it.
    state_->recording_session.session = row.recording_in_slot ? recording : nullptr;

    auto result = logout(ctx(), row.force);
    ASSERT_FALSE(result.ok());
    // The comparison covers the code and its "kinds" parameter together.
    EXPECT_EQ(result.error().api_code(),
              ApiErrorCode(row.code).with_param("kinds", row.kinds_param));
    expect_untouched();
    for (auto id : ids) registry().end(id);
  }
  // Empties the slot so the placeholder does not outlive the loop.
  state_->recording_session.session = nullptr;
  // The recording refusal leaves a log line, unlike the other refusals checked here.
  EXPECT_TRUE(log_.any_contains("logout blocked: recording"));
}

TEST_F(LogoutTest, RecordingEntryWithoutASessionIsIgnored) {
  // A Recording entry counts only while a session sits in the slot. Here the slot is empty, so
  // even an unforced sign-out goes through.
  add(BusyKind::Recording);
  ASSERT_TRUE(logout(ctx(), false).ok());
  expect_signed_out();
}

TEST_F(LogoutTest, ForcedSignOutCancelsSoftWorkAndClearsEverything) {
  // The test keeps its own handle on the token to see afterwards that the forced sign-out
  // cancelled it.
  rt::CancellationToken upload;
  add(BusyKind::DraftUpload, upload);
  // Caches an empty plan list, so the later check shows that sign-out drops the plan cache.
  state_->subscription_limits.apply_plans({});
  ASSERT_TRUE(state_->subscription_limits.plans_cached());

  auto result = logout(ctx(), true);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_TRUE(upload.is_cancelled());
  // Nobody ended the entry: sign-out went on after its wait.
  EXPECT_TRUE(
      log_.any_contains("logout: 1 soft operation(s) did not stop within 10s — proceeding"));
  expect_signed_out();
  EXPECT_FALSE(state_->subscription_limits.plans_cached());
  // The backend was told, with the access token still held at that moment.
  const auto requests = backend_.requests();
  const auto it = std::find_if(requests.begin(), requests.end(),
                               [](const auto& r) { return r.path == "/logout"; });
  ASSERT_NE(it, requests.end());
  EXPECT_TRUE(it->headers.count("Authorization"));
}

TEST_F(LogoutTest, SoftWorkWithoutATokenIsNotWaitedFor) {
  // The entry has no token, so there is nothing to cancel and nothing to wait for. The "did not
  // stop within 10s" line must not appear.
  add(BusyKind::TemplateWizard);
  ASSERT_TRUE(logout(ctx(), true).ok());
  EXPECT_FALSE(log_.any_contains("did not stop within 10s"));
  expect_signed_out();
}

TEST_F(LogoutTest, StuckDraftCheckDelaysTheDecisionOnly) {
  // A stale draft check, unforced: sign-out logs that the check is still running after 10s and
  // then refuses with logout_blocked.
  add(BusyKind::DraftCheckStale);
  auto result = logout(ctx(), false);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(log_.any_contains("logout: background draft check still running after 10s"));
  EXPECT_EQ(result.error().api_code().code(), "logout_blocked");
}

TEST_F(LogoutTest, WithoutRefreshTokenOrBackendStillSignsOut) {
  // Leaves only an access token unknown to the backend and no refresh token.
  tokens_->clear();
  tokens_->set_tokens("unknown-access-token", std::nullopt);
  ASSERT_FALSE(tokens_->get_refresh_token().has_value());
  ASSERT_TRUE(logout(ctx(), false).ok());
  const auto requests = backend_.requests();
  const auto it = std::find_if(requests.begin(), requests.end(),
                               [](const auto& r) { return r.path == "/logout"; });
  ASSERT_NE(it, requests.end());
  // The missing refresh token is sent as an empty string, not left out.
  EXPECT_EQ(json::parse(it->body), json({{"refresh_token", ""}}));
  expect_signed_out();

  // Backend unreachable: the local sign-out happens all the same.
  overlay_destroyed_ = 0;
  hold_tokens_of(user_);
  activate_draft_store(ctx(), user_);
  // Makes the backend's next request fail as if unreachable. The local sign-out must still
  // succeed.
  backend_.drop_next(1);
  ASSERT_TRUE(logout(ctx(), false).ok());
  EXPECT_FALSE(tokens_->has_tokens());
  EXPECT_FALSE(draft_store_->is_active());
}

// No SetUp override, so each test here starts with no tokens and no active store.
class SessionCheckTest : public testing::SignInTest {};

TEST_F(SessionCheckTest, NoTokensMeansNobodyAndNoRequest) {
  // With no tokens the answer is a successful "nobody", and the backend is not asked.
  auto user = current_user(ctx());
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user.value().has_value());
  EXPECT_EQ(backend_.count("/get-user"), 0u);
  EXPECT_FALSE(has_tokens(*tokens_));
}

TEST_F(SessionCheckTest, ActivatesAnInactiveStoreAndLeavesAnActiveOneOfTheSameUser) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  hold_tokens_of(id);
  auto user = current_user(ctx());
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(user.value().has_value());
  EXPECT_EQ(user.value()->id, id);
  EXPECT_EQ(draft_store_->user_id(), id);
  // "Integrity check" is logged once per store activation, so its count shows how many times the
  // store was activated.
  EXPECT_EQ(log_.count_containing("Integrity check"), 1u);

  ASSERT_TRUE(current_user(ctx()).ok());
  EXPECT_EQ(log_.count_containing("Integrity check"), 1u);  // not activated again
}

TEST_F(SessionCheckTest, StoreOfAnotherUserIsSwitchedToTheSignedInOne) {
  const auto first = backend_.add_user("anna@example.com", "Anna");
  const auto second = backend_.add_user("boris@example.com", "Boris");
  // The store is active for one user while the tokens belong to another, so current_user must
  // switch the store to the token holder.
  activate_draft_store(ctx(), first);
  hold_tokens_of(second);
  auto user = current_user(ctx());
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(draft_store_->user_id(), second);
}

TEST_F(SessionCheckTest, UnauthorizedDropsTokensAndTheUsersState) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  // The backend does not recognise this token, so the session check gets an unauthorized answer.
  // It reports nobody, drops the tokens and unloads the user's state, client registry file
  // included.
  tokens_->set_tokens("revoked", std::nullopt);
  activate_draft_store(ctx(), id);
  auto user = current_user(ctx());
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user.value().has_value());
  EXPECT_FALSE(tokens_->has_tokens());
  EXPECT_FALSE(draft_store_->is_active());
  EXPECT_FALSE(state_->mcp_server.client_registry()->file_path().has_value());
}

TEST_F(SessionCheckTest, OutageKeepsTheTokens) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  hold_tokens_of(id);
  // A dropped request is a network failure: it comes back as an error, not as "nobody", and the
  // tokens are kept.
  backend_.drop_next(1);
  auto user = current_user(ctx());
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(is_network(user.error()));
  EXPECT_TRUE(tokens_->has_tokens());
  EXPECT_TRUE(log_.any_contains("Failed to fetch user: Network("));
}

TEST_F(SessionCheckTest, TokensDroppedElsewhereUnloadTheUsersState) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  // The store is active but no tokens are held, so current_user unloads the store.
  activate_draft_store(ctx(), id);
  // As after a refused token refresh: the client cleared the tokens.
  auto user = current_user(ctx());
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(draft_store_->is_active());
}

TEST_F(SessionCheckTest, TraySeesTheFlag) {
  // Setting the flag both stores it in the atomic and triggers exactly one tray update.
  set_authenticated(ctx(), true);
  EXPECT_TRUE(state_->authenticated.load());
  EXPECT_EQ(tray_updates_, 1);
}

}  // namespace
}  // namespace mk::auth

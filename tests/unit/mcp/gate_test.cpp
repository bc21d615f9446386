// The plan gate: the pure verdicts as tables, then `check` against the backend test server: the
// summary's verdicts by reason, the fallback to the subscription when the summary is missing, the
// caches on a manual clock, failures that are never kept, and `clear`.
#include "mcp/gate.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/proxy.hpp"
#include "auth/token_store.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/clock.hpp"
#include "support/backend_client.hpp"

namespace mk::mcp::gate {
namespace {

using api::integrations::McpWorkspaceInfo;
using api::models::Subscription;
using api::models::SubscriptionPlan;
using api::models::SubscriptionState;
using errors::ToolError;
using std::nullopt;
using std::optional;
using std::string;
using std::chrono::seconds;

// "admitted" or the refusal's code and parameter, for readable comparisons.
string show(const Verdict& v) {
  // An empty Verdict means the workspace is admitted. Otherwise it holds the refusing ToolError,
  // shown as code(param). server_busy keeps its seconds apart from the parameter and so shows as
  // "server_busy()".
  if (!v) return "admitted";
  return string(v->code()) + "(" + v->param() + ")";
}

// Every entry has the same id and name. Only is_personal, the availability flag and the reason
// vary, and is_personal decides whether the label is "Personal" or the name.
McpWorkspaceInfo entry(bool personal, bool available, optional<string> reason) {
  return {.id = "w1",
          .name = "Команда",
          .is_personal = personal,
          .mcp_available = available,
          .reason = std::move(reason)};
}

// Only the code, the name and the feature list are set, because these are the only plan fields the
// gate's verdicts read here.
SubscriptionPlan plan(string code, string name, std::vector<string> features) {
  SubscriptionPlan p;
  p.code = std::move(code);
  p.name = std::move(name);
  p.entitlements.features = std::move(features);
  return p;
}

// A subscription state with a plan code and a seat flag. embedded, when given, is the plan carried
// inside the subscription itself.
SubscriptionState on(string plan_code, bool has_seat = true,
                     optional<SubscriptionPlan> embedded = nullopt) {
  Subscription sub;
  sub.plan_code = std::move(plan_code);
  sub.has_seat = has_seat;
  sub.plan = std::move(embedded);
  return {.subscription = std::move(sub)};
}

// verdict_from_server: no entry gives not_found. mcp_available admits whatever the reason says.
// The no_seat and subscription_required reasons take the workspace label. plan_no_mcp takes the
// plan name or "Free" when there is none. A missing reason gives other(mcp_unavailable). Any other
// reason, an empty one or one differing only in letter case, is passed into other as it stands.
TEST(GateVerdicts, FromTheSummary) {
  struct Row {
    const char* name;
    optional<McpWorkspaceInfo> entry;
    optional<string> plan_name;
    const char* expected;
  };
  const Row rows[] = {
      {"no entry", nullopt, nullopt, "not_found()"},
      {"available", entry(false, true, "no_seat"), nullopt, "admitted"},
      {"no seat, personal", entry(true, false, "no_seat"), nullopt, "no_seat(Personal)"},
      {"no seat, named", entry(false, false, "no_seat"), nullopt, "no_seat(Команда)"},
      {"plan with its name", entry(false, false, "plan_no_mcp"), "Профи", "plan_no_mcp(Профи)"},
      {"plan without a name", entry(false, false, "plan_no_mcp"), nullopt, "plan_no_mcp(Free)"},
      {"subscription required", entry(true, false, "subscription_required"), nullopt,
       "subscription_required(Personal)"},
      {"no reason", entry(false, false, nullopt), nullopt, "other(mcp_unavailable)"},
      {"empty reason", entry(false, false, ""), nullopt, "other()"},
      {"another reason", entry(false, false, "blocked"), nullopt, "other(blocked)"},
      {"reasons match exactly", entry(false, false, "No_Seat"), nullopt, "other(No_Seat)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The optional entry is turned into a pointer, with nullptr standing for no entry, which is
    // what verdict_from_server takes.
    EXPECT_EQ(show(verdict_from_server(r.entry ? &*r.entry : nullptr, r.plan_name)), r.expected);
  }
}

// The list holds two plans with code "pro". The rows expect the first, so lookup by code takes the
// earliest match. An embedded plan is used over the list, even when its code differs. The feature
// must be exactly "mcp". The seat is judged only for a plan that has it. An unknown code names its
// plan by the code.
TEST(GateVerdicts, FromTheSubscription) {
  const std::vector<SubscriptionPlan> plans = {plan("std", "Стандарт", {"reports"}),
                                               plan("pro", "Профи", {"reports", "mcp"}),
                                               plan("pro", "Второй", {})};
  struct Row {
    const char* name;
    SubscriptionState state;
    const char* verdict;
    const char* plan_name;
  };
  const Row rows[] = {
      {"no subscription", SubscriptionState{}, "subscription_required(ws)", "Free"},
      {"listed plan with mcp and a seat", on("pro"), "admitted", "Профи"},
      {"listed plan with mcp, no seat", on("pro", false), "no_seat(ws)", "Профи"},
      {"listed plan without mcp", on("std"), "plan_no_mcp(Стандарт)", "Стандарт"},
      {"unknown code", on("legacy"), "plan_no_mcp(legacy)", "legacy"},
      {"embedded plan wins over the list", on("pro", true, plan("pro", "Свой", {})),
       "plan_no_mcp(Свой)", "Свой"},
      {"embedded plan with mcp", on("std", false, plan("x", "Икс", {"mcp"})), "no_seat(ws)", "Икс"},
      {"features match exactly", on("up", true, plan("up", "Up", {"MCP", "mcp "})),
       "plan_no_mcp(Up)", "Up"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(show(fallback_verdict(r.state, plans, "ws")), r.verdict);
    // plan_name follows the same choice of plan and gives "Free" when there is no subscription at
    // all.
    EXPECT_EQ(plan_name(r.state, plans), r.plan_name);
  }
}

// --- Against the backend test server ------------------------------------------------------------

class GateCheck : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so backend_ and tokens_ exist before this body
  // uses them. The client is marked with the "mcp" surface, which SummaryVerdictsByReason checks
  // on each request. The test user's tokens are stored before any check runs.
  GateCheck() {
    client_ =
        std::make_shared<api::ApiClient>(tokens_, testing::backend_client_options(backend_.url()))
            ->with_surface("mcp");
    user_ = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user_);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
  }

  // The id of the user's personal workspace as the test backend forms it.
  string personal() const { return "personal-" + std::to_string(user_); }
  string check(const string& workspace) { return show(gate_.check(*client_, workspace)); }

  // These counters read how many requests the test backend received on each path. They show which
  // calls were answered from the gate's caches.
  std::size_t summaries() const { return backend_.count("/integrations/mcp"); }
  std::size_t states() const { return backend_.count("/subscription"); }
  std::size_t plan_lists() const { return backend_.count("/subscription/plans"); }

  // Changes the workspace's subscription as its owner reads it.
  void edit_subscription(const string& org, const std::function<void(nlohmann::json&)>& edit) {
    // Reads the subscription as stored, lets the caller edit its "subscription" member and drops
    // seats_summary before storing it again.
    auto state = nlohmann::json::parse(backend_.subscription(org));
    edit(state["subscription"]);
    state.erase("seats_summary");
    backend_.set_subscription(org, state.dump());
  }

  testing::FakeBackend backend_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  std::shared_ptr<api::ApiClient> client_;
  std::int64_t user_ = 0;
  // gate_ reads time only from this clock, which the tests advance by hand. clock_ is declared
  // before gate_ so that it exists when gate_ is built from it.
  rt::ManualClock clock_;
  PlanGate gate_{clock_};
};

// Each workspace exercises one reason: a seat on pro, a personal workspace without a subscription,
// a standard plan, a plan embedded in the subscription, an unknown plan code, a team whose other
// owner gave the user no seat, and an id that does not exist.
TEST_F(GateCheck, SummaryVerdictsByReason) {
  const string pro = backend_.add_organization(user_, "organization", {}, "Профи-команда");
  ASSERT_TRUE(backend_.start_subscription(pro, "pro"));
  ASSERT_TRUE(backend_.give_seat(pro, user_));
  const string standard = backend_.add_organization(user_, "organization", {}, "Стандарт-команда");
  ASSERT_TRUE(backend_.start_subscription(standard, "standard"));
  const string embedded = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(embedded, "standard"));
  edit_subscription(embedded, [](nlohmann::json& s) {
    s["plan"] = {{"code", "standard"},
                 {"name", "Встроенный"},
                 {"price_rub", 990},
                 {"entitlements", {{"features", nlohmann::json::array()}}}};
  });
  const string legacy = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(legacy, "standard"));
  edit_subscription(legacy, [](nlohmann::json& s) { s["plan_code"] = "legacy"; });
  const auto owner = backend_.add_user("boss@example.com", "Boss");
  const string team = backend_.add_organization(owner, "team", {user_}, "Команда");
  ASSERT_TRUE(backend_.start_subscription(team, "pro", 2));

  struct Row {
    string workspace;
    const char* expected;
  };
  const Row rows[] = {
      {pro, "admitted"},
      {personal(), "subscription_required(Personal)"},
      {standard, "plan_no_mcp(Стандарт)"},
      {embedded, "plan_no_mcp(Встроенный)"},
      {legacy, "plan_no_mcp(legacy)"},
      {team, "no_seat(Команда)"},
      {"no-such-workspace", "not_found()"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.workspace);
    EXPECT_EQ(check(r.workspace), r.expected);
  }
  // One summary request per workspace, because each verdict is decided once.
  EXPECT_EQ(summaries(), std::size(rows));
  // Only the three "plan_no_mcp" answers asked for a plan name; the list was asked once.
  EXPECT_EQ(states(), 3u);
  EXPECT_EQ(plan_lists(), 1u);

  // Refusals are kept like admissions.
  for (const auto& r : rows) EXPECT_EQ(check(r.workspace), r.expected);
  EXPECT_EQ(summaries(), std::size(rows));

  // Every request of the gate goes out through the client it was given.
  for (const auto& req : backend_.requests()) {
    SCOPED_TRACE(req.target);
    const auto type = req.headers.find("X-Client-Type");
    ASSERT_NE(type, req.headers.end());
    EXPECT_EQ(type->second, "desktop-mcp");
  }
}

TEST_F(GateCheck, VerdictsAreKeptSixtySeconds) {
  const string pro = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(pro, "pro"));
  ASSERT_TRUE(backend_.give_seat(pro, user_));
  EXPECT_EQ(check(pro), "admitted");
  // 59.999 s after the first decision the verdict is still served from the cache.
  clock_.advance(seconds(59) + std::chrono::milliseconds(999));
  EXPECT_EQ(check(pro), "admitted");
  EXPECT_EQ(summaries(), 1u);
  // Another workspace has its own entry.
  EXPECT_EQ(check(personal()), "subscription_required(Personal)");
  EXPECT_EQ(summaries(), 2u);

  // One more millisecond brings the age to exactly 60 s, and that already counts as expired.
  clock_.advance(std::chrono::milliseconds(1));
  // The subscription is removed so that the fresh answer differs from the cached one. This
  // organisation was added without a name, so its id serves as the label.
  backend_.set_subscription(pro, R"({"subscription":null})");
  // At 60 s the summary is asked again and its new answer counts (the workspace has no name).
  EXPECT_EQ(check(pro), "subscription_required(" + pro + ")");
  EXPECT_EQ(summaries(), 3u);
}

// clear forgets the verdicts and the plan list together. The second check asks the backend for
// both again.
TEST_F(GateCheck, ClearForgetsVerdictsAndPlans) {
  const string standard = backend_.add_organization(user_, "organization", {}, "S");
  ASSERT_TRUE(backend_.start_subscription(standard, "standard"));
  EXPECT_EQ(check(standard), "plan_no_mcp(Стандарт)");
  gate_.clear();
  EXPECT_EQ(check(standard), "plan_no_mcp(Стандарт)");
  EXPECT_EQ(summaries(), 2u);
  EXPECT_EQ(plan_lists(), 2u);
}

// With the summary unavailable, each verdict comes from the subscription state. The label is then
// the workspace id, even for a named workspace, while plan names still come from the plan list.
TEST_F(GateCheck, FallbackWhenTheSummaryIsMissing) {
  backend_.set_cloud_mcp_available(false);
  const string pro = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(pro, "pro"));
  ASSERT_TRUE(backend_.give_seat(pro, user_));
  const string seatless = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(seatless, "pro"));
  const string standard = backend_.add_organization(user_, "organization", {}, "Имя не видно");
  ASSERT_TRUE(backend_.start_subscription(standard, "standard"));

  struct Row {
    string workspace;
    string expected;
  };
  // Without the summary the workspace's id is its label.
  const Row rows[] = {
      {personal(), "subscription_required(" + personal() + ")"},
      {pro, "admitted"},
      {seatless, "no_seat(" + seatless + ")"},
      {standard, "plan_no_mcp(Стандарт)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.workspace);
    EXPECT_EQ(check(r.workspace), r.expected);
  }
  // One state request per workspace, with no summary to decide from.
  EXPECT_EQ(states(), std::size(rows));
  // The plan list is kept 600 s, and every use within that time renews it.
  EXPECT_EQ(plan_lists(), 1u);
  // At 599 s the 60-second verdict has expired, but the list is still in the cache. This use
  // renews the list's 600 seconds.
  clock_.advance(seconds(599));
  EXPECT_EQ(check(pro), "admitted");  // verdict expired: asks the state, list from the cache
  EXPECT_EQ(plan_lists(), 1u);
  // Another 599 s would be 1198 s since the list was fetched, but only 599 s since its last use,
  // so it is served again and renewed.
  clock_.advance(seconds(599));
  EXPECT_EQ(check(seatless), "no_seat(" + seatless + ")");
  EXPECT_EQ(plan_lists(), 1u);
  // A full 600 s since its last use, so the list is fetched again.
  clock_.advance(seconds(600));
  EXPECT_EQ(check(standard), "plan_no_mcp(Стандарт)");
  EXPECT_EQ(plan_lists(), 2u);
  // Only the verdict decided just now is still kept; the three older ones are asked again.
  const auto before = states();
  for (const auto& r : rows) EXPECT_EQ(check(r.workspace), r.expected);
  EXPECT_EQ(states(), before + 3);
}

TEST_F(GateCheck, MethodUnavailableAdmitsAndIsKept) {
  backend_.set_cloud_mcp_available(false);
  // With the summary unavailable, a method_unavailable answer from the subscription endpoint
  // admits, and that admission is kept like any verdict: the second check sends neither request.
  backend_.fail_next(400, -1, "/subscription", R"({"detail":[{"key":"method_unavailable"}]})");
  EXPECT_EQ(check(personal()), "admitted");
  EXPECT_EQ(check(personal()), "admitted");
  EXPECT_EQ(summaries(), 1u);
  EXPECT_EQ(states(), 1u);
}

// The summary refuses for lack of MCP on the plan. When the state cannot be read because its
// method is unavailable, the plan name falls back to "Free".
TEST_F(GateCheck, PlanNameFreeWhenTheSubscriptionMethodIsUnavailable) {
  const string standard = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(standard, "standard"));
  backend_.fail_next(400, -1, "/subscription", R"({"detail":[{"key":"method_unavailable"}]})");
  EXPECT_EQ(check(standard), "plan_no_mcp(Free)");
}

// Each row injects one failure, expects it as the verdict, then removes the fault and expects a
// different, fresh verdict.
TEST_F(GateCheck, FailuresAreNeverKept) {
  const string pro = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(pro, "pro"));
  ASSERT_TRUE(backend_.give_seat(pro, user_));
  const string standard = backend_.add_organization(user_);
  ASSERT_TRUE(backend_.start_subscription(standard, "standard"));

  struct Row {
    const char* name;
    std::function<void()> fault;
    string workspace;
    const char* expected;
  };
  const Row rows[] = {
      {"summary 500", [&] { backend_.fail_next(500, 1, "/integrations/mcp", "oops"); }, pro,
       "server(500)"},
      {"summary 429", [&] { backend_.fail_next(429, 1, "/integrations/mcp"); }, pro,
       "server_busy()"},
      {"summary 401", [&] { backend_.fail_next(401, 1, "/integrations/mcp"); }, pro,
       "not_signed_in()"},
      {"summary unreadable", [&] { backend_.fail_next(200, 1, "/integrations/mcp", "[1]"); }, pro,
       "other(Parse cloud mcp summary: error decoding response body)"},
      {"plan name: state 500", [&] { backend_.fail_next(500, -1, "/subscription"); }, standard,
       "server(500)"},
      {"fallback: state 500",
       [&] {
         backend_.set_cloud_mcp_available(false);
         backend_.fail_next(500, -1, "/subscription");
       },
       pro, "server(500)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared first so that an earlier row's cached verdict cannot answer this row.
    gate_.clear();
    r.fault();
    EXPECT_EQ(check(r.workspace), r.expected);
    // Undoes the injected failure and brings the summary back, so the next call can reach a real
    // decision.
    backend_.fail_next(0, 0);
    backend_.set_cloud_mcp_available(true);
    // Not kept: the next call asks again and decides.
    const auto asked = summaries();
    // A different answer together with one more summary request shows that the failure was not
    // kept.
    EXPECT_NE(check(r.workspace), r.expected);
    EXPECT_EQ(summaries(), asked + 1);
  }
}

// A 429 on the summary becomes server_busy. Its seconds are read through seconds() rather than
// through the parameter, which is empty.
TEST_F(GateCheck, ServerBusyKeepsTheSeconds) {
  backend_.fail_next(429, 1, "/integrations/mcp");
  const Verdict v = gate_.check(*client_, personal());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), ToolError::Kind::ServerBusy);
  EXPECT_EQ(v->seconds(), 30u);
}

}  // namespace
}  // namespace mk::mcp::gate

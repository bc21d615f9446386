// The page's subscription commands through their table rows, against the backend test server:
// the argument refusals, the recorder's limits that follow the states and plans the commands
// read (also right after a purchase, plan change or seat change), a purchase paid on the test
// server's page, a priced plan change, seats, and the backend's refusals as the page's codes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// 1'800'000 ms is 30 minutes. kStandardMs is 240 × 60'000 = 14'400'000 ms. limits() reports 0 when
// there is no length limit.
constexpr std::uint64_t kDefaultMs = 1'800'000;  // no subscription, or "free" without a plan
constexpr std::uint64_t kStandardMs = 240 * 60'000;
constexpr std::uint64_t kNoLimit = 0;

// A state with an active subscription on `plan`, as set_subscription takes it.
std::string active_on(const std::string& plan, std::uint32_t seats = 1) {
  // The period ends far in the future, so the subscription stays inside its period throughout the
  // tests. The card title and last four digits are what the logging test checks never reach the
  // log.
  return json{{"subscription",
               {{"plan_code", plan},
                {"status", "active"},
                {"period_start", "2026-12-01T00:00:00"},
                {"period_end", "2099-12-31T00:00:00"},
                {"quota", {{"limit_minutes", nullptr}, {"used_minutes", 0}}},
                {"cancelled", false},
                {"seats", seats}}},
              {"billing",
               {{"status", "active"},
                {"plan_code", plan},
                {"plan_name", plan},
                {"amount", "990.00"},
                {"currency", "RUB"},
                {"payment_method",
                 {{"type", "card"}, {"title", "•• 4242"}, {"card", {{"last4", "4242"}}}}}}}}
      .dump();
}

// Fixture that signs in as any user, runs commands expecting an answer or an error, reads the
// recorder's limits, takes checkout ids from redirect addresses and counts requests to the
// subscription routes.
class SubscriptionCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  void act_as(std::int64_t user) {
    // Tokens are issued once per user and cached in pairs_. Switching back to a user reuses the
    // same pair instead of issuing new ones.
    if (!pairs_.contains(user)) pairs_[user] = backend_.issue_tokens(user);
    tokens_->set_tokens(pairs_[user].access_token, pairs_[user].refresh_token);
  }

  ordered_json ok(std::string_view command, const json& args) {
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_value()) << command << " " << args.dump() << ": "
                              << (a.is_error() ? a.error().debug() : "a refusal");
    // On a refusal or error the test is marked failed but goes on with an empty value, so later
    // checks report their own mismatches.
    return a.is_value() ? a.value() : ordered_json();
  }
  // The page's error code of a command that must fail.
  std::string failed(std::string_view command, const json& args) {
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump()
                              << (a.is_value() ? ": " + a.value_text() : ": a refusal");
    // An empty code on success makes the caller's comparison with the expected code fail visibly.
    return a.is_error() ? a.error().code() : std::string();
  }

  std::pair<std::uint64_t, bool> limits() const {
    // The recording length in ms (0 for none) and whether the free plan applies.
    return {state_->subscription_limits.max_recording_ms(),
            state_->subscription_limits.free_plan()};
  }

  // The id of the test server's payment page behind a redirect address.
  std::string checkout_id(const ordered_json& redirect) {
    const std::string url = redirect.value("redirect_url", "");
    const std::string prefix = backend_.url() + "/_test/pay/";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    // std::min keeps substr from throwing when the address is shorter than the prefix. After the
    // failed expectation, the id is then empty.
    return url.substr(std::min(prefix.size(), url.size()));
  }

  // Requests that reached the subscription routes.
  std::size_t subscription_requests() const {
    std::size_t n = 0;
    // Counted by path prefix, so plans, seats and payments routes all count.
    for (const auto& r : backend_.requests()) n += r.path.starts_with("/subscription") ? 1 : 0;
    return n;
  }

  std::map<std::int64_t, testing::TokenPair> pairs_;
};

// Arguments that do not fit their kind stop the call before anything is sent.
TEST_F(SubscriptionCommandsTest, IllTypedArgumentsAreRefusedBeforeAnyRequest) {
  struct Row {
    const char* command;
    const char* args;
    const char* key;
  };
  const Row rows[] = {
      {"subscription_create", R"({"planCode":"pro","seats":-1})", "seats"},
      {"subscription_create", R"({"planCode":"pro","seats":2.5})", "seats"},
      {"subscription_create", R"({"planCode":"pro","seats":4294967296})", "seats"},
      {"subscription_create", R"({"planCode":"pro","seats":"3"})", "seats"},
      {"subscription_create", R"({"seats":3})", "planCode"},
      {"subscription_create", R"({"planCode":null})", "planCode"},
      {"subscription_create", R"({"planCode":"pro","promoCode":5})", "promoCode"},
      {"subscription_change_plan_preview", R"({"planCode":"pro","seats":-1})", "seats"},
      {"subscription_change_plan_preview", R"({"seats":2})", "planCode"},
      {"subscription_change_plan", R"({"planCode":"pro","seats":2.5})", "seats"},
      {"subscription_change_plan", R"({"planCode":"pro","seats":4294967296})", "seats"},
      {"subscription_change_plan", R"({"planCode":"pro","quoteId":7})", "quoteId"},
      {"subscription_change_plan", R"({"quoteId":"q-1"})", "planCode"},
      {"subscription_seat_assign", R"({})", "userId"},
      {"subscription_seat_assign", R"({"userId":-1})", "userId"},
      {"subscription_seat_assign", R"({"userId":1.5})", "userId"},
      {"subscription_seat_release", R"({"userId":"5"})", "userId"},
      {"subscription_seat_release", R"({"userId":18446744073709551616})", "userId"},
      {"subscription_set_system_off", R"({"off":"true"})", "off"},
      {"subscription_set_system_off", R"({})", "off"},
      {"subscription_get", R"({"organizationGuid":5})", "organizationGuid"},
      {"subscription_payments", R"({"organizationGuid":["a"]})", "organizationGuid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.command, row.args));
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_TRUE(a.refusal().text.starts_with(
        fmt::format("invalid args `{}` for command `{}`", row.key, row.command)))
        << a.refusal().text;
  }
  EXPECT_EQ(subscription_requests(), 0u);
  EXPECT_EQ(limits(), std::make_pair(kDefaultMs, true));
}

// The largest user id goes out digit for digit, not rounded through a double.
TEST_F(SubscriptionCommandsTest, SeatUserIdIsSentExactly) {
  const std::string team = backend_.add_organization(user_, "team", {}, "Team");
  backend_.set_subscription(team, active_on("standard", 2));
  for (const char* command : {"subscription_seat_assign", "subscription_seat_release"}) {
    SCOPED_TRACE(command);
    // Cleared before each command so that the first request seen is this command's own.
    backend_.reset_observations();
    // Nobody has that id: the backend's "item_not_found".
    EXPECT_EQ(failed(command, {{"userId", 18446744073709551615ULL}, {"organizationGuid", team}}),
              "subscription.not_found");
    const auto seen = backend_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().body,
              fmt::format(R"({{"organization_guid":"{}","user_id":18446744073709551615}})", team));
  }
}

// The recorder's limits follow every state and plan list the commands read, and the switch.
TEST_F(SubscriptionCommandsTest, LimitsFollowStatesPlansAndTheSwitch) {
  struct Step {
    const char* what;
    std::optional<std::string> backend_state;  // set on the personal workspace first
    const char* command;
    json args;
    std::uint64_t max_ms;
    bool free;
  };
  const Step steps[] = {
      {"no subscription yet", std::nullopt, "subscription_get", json::object(), kDefaultMs, true},
      {"the free plan, no plans cached", std::nullopt, "subscription_activate_free", json::object(),
       kDefaultMs, true},
      {"a paid plan the limits know nothing of yet: no limit", active_on("standard"),
       "subscription_get", json::object(), kNoLimit, false},
      {"the plans tell its length", std::nullopt, "subscription_plans", json::object(), kStandardMs,
       false},
      {"switched off",
       std::nullopt,
       "subscription_set_system_off",
       {{"off", true}},
       kNoLimit,
       false},
      {"a state read while off changes nothing", active_on("free"), "subscription_get",
       json::object(), kNoLimit, false},
      {"switched on: the last state applies",
       std::nullopt,
       "subscription_set_system_off",
       {{"off", false}},
       30 * 60'000,
       true},
      {"cancelling keeps the plan's limit", active_on("standard"), "subscription_cancel",
       json::object(), kStandardMs, false},
      {"resuming too", std::nullopt, "subscription_resume", json::object(), kStandardMs, false},
      {"pro sets no length", active_on("pro"), "subscription_get", json::object(), kNoLimit, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Steps without a state leave the backend's previous one in place.
    if (step.backend_state) backend_.set_subscription(personal(), *step.backend_state);
    ok(step.command, step.args);
    EXPECT_EQ(limits(), std::make_pair(step.max_ms, step.free));
  }
}

// A state read for another workspace than the running recording's is kept for that workspace
// but does not change the recorder's limits; "" is not the personal workspace.
TEST_F(SubscriptionCommandsTest, OnlyTheRecordingWorkspacesStateBecomesCurrent) {
  const std::string team = backend_.add_organization(user_, "team", {}, "Team");
  backend_.set_subscription(team, active_on("pro", 2));
  ASSERT_TRUE(backend_.give_seat(team, user_));
  auto& lim = state_->subscription_limits;

  lim.set_recording_org(std::nullopt);  // a recording counts against the personal workspace
  const ordered_json got = ok("subscription_get", {{"organizationGuid", team}});
  EXPECT_EQ(got["subscription"]["plan_code"], "pro");
  EXPECT_EQ(got["subscription"]["has_seat"], true);
  EXPECT_EQ(limits(), std::make_pair(kDefaultMs, true));
  EXPECT_FALSE(lim.cooldown_applies_for(team)) << "kept as the team's last state";

  backend_.set_subscription(personal(), active_on("pro"));
  ok("subscription_get", {{"organizationGuid", ""}});
  EXPECT_EQ(limits(), std::make_pair(kDefaultMs, true)) << "\"\" is not the personal workspace";

  lim.clear_recording_org();
  ok("subscription_get", {{"organizationGuid", team}});
  EXPECT_EQ(limits(), std::make_pair(kNoLimit, false));
}

// Once standard and its plans are cached, two 503s make both reads fail with "api.http_error".
// Each failure logs one warning, and the standard limit stays. fail_next's count of 2 is spent on
// exactly these two calls.
TEST_F(SubscriptionCommandsTest, FailedReadsLeaveTheLimitsAndWarn) {
  testing::LogCapture logs;
  backend_.set_subscription(personal(), active_on("standard"));
  ok("subscription_plans", json::object());
  ok("subscription_get", json::object());
  ASSERT_EQ(limits(), std::make_pair(kStandardMs, false));

  backend_.set_subscription(personal(), active_on("pro"));
  backend_.fail_next(503, 2, "/subscription");
  EXPECT_EQ(failed("subscription_get", json::object()), "api.http_error");
  EXPECT_EQ(failed("subscription_plans", json::object()), "api.http_error");
  EXPECT_EQ(limits(), std::make_pair(kStandardMs, false));
  EXPECT_EQ(logs.count_prefix("subscription_get failed: "), 1u);
  EXPECT_EQ(logs.count_prefix("subscription_plans failed: "), 1u);

  // A plan list that does not read fails as a whole and keeps the cached one.
  backend_.set_plans(R"([{"code":"standard","name":"S","entitlements":{}},{"code":"pro"}])");
  EXPECT_EQ(failed("subscription_plans", json::object()), "generic");
  EXPECT_EQ(limits(), std::make_pair(kStandardMs, false));
}

TEST_F(SubscriptionCommandsTest, GetLogsPlanStatusBillingAndQuotaOnly) {
  testing::LogCapture logs;
  ok("subscription_get", json::object());
  backend_.set_subscription(personal(), active_on("standard"));
  ok("subscription_get", json::object());
  ok("subscription_plans", json::object());
  // Exactly three lines from the subscription log target. Without a subscription the fields print
  // as None and null; with one, plan and status print and billing only as "present". The card
  // digits never appear.
  const auto lines = logs.messages_from("mirekoda_recorder::commands::subscription");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "subscription_get: plan=None status=None billing=null quota=None");
  EXPECT_TRUE(lines[1].starts_with(
      R"(subscription_get: plan=Some("standard") status=Some("active") billing=present quota=)"))
      << lines[1];
  EXPECT_EQ(lines[2], "subscription_plans: 3 plans");
  EXPECT_FALSE(logs.any_contains("4242"));
}

// Buying a plan: the page of the test server, paid through its button's address, makes the
// subscription active with billing, a card and a first payment.
TEST_F(SubscriptionCommandsTest, PurchasePaidOnItsPageBecomesActive) {
  // The promo code is sent with spaces around it and still applies, as the discounted first
  // payment shows.
  const ordered_json page =
      ok("subscription_create", {{"planCode", "pro"}, {"promoCode", " WELCOME "}});
  const std::string id = checkout_id(page);
  EXPECT_EQ(ok("subscription_get", json::object())["subscription"], nullptr)
      << "nothing changes before the payment";

  httplib::Client browser("127.0.0.1", backend_.port());
  const auto shown = browser.Get(("/_test/pay/" + id).c_str());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  // The payment page is served with its own text before it is paid.
  EXPECT_NE(shown->body.find("Оплата"), std::string::npos);
  const auto paid = browser.Post(("/_test/pay/" + id + "/complete").c_str());
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, 200);
  // Completing the same page a second time gives 404.
  EXPECT_EQ(browser.Post(("/_test/pay/" + id + "/complete").c_str())->status, 404)
      << "a page is paid once";

  const ordered_json state = ok("subscription_get", json::object());
  EXPECT_EQ(state["subscription"]["plan_code"], "pro");
  EXPECT_EQ(state["subscription"]["status"], "active");
  EXPECT_EQ(state["billing"]["amount"], "2490.00");
  EXPECT_EQ(state["billing"]["currency"], "RUB");
  EXPECT_EQ(state["billing"]["payment_method"]["title"], "•• 4242");
  EXPECT_EQ(limits(), std::make_pair(kNoLimit, false));

  const ordered_json payments = ok("subscription_payments", json::object());
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0]["kind"], "initial");
  // 2490.00 less 10 % is 2241.00.
  EXPECT_EQ(payments[0]["amount"], "2241.00") << "10 % off with the promo code";

  EXPECT_EQ(failed("subscription_create", {{"planCode", "standard"}}),
            "subscription.already_active");

  // A new card on the same kind of page.
  const std::string card = checkout_id(ok("subscription_update_card", json::object()));
  ASSERT_TRUE(backend_.complete_checkout(card));
  EXPECT_EQ(ok("subscription_get", json::object())["billing"]["payment_method"]["title"],
            "•• 4444");
  const ordered_json after = ok("subscription_payments", json::object());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["kind"], "card_update") << "newest first";
}

// A purchase, a plan change and its cancellation read the workspace's state again at once, so
// the recorder's limits do not wait for the next page read.
TEST_F(SubscriptionCommandsTest, ChangesRefreshTheLimitsAtOnce) {
  ok("subscription_plans", json::object());
  ASSERT_TRUE(backend_.complete_checkout(
      checkout_id(ok("subscription_create", {{"planCode", "standard"}}))));
  EXPECT_EQ(limits(), std::make_pair(kDefaultMs, true)) << "paid after the create's read";
  ok("subscription_get", json::object());
  ASSERT_EQ(limits(), std::make_pair(kStandardMs, false));

  // Upgrade: priced now, applied at once.
  const ordered_json up = ok("subscription_change_plan_preview", {{"planCode", "pro"}});
  EXPECT_EQ(up["kind"], "upgrade");
  // An upgrade quotes a charge now; the breakdown sets pro's 2490.00 against standard's 990.00.
  EXPECT_NE(up["charge_now"], nullptr);
  EXPECT_EQ(up["charge_now_breakdown"]["new_plan_amount"], "2490.00");
  EXPECT_EQ(up["charge_now_breakdown"]["current_plan_amount"], "990.00");
  EXPECT_EQ(up["payment_method"]["title"], "•• 4242");
  const ordered_json billing =
      ok("subscription_change_plan", {{"planCode", "pro"}, {"quoteId", up["quote_id"]}});
  EXPECT_EQ(billing["plan_code"], "pro");
  EXPECT_EQ(billing["amount"], "2490.00");
  EXPECT_EQ(limits(), std::make_pair(kNoLimit, false));
  EXPECT_EQ(ok("subscription_payments", json::object())[0]["kind"], "upgrade");

  // Downgrade: pending until the period ends, and taken back.
  const ordered_json down = ok("subscription_change_plan_preview", {{"planCode", "standard"}});
  EXPECT_EQ(down["kind"], "downgrade");
  // A downgrade charges nothing now.
  EXPECT_EQ(down["charge_now"], nullptr);
  const ordered_json pending =
      ok("subscription_change_plan", {{"planCode", "standard"}, {"quoteId", down["quote_id"]}});
  EXPECT_EQ(pending["plan_code"], "pro");
  EXPECT_EQ(pending["pending_plan_code"], "standard");
  EXPECT_EQ(ok("subscription_change_plan_cancel", json::object())["pending_plan_code"], nullptr);
  EXPECT_EQ(limits(), std::make_pair(kNoLimit, false));

  // The state was read after each of the four changes.
  std::size_t reads = 0;
  // The refreshes follow create, both change_plan calls and change_plan_cancel; previews send no
  // GET of /subscription.
  for (const auto& r : backend_.requests()) {
    reads += r.method == "GET" && r.path == "/subscription" ? 1 : 0;
  }
  EXPECT_EQ(reads, 5u) << "one page read and four refreshes";
}

// In a team the price is the plan's times the seats: more seats on the same plan is an upgrade,
// fewer seats on a dearer plan may be a downgrade, which waits for the period's end.
TEST_F(SubscriptionCommandsTest, TeamChangesArePricedBySeats) {
  struct Row {
    const char* from;
    std::uint32_t from_seats;
    const char* to;
    std::uint32_t to_seats;
    const char* kind;
  };
  const Row rows[] = {
      {"standard", 2, "standard", 3, "upgrade"},
      {"standard", 2, "pro", 1, "upgrade"},
      {"pro", 1, "standard", 2, "downgrade"},
      {"standard", 3, "standard", 2, "downgrade"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}x{} -> {}x{}", row.from, row.from_seats, row.to, row.to_seats));
    // A new team for every row, so no row starts from another's subscription.
    const std::string team = backend_.add_organization(user_, "team", {}, "Team");
    ASSERT_TRUE(backend_.complete_checkout(checkout_id(
        ok("subscription_create",
           {{"planCode", row.from}, {"seats", row.from_seats}, {"organizationGuid", team}}))));
    const ordered_json bought = ok("subscription_get", {{"organizationGuid", team}});
    EXPECT_EQ(bought["subscription"]["has_seat"], true) << "the owner holds a seat";
    EXPECT_EQ(bought["seats_summary"]["seats"], row.from_seats);

    const json change = {{"planCode", row.to}, {"seats", row.to_seats}, {"organizationGuid", team}};
    const ordered_json preview = ok("subscription_change_plan_preview", change);
    EXPECT_EQ(preview["kind"], row.kind);
    const bool upgrade = std::string(row.kind) == "upgrade";
    // Only an upgrade carries a charge now and a seat breakdown.
    EXPECT_EQ(preview["charge_now"].is_null(), !upgrade);
    if (upgrade) {
      EXPECT_EQ(preview["charge_now_breakdown"]["new_seats"], row.to_seats);
      EXPECT_EQ(preview["charge_now_breakdown"]["current_seats"], row.from_seats);
    }
    json confirm = change;
    confirm["quoteId"] = preview["quote_id"];
    const ordered_json billing = ok("subscription_change_plan", confirm);
    const ordered_json after = ok("subscription_get", {{"organizationGuid", team}});
    if (upgrade) {
      EXPECT_EQ(billing["plan_code"], row.to);
      EXPECT_EQ(after["subscription"]["seats"], row.to_seats);
    } else {
      EXPECT_EQ(billing["plan_code"], row.from);
      EXPECT_EQ(billing["pending_plan_code"], row.to);
      EXPECT_EQ(after["subscription"]["seats"], row.from_seats);
    }
  }
}

// The refresh is a courtesy: the change succeeded, so a state that cannot be read only warns.
TEST_F(SubscriptionCommandsTest, FailedRefreshWarnsAndTheChangeStands) {
  testing::LogCapture logs;
  const auto olga = backend_.add_user("olga@example.com", "Olga");
  const std::string team = backend_.add_organization(user_, "team", {olga}, "Team");
  // A seat summary the reader refuses: every state read of this workspace fails.
  json broken = json::parse(active_on("standard", 2));
  broken["seats_summary"] = {{"seats", "two"}};
  backend_.set_subscription(team, broken.dump());

  Answer a = run("subscription_seat_assign", {{"userId", olga}, {"organizationGuid", team}});
  ASSERT_TRUE(a.is_value()) << (a.is_error() ? a.error().debug() : "a refusal");
  // The assignment still answers null: the failed refresh only logs a warning and leaves the
  // default limits.
  EXPECT_EQ(a.value(), nullptr);
  EXPECT_EQ(logs.count_prefix("subscription_seat_assign: limits refresh failed: "), 1u);
  EXPECT_EQ(limits(), std::make_pair(kDefaultMs, true));
}

// Two seats in a team of three. The owner takes one, which ends the team's cooldown, and Olga
// takes the other. Ivan is then refused for lack of seats. Olga, made admin, can release the
// owner's seat. Ivan, given no role, is refused with HTTP 403. Afterwards the owner has no seat
// and the cooldown applies again.
TEST_F(SubscriptionCommandsTest, SeatsAreGivenTakenAndCounted) {
  const auto olga = backend_.add_user("olga@example.com", "Olga");
  const auto ivan = backend_.add_user("ivan@example.com", "Ivan");
  const std::string team = backend_.add_organization(user_, "team", {olga, ivan}, "Team");
  backend_.set_member_role(team, olga, "admin");
  backend_.set_subscription(team, active_on("standard", 2));
  const json in_team = {{"organizationGuid", team}};
  auto& lim = state_->subscription_limits;

  EXPECT_TRUE(lim.cooldown_applies_for(team)) << "nothing known of the team yet";
  EXPECT_EQ(ok("subscription_seat_assign", {{"userId", user_}, {"organizationGuid", team}}),
            nullptr);
  EXPECT_FALSE(lim.cooldown_applies_for(team)) << "the refreshed state has my seat";
  ok("subscription_seat_assign", {{"userId", olga}, {"organizationGuid", team}});
  EXPECT_EQ(failed("subscription_seat_assign", {{"userId", ivan}, {"organizationGuid", team}}),
            "subscription.no_free_seats");

  const ordered_json seats = ok("subscription_seats", in_team);
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_EQ(seats[0]["user_id"], user_);
  EXPECT_EQ(seats[1]["user_id"], olga);
  // Two seats, both assigned, none free, and Ivan as the one member without a seat.
  EXPECT_EQ(ok("subscription_get", in_team)["seats_summary"],
            ordered_json::parse(R"({"seats":2,"assigned":2,"free":0,"members_without_seat":1})"));

  // An admin gives seats too; an editor may not.
  act_as(olga);
  ok("subscription_seat_release", {{"userId", user_}, {"organizationGuid", team}});
  act_as(ivan);
  Answer refused = run("subscription_seat_assign", {{"userId", ivan}, {"organizationGuid", team}});
  ASSERT_TRUE(refused.is_error());
  EXPECT_EQ(refused.error().code(), "api.http_error");
  // The backend's 403 reaches the page as a generic HTTP error, with the status kept in the code's
  // parameters.
  EXPECT_EQ(refused.error().api_code().params().at("status"), "403");

  act_as(user_);
  // The released seat is still listed first, now with a null user.
  EXPECT_EQ(ok("subscription_seats", in_team)[0]["user_id"], nullptr);
  EXPECT_EQ(ok("subscription_get", in_team)["subscription"]["has_seat"], false);
  EXPECT_TRUE(lim.cooldown_applies_for(team));
}

// The backend's refusals reach the page as the subscription area's codes, and leave the limits.
TEST_F(SubscriptionCommandsTest, RefusalsReachThePageAsTheirCodes) {
  struct Row {
    const char* what;
    std::optional<std::string> personal_state;
    const char* command;
    json args;
    const char* code;
  };
  const Row rows[] = {
      {"free twice", active_on("free"), "subscription_activate_free", json::object(),
       "subscription.already_active"},
      {"buying while paid",
       active_on("pro"),
       "subscription_create",
       {{"planCode", "standard"}},
       "subscription.already_active"},
      {"an unknown plan",
       std::nullopt,
       "subscription_create",
       {{"planCode", "gold"}},
       "subscription.plan_not_found"},
      {"the free plan is not sold",
       std::nullopt,
       "subscription_create",
       {{"planCode", "free"}},
       "subscription.plan_not_purchasable"},
      {"an unknown promo",
       std::nullopt,
       "subscription_create",
       {{"planCode", "pro"}, {"promoCode", "NOPE"}},
       "subscription.promo_not_found"},
      {"a bad billing address",
       std::nullopt,
       "subscription_create",
       {{"planCode", "pro"}, {"billingEmail", "not-an-address"}},
       "subscription.billing_email_invalid"},
      {"resuming what runs", active_on("pro"), "subscription_resume", json::object(),
       "subscription.not_canceled"},
      {"the same plan again",
       active_on("pro"),
       "subscription_change_plan_preview",
       {{"planCode", "pro"}},
       "subscription.plan_unchanged"},
      {"nothing to take back", active_on("pro"), "subscription_change_plan_cancel", json::object(),
       "subscription.plan_not_cancellable"},
      {"seats of a personal workspace", active_on("pro"), "subscription_seats", json::object(),
       "subscription.org_required"},
      {"a card without a subscription", std::nullopt, "subscription_update_card", json::object(),
       "subscription.not_found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // "{}" stands for no subscription, so no row inherits an earlier row's state.
    backend_.set_subscription(personal(), row.personal_state.value_or("{}"));
    const auto before = limits();
    EXPECT_EQ(failed(row.command, row.args), row.code);
    EXPECT_EQ(limits(), before);
  }
}

// A quote confirms a change only once and only while it holds. An expired quote and an unknown id
// both give "subscription.quote_expired", and the limits stay as they were.
TEST_F(SubscriptionCommandsTest, AQuoteConfirmsOnlyWhileItHolds) {
  backend_.set_subscription(personal(), active_on("standard"));
  ok("subscription_get", json::object());
  const auto before = limits();

  const ordered_json first = ok("subscription_change_plan_preview", {{"planCode", "pro"}});
  // Every quote issued so far stops holding, including the first one.
  backend_.expire_quotes();
  EXPECT_EQ(
      failed("subscription_change_plan", {{"planCode", "pro"}, {"quoteId", first["quote_id"]}}),
      "subscription.quote_expired");
  EXPECT_EQ(failed("subscription_change_plan", {{"planCode", "pro"}, {"quoteId", "q-unknown"}}),
            "subscription.quote_expired");
  EXPECT_EQ(limits(), before);

  const ordered_json second = ok("subscription_change_plan_preview", {{"planCode", "pro"}});
  ok("subscription_change_plan", {{"planCode", "pro"}, {"quoteId", second["quote_id"]}});
  const ordered_json down = ok("subscription_change_plan_preview", {{"planCode", "standard"}});
  const json confirm = {{"planCode", "standard"}, {"quoteId", down["quote_id"]}};
  // The downgrade confirmation succeeds once; the identical call right after is refused.
  ok("subscription_change_plan", confirm);
  EXPECT_EQ(failed("subscription_change_plan", confirm), "subscription.quote_expired")
      << "a quote is spent once";
}

}  // namespace
}  // namespace mk::commands

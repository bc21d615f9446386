/*
 * Checks SubscriptionLimits, which turns a subscription state, an optional cached plan list and a
 * local off switch into two atomic cells: the maximum recording length in ms, and whether the plan
 * counts as free. A recorder can keep those cells through handles(). A command's state and a
 * poller's state are both recomputed into the cells. The recording org and a ten-second hold after
 * each command decide whether a state is taken at all, and the off switch overrides the result.
 * States remembered per workspace answer whether the cooldown applies, and note_workspaces lets
 * the personal space be named by none or by its workspace id. Sign-out clears everything except
 * the off switch.
 */
#include "state/subscription_limits.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mk {
namespace {

using api::models::Subscription;
using api::models::SubscriptionPlan;
using api::models::SubscriptionState;
using Minutes = std::optional<std::uint32_t>;
using Org = std::optional<std::string>;

// Seconds value for the fixture clock; poller tests pass times relative to it.
constexpr std::uint64_t kNow = 1'700'000'000;
// 30 minutes in ms, reported when no plan sets a limit.
constexpr std::uint64_t kDefault = 1'800'000;

// Builds a catalogue entry. A null max_minutes means no limit, which the rows show reads as 0 ms.
SubscriptionPlan plan(std::string code, Minutes max_minutes) {
  SubscriptionPlan p;
  p.code = std::move(code);
  p.entitlements.max_recording_minutes = max_minutes;
  return p;
}

// A state with no subscription in it, which is not the same as no state at all.
SubscriptionState no_subscription() { return {}; }

// The subscription names its plan only by code, so the limit must come from the cached list.
SubscriptionState sub(std::string plan_code, bool has_seat = true) {
  Subscription s;
  s.plan_code = std::move(plan_code);
  s.has_seat = has_seat;
  SubscriptionState st;
  st.subscription = std::move(s);
  return st;
}

// The subscription carries its own plan, which the rows show is used ahead of any cached list.
SubscriptionState sub_embedding(std::string plan_code, Minutes max_minutes) {
  auto st = sub(plan_code);
  st.subscription->plan = plan(std::move(plan_code), max_minutes);
  return st;
}

class SubscriptionLimitsTest : public ::testing::Test {
 protected:
  rt::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Built from clock_, which is initialised first because it is declared first.
  SubscriptionLimits limits_{clock_};
};

TEST_F(SubscriptionLimitsTest, FreshLimits) {
  EXPECT_EQ(limits_.max_recording_ms(), kDefault);
  EXPECT_TRUE(limits_.free_plan());
  EXPECT_FALSE(limits_.plans_cached());
  EXPECT_EQ(limits_.recording_org(), RecordingOrg{});
  // handles() gives the same cells the getters read, and later tests rely on them staying live.
  auto handles = limits_.handles();
  EXPECT_EQ(handles.max_recording_ms->load(), kDefault);
  EXPECT_TRUE(handles.free_plan->load());
}

struct RecomputeRow {
  const char* name;
  std::optional<SubscriptionState> state;
  std::optional<std::vector<SubscriptionPlan>> plans;
  bool system_off;
  std::uint64_t max_ms;
  bool free_plan;
};

TEST(SubscriptionLimitsRecompute, DerivesBothCells) {
  // uint32 max minutes times 60'000 needs 64 bits, so this row checks that the product is taken in
  // uint64 and does not wrap.
  constexpr std::uint32_t kMaxMinutes = std::numeric_limits<std::uint32_t>::max();
  // The two "team" entries, at 90 and 10 minutes, show that the first match in list order wins: 90
  // minutes gives 5'400'000 ms.
  const std::vector<SubscriptionPlan> catalogue = {plan("free", 120), plan("pro", std::nullopt),
                                                   plan("team", 90), plan("team", 10)};
  // As the rows show: the off switch gives 0 and not free. No state, or no subscription, gives the
  // default and free. An embedded plan wins over the list; otherwise the first cached plan with
  // the same code is used. The exact code "free" with no match gives the default. Any other code,
  // including "Free", gives 0. The free flag follows only the exact code "free", even when an
  // embedded plan sets the limit.
  const RecomputeRow rows[] = {
      {"no state", std::nullopt, std::nullopt, false, kDefault, true},
      {"no state, plans cached", std::nullopt, catalogue, false, kDefault, true},
      {"state without subscription", no_subscription(), catalogue, false, kDefault, true},
      {"embedded plan 60 min", sub_embedding("pro", 60), std::nullopt, false, 3'600'000, false},
      {"embedded plan without limit", sub_embedding("pro", std::nullopt), std::nullopt, false, 0,
       false},
      {"embedded plan wins over the list", sub_embedding("free", 60), catalogue, false, 3'600'000,
       true},
      {"embedded plan at the largest minutes", sub_embedding("x", kMaxMinutes), std::nullopt, false,
       std::uint64_t{kMaxMinutes} * 60'000, false},
      {"cached free plan 120 min", sub("free"), catalogue, false, 7'200'000, true},
      {"cached plan without limit", sub("pro"), catalogue, false, 0, false},
      {"first matching plan in list order", sub("team"), catalogue, false, 5'400'000, false},
      {"free without list", sub("free"), std::nullopt, false, kDefault, true},
      {"free with empty list", sub("free"), std::vector<SubscriptionPlan>{}, false, kDefault, true},
      {"capitalised Free without list", sub("Free"), std::nullopt, false, 0, false},
      {"capitalised Free with list", sub("Free"), catalogue, false, 0, false},
      {"paid code without list", sub("pro"), std::nullopt, false, 0, false},
      {"paid code not in list", sub("gold"), catalogue, false, 0, false},
      {"system off, no state", std::nullopt, std::nullopt, true, 0, false},
      {"system off, free plan", sub("free"), catalogue, true, 0, false},
      {"system off, embedded plan", sub_embedding("pro", 60), std::nullopt, true, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh limits object per row, since plans and state carry over between calls.
    rt::ManualClock clock;
    SubscriptionLimits limits(clock);
    if (row.plans) limits.apply_plans(*row.plans);
    if (row.state) {
      // With no recording org, any state is taken, so apply_state must return true here.
      ASSERT_TRUE(limits.apply_state(std::nullopt, *row.state));
    }
    // Set after the state so the rows show that the switch overrides whatever the state chose.
    limits.set_system_off(row.system_off);
    EXPECT_EQ(limits.max_recording_ms(), row.max_ms);
    EXPECT_EQ(limits.free_plan(), row.free_plan);
    // An empty list still counts as cached.
    EXPECT_EQ(limits.plans_cached(), row.plans.has_value());
  }
}

TEST_F(SubscriptionLimitsTest, CellsFollowChangesThatTheRecorderAlreadyHolds) {
  // Handles taken before the changes must follow every recompute, including switching off and back
  // on.
  auto handles = limits_.handles();  // taken at recording start
  limits_.apply_state(std::nullopt, sub_embedding("pro", 60));
  EXPECT_EQ(handles.max_recording_ms->load(), 3'600'000u);
  EXPECT_FALSE(handles.free_plan->load());

  limits_.set_system_off(true);
  EXPECT_EQ(handles.max_recording_ms->load(), 0u);
  EXPECT_FALSE(handles.free_plan->load());
  limits_.apply_state(std::nullopt, sub("free"));  // off wins over a new state too
  EXPECT_EQ(handles.max_recording_ms->load(), 0u);

  limits_.set_system_off(false);
  // Switching back recomputes from the last state, sub("free"), giving the default and free.
  EXPECT_EQ(handles.max_recording_ms->load(), kDefault);
  EXPECT_TRUE(handles.free_plan->load());
}

TEST_F(SubscriptionLimitsTest, ApplyPlansReplacesTheCachedList) {
  limits_.apply_state(std::nullopt, sub("pro"));
  // The state names "pro" with no embedded plan, so the limit comes from the list: 30 minutes is
  // 1'800'000 ms, then 45 minutes is 2'700'000 ms.
  limits_.apply_plans({plan("pro", 30)});
  EXPECT_EQ(limits_.max_recording_ms(), 1'800'000u);
  limits_.apply_plans({plan("pro", 45)});
  EXPECT_EQ(limits_.max_recording_ms(), 2'700'000u);
  // An empty list is still a cached list, and a paid code with no match reads as 0.
  limits_.apply_plans({});
  EXPECT_TRUE(limits_.plans_cached());
  EXPECT_EQ(limits_.max_recording_ms(), 0u);
}

struct OrgRow {
  const char* name;
  std::optional<Org> recording;  // none: no recording; inner none: the personal space
  Org applied;
  // Whether apply_state takes the state into the cells.
  bool becomes_current;
};

TEST_F(SubscriptionLimitsTest, RunningRecordingOnlyTakesStatesOfItsWorkspace) {
  // A state is taken when no recording runs, or when its space equals the recording's. With no
  // workspace list noted, the empty id is not the personal space here, although the cooldown
  // memory files both under one entry.
  const OrgRow rows[] = {
      {"no recording, personal", std::nullopt, std::nullopt, true},
      {"no recording, workspace", std::nullopt, "B", true},
      {"personal, personal", Org(), std::nullopt, true},
      {"personal, workspace", Org(), "B", false},
      {"personal, workspace with empty id", Org(), "", false},
      {"workspace A, A", Org("A"), "A", true},
      {"workspace A, B", Org("A"), "B", false},
      {"workspace A, personal", Org("A"), std::nullopt, false},
      {"workspace with empty id, personal", Org(""), std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rt::ManualClock clock;
    SubscriptionLimits limits(clock);
    if (row.recording) limits.set_recording_org(*row.recording);
    EXPECT_EQ(limits.apply_state(row.applied, sub_embedding("pro", 60)), row.becomes_current);
    // A refused state leaves the default, so the limit shows which way apply_state went.
    EXPECT_EQ(limits.max_recording_ms(), row.becomes_current ? 3'600'000u : kDefault);
    // Remembered either way, so the cooldown question for that workspace uses it.
    EXPECT_FALSE(limits.cooldown_applies_for(row.applied));
  }
}

// The page names the personal space by none when it reads its subscription and by its workspace
// id as the recording target: once the workspace list told the id, both are one space.
TEST_F(SubscriptionLimitsTest, ThePersonalSpaceHasOneKeyUnderEitherName) {
  // Builds a listed organization from an id, a type and an owner id.
  auto workspace = [](std::string guid, std::string type, std::int64_t owner) {
    api::models::Organization o;
    o.guid = std::move(guid);
    o.type = std::move(type);
    o.owner = api::models::OrganizationOwner{.id = owner};
    return o;
  };
  // "Q" is a colleague's personal space, listed to the user (it must not count as theirs).
  const std::vector<api::models::Organization> listed = {
      workspace("Q", "personal", 7), workspace("T", "team", 42), workspace("P", "personal", 42)};
  // For user 42, "P" is personal and owned by 42, so "P" and none name one space. "Q" is personal
  // but owned by 7, and "T" is a team, so neither joins it.
  const OrgRow rows[] = {
      {"recording in P, the personal state", Org("P"), std::nullopt, true},
      {"recording personal, P's state", Org(), "P", true},
      {"recording in P, P's state", Org("P"), "P", true},
      {"recording in P, the team's state", Org("P"), "T", false},
      {"recording in P, the empty id's state", Org("P"), "", false},
      {"recording in a colleague's Q, the personal state", Org("Q"), std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rt::ManualClock clock;
    SubscriptionLimits limits(clock);
    // 42 is the signed-in user's id, compared against each workspace's owner.
    limits.note_workspaces(listed, 42);
    limits.set_recording_org(*row.recording);
    EXPECT_EQ(limits.apply_state(row.applied, sub_embedding("free", 5)), row.becomes_current);
    // The embedded free plan of 5 minutes gives 300'000 ms when the state is taken.
    EXPECT_EQ(limits.max_recording_ms(), row.becomes_current ? 300'000u : kDefault);
  }

  // The fixture object repeats the mapping to check that the cooldown memory uses the same key for
  // both names.
  limits_.note_workspaces(listed, 42);
  limits_.remember_org_state(std::nullopt, sub("pro", true));
  EXPECT_FALSE(limits_.cooldown_applies_for("P")) << "one entry for both names";
  limits_.remember_org_state("P", sub("free", true));
  // Remembering under "P" overwrites the entry stored under none, so the free plan now makes the
  // cooldown apply to the personal space.
  EXPECT_TRUE(limits_.cooldown_applies_for(std::nullopt));
  // Nobody signed in, or signed out: no workspace is the personal space any more.
  limits_.note_workspaces(listed, std::nullopt);
  // Without a user id, the listed "P" no longer matches any owner.
  EXPECT_FALSE(limits_.is_personal("P"));
  limits_.note_workspaces(listed, 42);
  limits_.clear_for_sign_out();
  // clear_for_sign_out also drops the noted list, while none stays personal.
  EXPECT_FALSE(limits_.is_personal("P"));
  EXPECT_TRUE(limits_.is_personal(std::nullopt));
}

TEST_F(SubscriptionLimitsTest, RecordingEndLetsOtherWorkspacesApplyAgain) {
  limits_.set_recording_org(std::string("A"));
  EXPECT_EQ(limits_.recording_org(), (RecordingOrg{RecordingOrg::Kind::Workspace, "A"}));
  // Refused while "A" is recording.
  EXPECT_FALSE(limits_.apply_state("B", sub("pro")));
  limits_.clear_recording_org();
  EXPECT_EQ(limits_.recording_org(), RecordingOrg{});
  EXPECT_TRUE(limits_.apply_state("B", sub("pro")));
  // Taken once the org is cleared; sub("pro") with no plan list gives 0.
  EXPECT_EQ(limits_.max_recording_ms(), 0u);
}

TEST_F(SubscriptionLimitsTest, PollerWaitsTenSecondsAfterACommand) {
  // The command's apply records kNow as its time, and poller states are refused until ten seconds
  // after it.
  ASSERT_TRUE(limits_.apply_state(std::nullopt, sub_embedding("pro", 60)));  // at kNow
  const auto polled = sub_embedding("pro", 20);

  EXPECT_FALSE(limits_.apply_state_from_poller_at(polled, kNow + 9));
  EXPECT_FALSE(limits_.apply_state_from_poller_at(polled, kNow - 100));  // clock went back
  EXPECT_EQ(limits_.max_recording_ms(), 3'600'000u);

  // At exactly kNow + 10 the hold has passed, and the 20-minute plan gives 1'200'000 ms.
  EXPECT_TRUE(limits_.apply_state_from_poller_at(polled, kNow + 10));
  EXPECT_EQ(limits_.max_recording_ms(), 1'200'000u);
  // The poller's own apply does not restart the ten seconds.
  EXPECT_TRUE(limits_.apply_state_from_poller_at(sub("free"), kNow + 11));
  EXPECT_EQ(limits_.max_recording_ms(), kDefault);
  // Nor does it remember the state per workspace.
  EXPECT_FALSE(limits_.cooldown_applies_for(std::nullopt));  // still the command's paid state
}

TEST_F(SubscriptionLimitsTest, CommandWithUnreadableClockLetsThePollerThrough) {
  // With the clock before 1970, the command has no usable time to record, so no hold is set and
  // the poller at kNow is taken at once.
  clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
  ASSERT_TRUE(limits_.apply_state(std::nullopt, sub("free")));
  EXPECT_TRUE(limits_.apply_state_from_poller_at(sub("pro"), kNow));
  // The poller's "pro" with no plan list gives 0.
  EXPECT_EQ(limits_.max_recording_ms(), 0u);
}

struct CooldownRow {
  const char* name;
  std::optional<SubscriptionState> remembered;  // none: workspace never seen
  bool system_off;
  bool applies;
};

TEST(SubscriptionLimitsCooldown, AppliesForFreeOrSeatlessWorkspaces) {
  // The cooldown applies to a workspace never seen, one with no subscription, a plan coded exactly
  // "free", or a paid plan without a seat. The off switch turns it off in every case.
  const CooldownRow rows[] = {
      {"never seen", std::nullopt, false, true},
      {"never seen, system off", std::nullopt, true, false},
      {"paid with seat", sub("pro", true), false, false},
      {"paid without seat", sub("pro", false), false, true},
      {"free with seat", sub("free", true), false, true},
      {"capitalised Free with seat", sub("Free", true), false, false},
      {"no subscription", no_subscription(), false, true},
      {"free, system off", sub("free"), true, false},
      {"no subscription, system off", no_subscription(), true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rt::ManualClock clock;
    SubscriptionLimits limits(clock);
    limits.remember_org_state("other", sub("pro", true));  // a non-empty map
    if (row.remembered) limits.remember_org_state("W", *row.remembered);
    limits.set_system_off(row.system_off);
    EXPECT_EQ(limits.cooldown_applies_for("W"), row.applies);
  }
}

TEST_F(SubscriptionLimitsTest, PersonalSpaceAndEmptyIdShareOneEntry) {
  limits_.remember_org_state(std::nullopt, sub("pro", true));
  // Remembering under none answers for the empty id, and the reverse holds below.
  EXPECT_FALSE(limits_.cooldown_applies_for(std::string()));
  limits_.remember_org_state(std::string(), sub("pro", false));
  EXPECT_TRUE(limits_.cooldown_applies_for(std::nullopt));
}

TEST_F(SubscriptionLimitsTest, SignOutForgetsTheUsersPlan) {
  limits_.apply_plans({plan("pro", 60)});
  ASSERT_TRUE(limits_.apply_state(std::nullopt, sub("pro", true)));
  limits_.remember_org_state("A", sub("pro", true));
  ASSERT_EQ(limits_.max_recording_ms(), 3'600'000u);

  // Clears the plan list, the state, the remembered workspaces and the command time, as the checks
  // below show.
  limits_.clear_for_sign_out();
  EXPECT_EQ(limits_.max_recording_ms(), kDefault);
  EXPECT_TRUE(limits_.free_plan());
  EXPECT_FALSE(limits_.plans_cached());
  EXPECT_TRUE(limits_.cooldown_applies_for(std::nullopt));
  EXPECT_TRUE(limits_.cooldown_applies_for("A"));
  // The applied-at time is gone too, so the next user's first poll is not held back.
  EXPECT_TRUE(limits_.apply_state_from_poller_at(sub("free"), kNow));
}

TEST_F(SubscriptionLimitsTest, SignOutKeepsTheLocalSwitch) {
  limits_.apply_state(std::nullopt, sub("pro"));
  limits_.set_system_off(true);
  limits_.clear_for_sign_out();
  // The off switch survives sign-out and still forces 0 and not free.
  EXPECT_TRUE(limits_.system_off());
  EXPECT_EQ(limits_.max_recording_ms(), 0u);
  EXPECT_FALSE(limits_.free_plan());
  limits_.set_system_off(false);
  // Switching it back shows that sign-out also dropped the "pro" state, since the default returns.
  EXPECT_EQ(limits_.max_recording_ms(), kDefault);
}

}  // namespace
}  // namespace mk

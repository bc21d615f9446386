// The tasks beside a recording, driven pass by pass over a manual clock: the system-audio watch's
// decisions and restart back-off, the plan-limit poller's cadence against the backend test server,
// the free-space poller's end, and the fresh cooldown check's waiting.
#include "commands/recording/tasks.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "unit/commands/recording_rig.hpp"

namespace mk::commands::recording {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRig;

// Logger target of the cooldown check; those tests read its Warn messages and expect none or
// exactly one.
constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

// --- System-audio watch --------------------------------------------------------------------------

TEST(SystemAudioWatch, FollowsTheDefaultOutputFromTheSecondPass) {
  // Each step() fires the next pending timer and advances the manual clock to it, so since_start()
  // reads simulated time and one step is one pass of the task.
  RecordingRig r;
  // Each output is an id and a flag marking the current default; A is the default here, so a
  // recording on A starts unpinned.
  r.set_outputs({{"A", true}, {"B", false}});
  auto session = r.start_recording("A");
  ASSERT_TRUE(session);
  // The watch gets only the session id, not the session; the ends test below shows it stops once
  // the slot holds a recording with another id.
  spawn_system_audio_watch(r.env, session->id());

  r.step();  // first pass: nothing seen before, so nothing to follow
  EXPECT_FALSE(session->system_pinned());
  r.set_outputs({{"A", false}, {"B", true}});
  // The default moved from A to B between passes, so this second pass rebuilds system capture on
  // B.
  r.step();
  EXPECT_EQ(session->current_system_id(), "B");
  EXPECT_EQ(r.logs.count_exact("Recording " + session->id() +
                               ": default output changed, system audio follows to B"),
            1u);
  // Two more passes with the default unchanged must start nothing more: started() lists every
  // capture start in order, A at the start and B at the switch.
  r.step();
  r.step();
  EXPECT_EQ(r.devices->started(), (std::vector<std::string>{"A", "B"}));
}

// A recording started on "default" is never re-targeted: after two passes with B as the default,
// the id stays "default" and only the first capture was ever started.
TEST(SystemAudioWatch, UnpinnedFirstPassDoesNotFollow) {
  RecordingRig r;
  r.set_outputs({{"A", false}, {"B", true}});
  auto session = r.start_recording("default");
  spawn_system_audio_watch(r.env, session->id());
  r.step();
  r.step();
  EXPECT_EQ(session->current_system_id(), "default");
  EXPECT_FALSE(session->system_pinned());
  EXPECT_EQ(r.devices->started().size(), 1u);
}

// A recording started on a device other than the default is pinned: later default changes leave it
// alone, and only the device's disappearance moves it to the current default, which unpins it so
// default changes are followed again.
TEST(SystemAudioWatch, PinnedDeviceStaysUntilItVanishes) {
  RecordingRig r;
  r.set_outputs({{"A", false}, {"B", true}});
  auto session = r.start_recording("A");
  const std::string id = session->id();
  spawn_system_audio_watch(r.env, id);
  r.step();
  EXPECT_TRUE(session->system_pinned());  // started on a device that is not the default

  // The default moves from B to C while A is still listed, so the pinned recording stays on A.
  r.set_outputs({{"A", false}, {"C", true}});
  r.step();
  EXPECT_EQ(session->current_system_id(), "A");

  // A is gone and C is the default, so the watch moves to C and drops the pin.
  r.set_outputs({{"C", true}});
  r.step();
  EXPECT_EQ(session->current_system_id(), "C");
  EXPECT_FALSE(session->system_pinned());
  EXPECT_EQ(r.logs.count_exact("Recording " + id + ": system device A is gone, moving to C"), 1u);

  // Unpinned now, the recording follows the next default change to D like any other.
  r.set_outputs({{"C", false}, {"D", true}});
  r.step();
  EXPECT_EQ(session->current_system_id(), "D");
}

// A device in the fake's dead set starts but yields no audio, so every pass that finds it silent
// past the back-off restarts capture; the restart counter climbs to 5 within 150 s.
TEST(SystemAudioWatch, DeadCaptureRestartsWithBackOff) {
  RecordingRig r;
  {
    // The dead set is guarded by the fake's mutex, so it is edited under that lock.
    std::lock_guard lock(r.devices->mu);
    r.devices->dead.insert("A");
  }
  r.set_outputs({{"A", true}});
  auto session = r.start_recording("A");
  const std::string id = session->id();
  spawn_system_audio_watch(r.env, id);

  // A restart is counted at the step where started() grows by one.
  std::vector<std::int64_t> restarts_at;  // seconds since the start
  while (r.since_start() < 150s) {
    const auto before = r.devices->started().size();
    r.step();
    if (r.devices->started().size() > before) {
      // Passes land on even seconds, so a restart happens at the first pass at or after its
      // back-off ends: 2, then 2+5=7 gives 8, 8+15=23 gives 24, 24+60 gives 84, 84+60 gives 144.
      restarts_at.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(r.since_start()).count());
    }
  }
  // Passes are 2 s apart; after a restart the next waits 5 s, then 15 s, then 60 s each time.
  EXPECT_EQ(restarts_at, (std::vector<std::int64_t>{2, 8, 24, 84, 144}));
  // One "no system audio" log per restart, five in all.
  EXPECT_EQ(r.logs.count_prefix("Recording " + id + ": no system audio for "), 5u);
  // The attempt number counts restarts; the fifth, at 144 s, is the last one inside the loop.
  EXPECT_EQ(r.logs.count_containing("restarting capture on A (attempt 5)"), 1u);
}

// A device in the broken set fails its rebuild, so the switch to B fails and the recording stays
// on A.
TEST(SystemAudioWatch, FailedSwitchIsLoggedAndTheWatchGoesOn) {
  RecordingRig r;
  r.set_outputs({{"A", true}, {"B", false}});
  auto session = r.start_recording("A");
  const std::string id = session->id();
  {
    std::lock_guard lock(r.devices->mu);
    r.devices->broken.insert("B");
  }
  spawn_system_audio_watch(r.env, id);
  r.step();
  r.set_outputs({{"A", false}, {"B", true}});
  r.step();
  EXPECT_EQ(session->current_system_id(), "A");
  EXPECT_EQ(r.logs.count_prefix("Recording " + id + ": system capture rebuild on B failed: "), 1u);
  // The one pending timer is the watch's next pass, armed despite the failed switch.
  EXPECT_EQ(r.executor.pending_timers(), 1u);
}

// Each row ends the recording in a different way; after the next pass the watch must have armed no
// further timer.
TEST(SystemAudioWatch, EndsWithItsRecording) {
  struct Row {
    const char* name;
    std::function<void(RecordingRig&)> end;
  };
  const Row rows[] = {
      {"stopped", [](RecordingRig& r) { r.end_recording(); }},
      {"status idle, session still in the slot",
       [](RecordingRig& r) { r.state->recording_status = 0; }},
      {"another recording in the slot",
       [](RecordingRig& r) {
         r.end_recording();
         r.start_recording("A");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingRig r;
    r.set_outputs({{"A", true}});
    auto session = r.start_recording("A");
    spawn_system_audio_watch(r.env, session->id());
    r.step();
    // After its first pass the watch has armed exactly one timer for the next.
    EXPECT_EQ(r.executor.pending_timers(), 1u);
    row.end(r);
    // This pass sees the end and returns without arming another timer.
    r.step();
    EXPECT_EQ(r.executor.pending_timers(), 0u);
  }
  // A paused recording is still watched.
  RecordingRig r;
  auto session = r.start_recording("A");
  // Status 2 is the paused case named below; the watch still arms its next pass.
  r.state->recording_status = 2;
  spawn_system_audio_watch(r.env, session->id());
  r.step();
  EXPECT_EQ(r.executor.pending_timers(), 1u);
  // A recording without system audio has nothing to watch.
  RecordingRig none;
  // "none" starts a recording with no system capture, so the first pass ends the watch at once.
  auto quiet = none.start_recording("none");
  spawn_system_audio_watch(none.env, quiet->id());
  none.step();
  EXPECT_EQ(none.executor.pending_timers(), 0u);
}

// --- Plan-limit poller ---------------------------------------------------------------------------

// The backend's subscription of the test: its body, how often it was asked, and the plan list.
struct PlanBackend {
  // The server answers on its own threads, so every field the routes read or write sits behind
  // this mutex.
  std::mutex mu;
  std::string state_body;          // guarded by mu
  int state_status = 200;          // guarded by mu
  int plans_status = 200;          // guarded by mu
  std::vector<std::string> asked;  // guarded by mu: targets of the state requests

  mk::testing::FakeBackendOptions options() {
    mk::testing::FakeBackendOptions o;
    // A 200 answer lists one plan, "pro", with no entitlements; any other status gets an empty
    // object, which leaves the plan list uncached.
    o.get_routes.push_back(
        {"/subscription/plans", [this](const httplib::Request&, httplib::Response& res) {
           std::lock_guard lock(mu);
           mk::testing::reply_json(
               res, plans_status,
               plans_status == 200 ? R"([{"code":"pro","name":"Pro","entitlements":{}}])" : "{}");
         }});
    o.get_routes.push_back(
        {"/subscription", [this](const httplib::Request& req, httplib::Response& res) {
           std::lock_guard lock(mu);
           // The target keeps the query string, so the workspace test can check the
           // organization_guid it carried.
           asked.push_back(req.target);
           mk::testing::reply_json(res, state_status, state_body);
         }});
    return o;
  }
  // Counted under the lock because requests land on the server's threads while the test steps.
  std::size_t state_requests() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

// Builds a subscription state answer; plan is spliced in as raw JSON text ("null" for no plan
// object) and the quota shows 0 used minutes.
std::string subscription_body(std::string_view plan_code, std::string_view plan) {
  return std::string(R"({"subscription":{"plan_code":")") + std::string(plan_code) +
         R"(","status":"active","period_start":"a","period_end":"b","quota":{"used_minutes":0},"cancelled":false,"plan":)" +
         std::string(plan) + "}}";
}

// Both rows first refresh at 60 s; a limit under 5 minutes, once a refresh has made it known,
// shortens the cadence to 10 s, so the second row refreshes every 10 s from 60 s through 150 s.
TEST(PlanLimitPoller, RefreshCadence) {
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::int64_t> refreshes_at;  // seconds, over the first 150 s
  };
  const Row rows[] = {
      {"no plan limit: every 60 s", subscription_body("pro", "null"), {60, 120}},
      {"within 5 minutes of a 4-minute limit: every 10 s once it is known",
       subscription_body(
           "pro", R"({"code":"pro","name":"Pro","entitlements":{"max_recording_minutes":4}})"),
       {60, 70, 80, 90, 100, 110, 120, 130, 140, 150}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanBackend plans;
    plans.state_body = row.body;
    RecordingRig r(plans.options());
    auto session = r.start_recording("none");
    spawn_plan_limit_poller(r.env, session->id(), std::nullopt);
    std::vector<std::int64_t> at;
    // The step that reaches 150 s is still taken, so a refresh at exactly 150 s is counted.
    while (r.since_start() < 150s) {
      const auto before = plans.state_requests();
      r.step();
      if (plans.state_requests() > before) {
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(r.since_start()).count());
      }
    }
    EXPECT_EQ(at, row.refreshes_at);
    // Every refresh logs one "refreshed" line, so the log count matches the request count.
    EXPECT_EQ(r.logs.count_prefix("plan-limit poller: refreshed (countdown="), at.size());
  }
}

// The poller's passes are 10 s apart, so five steps reach 50 s, and the page's state applied at 55
// s is 5 s old at the 60 s refresh and wins; at the 120 s refresh it is 65 s old and the poller's
// answer is applied.
TEST(PlanLimitPoller, WorkspaceAndThePagesFresherState) {
  PlanBackend plans;
  plans.state_body = subscription_body("pro", "null");
  RecordingRig r(plans.options());
  auto session = r.start_recording("none");
  spawn_plan_limit_poller(r.env, session->id(), std::string("org-7"));
  for (int i = 0; i < 5; ++i) r.step();
  // The page applies a state 5 s before the refresh: it stays in force.
  r.clock.advance(5s);
  api::models::SubscriptionState page;
  r.state->subscription_limits.apply_state(std::string("org-7"), page);
  r.step();
  ASSERT_EQ(plans.state_requests(), 1u);
  // The workspace passed at spawn is sent as organization_guid.
  EXPECT_EQ(plans.asked[0], "/subscription?organization_guid=org-7");
  EXPECT_EQ(r.logs.count_exact(
                "plan-limit poller: refreshed (countdown=false, applied=false — фронт применял "
                "свежее, пропуск)"),
            1u);
  // The page's empty state left the limit at its default.
  EXPECT_EQ(r.state->subscription_limits.max_recording_ms(),
            SubscriptionLimits::kDefaultMaxRecordingMs);
  // Six passes later the page's state is old: the poller's is taken.
  for (int i = 0; i < 6; ++i) r.step();
  EXPECT_EQ(r.logs.count_exact("plan-limit poller: refreshed (countdown=false, applied=true)"), 1u);
  // The poller's answer, whose plan is null, sets the limit to 0.
  EXPECT_EQ(r.state->subscription_limits.max_recording_ms(), 0u);
}

// Both routes fail at the 60 s refresh; once they recover, the refreshes at 120 s and 180 s
// succeed.
TEST(PlanLimitPoller, FailuresAreRetriedAtTheNextRefresh) {
  PlanBackend plans;
  plans.state_body = subscription_body("pro", "null");
  plans.state_status = 500;
  plans.plans_status = 500;
  RecordingRig r(plans.options());
  auto session = r.start_recording("none");
  spawn_plan_limit_poller(r.env, session->id(), std::nullopt);
  // Six steps reach 60 s, the first refresh, which fails and logs once.
  for (int i = 0; i < 6; ++i) r.step();
  EXPECT_EQ(r.logs.count_prefix("plan-limit poller: refresh failed: "), 1u);
  EXPECT_FALSE(r.state->subscription_limits.plans_cached());
  {
    std::lock_guard lock(plans.mu);
    plans.state_status = 200;
    plans.plans_status = 200;
  }
  // Twelve steps reach 180 s: refreshes at 120 s and 180 s, so 60, 120 and 180 make three state
  // requests.
  for (int i = 0; i < 12; ++i) r.step();
  EXPECT_TRUE(r.state->subscription_limits.plans_cached());
  // The list was asked at each refresh until it came, then never again.
  EXPECT_EQ(r.backend.count("/subscription/plans"), 2u);
  EXPECT_EQ(plans.state_requests(), 3u);
  r.end_recording();
  r.step();
  EXPECT_EQ(r.executor.pending_timers(), 0u);
}

// --- Free-space poller ---------------------------------------------------------------------------

TEST(FreeSpacePoller, ReadsEveryTenSecondsUntilTheRecordingEnds) {
  RecordingRig r;
  auto session = r.start_recording("none");
  r.free_cell->store(111);  // the start command's reading
  // The poller writes each reading into the shared cell every 10 s; the rig's free_bytes is what a
  // measurement returns.
  spawn_free_space_poller(r.env, session->id(), r.dir.path(), r.free_cell);
  r.free_bytes = 1000;
  r.step();
  EXPECT_EQ(r.since_start(), 10s);
  EXPECT_EQ(r.free_cell->load(), 1000u);
  r.free_bytes = 2000;
  r.step();
  EXPECT_EQ(r.free_cell->load(), 2000u);  // the reading at 20 s
  // Five more seconds put the stop at 25 s, between the 20 s and 30 s readings.
  r.clock.advance(5s);
  r.end_recording();  // stopped at 25 s
  r.free_bytes = 3000;
  r.step();
  EXPECT_EQ(r.since_start(), 30s);
  // The 30 s pass sees the recording ended: it neither stores 3000 nor arms another timer.
  EXPECT_EQ(r.free_cell->load(), 2000u);
  EXPECT_EQ(r.executor.pending_timers(), 0u);
}

TEST(FreeSpacePoller, MeasuresARealFolderAndAMissingOne) {
  mk::testing::TempDir dir;
  EXPECT_GT(measure_free_bytes(dir.path()), 0u);
  // A path that does not exist measures 0 rather than failing.
  EXPECT_EQ(measure_free_bytes(dir.path() / "missing"), 0u);
}

// --- Fresh cooldown check ------------------------------------------------------------------------

// A subscription route that answers only when the test opens its gate.
struct GatedSubscription {
  // The handler thread and the test thread both wait on this one variable, for the gate and for an
  // arrival, so each change notifies all waiters.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
  int arrived = 0;    // guarded by mu
  int status = 200;   // guarded by mu
  std::string body;   // guarded by mu

  mk::testing::FakeBackendOptions options() {
    mk::testing::FakeBackendOptions o;
    o.get_routes.push_back(
        {"/subscription", [this](const httplib::Request&, httplib::Response& res) {
           // Runs on a server thread: it records the arrival, wakes wait_arrived, then holds the
           // reply until release(); if release() came first, it answers at once.
           std::unique_lock lock(mu);
           ++arrived;
           cv.notify_all();
           cv.wait(lock, [&] { return open; });
           mk::testing::reply_json(res, status, body);
         }});
    return o;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait_arrived() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived > 0; });
  }
};

// Waits (without a time limit: the check itself ends every wait) until the check has queued its
// refresh and its timer.
void wait_queued(test::ManualExecutor& ex) {
  while (ex.pending_blocking() == 0 || ex.pending_timers() == 0) std::this_thread::yield();
}

// A seated pro plan; where it is the state that decides, the check returns false.
api::models::SubscriptionState seated_pro() {
  api::models::SubscriptionState s;
  s.subscription.emplace();
  s.subscription->plan_code = "pro";
  s.subscription->has_seat = true;
  return s;
}

// The gate opens before the check, so the refresh answers as soon as it runs and its free plan
// decides.
TEST(CooldownAppliesFresh, DecidesOnTheAnswerThatCameInTime) {
  GatedSubscription backend;
  backend.body = subscription_body("free", "null");
  RecordingRig r(backend.options());
  r.state->subscription_limits.remember_org_state(std::string("org"), seated_pro());
  backend.release();
  bool applies = false;
  // The check blocks until its refresh or its timer ends the wait, so it runs on its own thread.
  std::thread check([&] { applies = cooldown_applies_fresh(r.env, std::string("org")); });
  // The refresh must be queued before run_blocking() runs it on this thread; the timer is never
  // fired here.
  wait_queued(r.executor);
  r.executor.run_blocking();
  check.join();
  EXPECT_TRUE(applies);  // the fresh free plan
  EXPECT_EQ(r.logs.messages_from(kLog, logging::Level::Warn), std::vector<std::string>{});
}

// The gate stays shut, so the refresh blocks in the handler on its own thread until the check's
// timer fires.
TEST(CooldownAppliesFresh, SlowAnswerTimesOutAndIsStoredLater) {
  GatedSubscription backend;
  backend.body = subscription_body("free", "null");
  RecordingRig r(backend.options());
  r.state->subscription_limits.remember_org_state(std::string("org"), seated_pro());
  bool applies = true;
  std::thread check([&] { applies = cooldown_applies_fresh(r.env, std::string("org")); });
  wait_queued(r.executor);
  std::thread refresh([&] { r.executor.run_blocking(); });
  backend.wait_arrived();
  // Firing the timer returns its delay: the check waits 3 s before falling back to the stored
  // state.
  EXPECT_EQ(r.executor.fire_next_timer(), std::chrono::steady_clock::duration(3s));
  check.join();
  EXPECT_FALSE(applies);  // the stored seated plan
  EXPECT_EQ(r.logs.count_exact("cooldown: subscription refresh timed out, using cache"), 1u);
  backend.release();
  refresh.join();
  // The late answer is still stored once the gate opens: the free plan now makes the cooldown
  // apply.
  EXPECT_TRUE(r.state->subscription_limits.cooldown_applies_for(std::string("org")));
}

TEST(CooldownAppliesFresh, FailureAndSystemOff) {
  struct Row {
    const char* name;
    int status;
    bool system_off;
    bool expected;
    const char* warning_prefix;  // null: no warning
  };
  const Row rows[] = {
      {"backend fails: the stored state decides", 500, false, false,
       "cooldown: subscription refresh failed, using cache: "},
      {"system off: never applies", 200, true, false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatedSubscription backend;
    backend.body = subscription_body("free", "null");
    backend.status = row.status;
    backend.release();
    RecordingRig r(backend.options());
    r.state->subscription_limits.remember_org_state(std::nullopt, seated_pro());
    r.state->subscription_limits.set_system_off(row.system_off);
    // The result starts opposite to the expectation, so only the call's own answer can pass the
    // check.
    bool applies = !row.expected;
    std::thread check([&] { applies = cooldown_applies_fresh(r.env, std::nullopt); });
    wait_queued(r.executor);
    r.executor.run_blocking();
    check.join();
    EXPECT_EQ(applies, row.expected);
    // Only Warn messages from the check's logger count; a failed backend gives exactly one, system
    // off gives none.
    const auto warnings = r.logs.messages_from(kLog, logging::Level::Warn);
    if (row.warning_prefix) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(row.warning_prefix)) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

}  // namespace
}  // namespace mk::commands::recording

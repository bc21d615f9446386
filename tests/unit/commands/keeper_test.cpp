// The backend recording session keeper, pass by pass over a manual clock against the backend test
// server: registration and its waits, the "already active" back-off, the ends of registration, the
// heartbeat cadence, a session the backend declares dead, the stop once the recording has left the
// slot, and the refusal of a session that started inside a cooldown.
#include "commands/recording/keeper.hpp"
#include "upload/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/recording_sessions.hpp"
#include "auth/token_store.hpp"
#include "cooldown/cooldown.hpp"
#include "storage/markers.hpp"
#include "unit/commands/recording_rig.hpp"

namespace mk::commands::recording {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using testing::RecordingRig;

// The log target whose warnings keeper_warnings collects; the tests compare that list exactly, so
// any extra keeper warning under this target fails them.
constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";
// The workspace guid the start request sends as organization_guid; the registration test checks
// the request body against it word for word.
constexpr const char* kOrg = "org-1";

class KeeperRig : public RecordingRig {
 public:
  // The rig signs a user in on the test backend before any keeper exists, so every request the
  // keeper later sends carries tokens the backend knows.
  explicit KeeperRig(mk::testing::FakeBackendOptions options = {})
      : RecordingRig(std::move(options)) {
    const auto user = backend.add_user("anna@example.com", "Anna");
    const auto tokens = backend.issue_tokens(user);
    state->api_client->token_store()->set_tokens(tokens.access_token, tokens.refresh_token);
    // Recording the presenter call puts "present_session_dead" into seen() right after the state
    // events, so tests can check that a dead session is both announced and presented, in that
    // order.
    env.present_session_dead = [this] { record("present_session_dead"); };
  }

  // Puts a recording in the slot and starts its keeper; the first pass runs unless told not to.
  void start(std::optional<std::string> org = std::string(kOrg), bool run_first = true) {
    // ASSERT_TRUE inside this void helper returns only from start(), not from the test; the caller
    // goes on with an empty rid.
    recording = start_recording("none");
    ASSERT_TRUE(recording);
    rid = recording->id();
    // The keeper writes its session marker into this directory; read_session_marker reads it back
    // from the same path in the tests.
    draft_dir = dir.path() / "drafts" / rid;
    spawn_session_keeper(env, KeeperArgs{.recording_id = rid,
                                         .draft_dir = draft_dir,
                                         .target_org_guid = std::move(org),
                                         .started_at = clock.steady_now()});
    // With run_first false, the first pass stays queued, so a test can empty the slot or arm a
    // backend fault before registration runs, as RegistrationEnds and the cooldown test do.
    if (run_first) executor.run_blocking();
  }

  // Fires the next timer and runs the pass it queued; the wait that timer was set with.
  seconds next() {
    // fire_next_timer moves the manual clock to the earliest pending timer and reports the wait it
    // was set with; if no timer is pending, the EXPECT fails and 0s is returned.
    auto waited = executor.fire_next_timer();
    EXPECT_TRUE(waited);
    executor.run_blocking();
    // For example, a pass that set its next tick 5 s out makes next() return 5s, and since_start
    // grows by those same 5 s.
    return std::chrono::duration_cast<seconds>(waited.value_or(0s));
  }

  // The id of the latest session the backend started, or an empty string if it started none;
  // callers assert it is non-empty before they use it.
  std::string session_id() const {
    auto started = backend.sessions_started();
    return started.empty() ? std::string() : started.back();
  }
  // req.path has no query but req.target keeps it, so the result looks like
  // "/recording_session/stop?session_id=old-1" and shows which session each request named.
  std::vector<std::string> targets(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& req : backend.requests()) {
      if (req.path == path) out.push_back(req.target);
    }
    return out;
  }
  // For rid "abc" and "active" this gives: recording-session-state {"id":"abc","state":"active"},
  // which is the text seen() records for a state event.
  std::string event(std::string_view state_word) const {
    return "recording-session-state {\"id\":\"" + rid + "\",\"state\":\"" +
           std::string(state_word) + "\"}";
  }
  std::vector<std::string> keeper_warnings() {
    return logs.messages_from(kLog, logging::Level::Warn);
  }

  // These three are set by start() and stay empty until it runs.
  std::shared_ptr<audio::RecordingSession> recording;
  std::string rid;
  std::filesystem::path draft_dir;
};

// These are compared with req.path and passed to fail_next, so they carry no query string.
constexpr std::string_view kStart = "/recording_session/start";
constexpr std::string_view kBeat = "/recording_session/heartbeat";
constexpr std::string_view kStop = "/recording_session/stop";

// detail_body("x") yields {"detail":[{"key":"x"}]}, an error body whose single detail key picks
// how the answer is handled.
std::string detail_body(std::string_view key) {
  return R"({"detail":[{"key":")" + std::string(key) + R"("}]})";
}

// --- Registration ----------------------------------------------------------------------------

TEST(SessionKeeper, RegistersAndBeatsEvery120SecondsWhileRecordingOrPaused) {
  KeeperRig r;
  r.start();
  const std::string sid = r.session_id();
  ASSERT_FALSE(sid.empty());
  // Registration sends just the start request; no heartbeat goes out at once.
  auto starts = r.backend.requests();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body,
            R"({"client_recording_id":")" + r.rid + R"(","organization_guid":"org-1"})");
  // The marker in the draft directory holds the same id the backend issued.
  EXPECT_EQ(storage::drafts::read_session_marker(r.draft_dir), sid);
  EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
  EXPECT_EQ(r.logs.count_exact("recording session registered: " + sid), 1u);

  std::vector<std::int64_t> beats_at;
  while (r.since_start() < 250s) {
    // Switching the status to 2 at 130 s shows that a paused recording keeps its heartbeats: the
    // second beat still lands at 240 s.
    if (r.since_start() == 130s) r.state->recording_status = 2;  // paused
    const int before = r.backend.session_heartbeats(sid);
    // Every tick is 5 s, whether or not a heartbeat is due on it; the loop checks the backend's
    // count to learn which ticks sent one.
    EXPECT_EQ(r.next(), 5s);
    if (r.backend.session_heartbeats(sid) > before) {
      beats_at.push_back(std::chrono::duration_cast<seconds>(r.since_start()).count());
    }
  }
  EXPECT_EQ(beats_at, (std::vector<std::int64_t>{120, 240}));
  EXPECT_EQ(r.targets(kBeat),
            std::vector<std::string>(2, std::string(kBeat) + "?session_id=" + sid));

  // The recording leaves the slot: the next tick stops the session, once, and the keeper ends.
  r.end_recording();
  // The tick after the slot empties sends the stop: 250 s plus one 5 s tick gives 255 s.
  r.next();
  EXPECT_EQ(r.since_start(), 255s);
  EXPECT_EQ(r.targets(kStop), std::vector<std::string>{std::string(kStop) + "?session_id=" + sid});
  EXPECT_FALSE(r.backend.session_active(sid));
  // No pending timer means the keeper ended instead of scheduling another tick, and leaving adds
  // no further state event.
  EXPECT_EQ(r.executor.pending_timers(), 0u);
  EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
}

TEST(SessionKeeper, StopWhenTheRecordingLeavesIsTriedTwiceAtMost) {
  struct Row {
    const char* name;
    int failing_stops;
    std::size_t stops_sent;
  };
  // Each row gives the failing stops and the stops sent: one failure brings a second try within
  // the same tick, and two failures still end after the second stop, with no third.
  const Row rows[] = {{"the stop succeeds", 0, 1}, {"the first fails", 1, 2}, {"both fail", 2, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeeperRig r;
    r.start();
    r.next();
    // Two 5 s ticks, well before the first heartbeat is due at 120 s.
    r.next();  // 10 s after the registration
    r.end_recording();
    // The fault is armed after the slot empties and before the tick, so only the stop calls of
    // that tick fail.
    if (row.failing_stops > 0) r.backend.fail_next(500, row.failing_stops, std::string(kStop));
    r.next();
    // Retries happen inside one tick: the clock stays at 15 s and no timer is left for a later
    // try.
    EXPECT_EQ(r.since_start(), 15s);
    EXPECT_EQ(r.targets(kStop).size(), row.stops_sent);
    EXPECT_TRUE(r.targets(kBeat).empty());
    EXPECT_EQ(r.executor.pending_timers(), 0u);
  }
}

// The stop of the recording closed the session already: the keeper, leaving, sends no stop of
// its own, so the backend hears one stop per recording.
TEST(SessionKeeper, SessionClosedByTheStopIsNotStoppedAgain) {
  KeeperRig r;
  r.start();
  r.next();
  const std::string sid = r.session_id();
  ASSERT_FALSE(sid.empty());
  r.end_recording();
  // The session is stopped through the upload pipeline before the keeper's next tick, as the
  // recording's own stop would do; the keeper's leaving tick then sends no second stop.
  ASSERT_TRUE(upload::close_recording_session_once(*r.state->api_client, sid).ok());
  r.next();
  EXPECT_EQ(r.backend.session_stops(sid), 1);
  EXPECT_EQ(r.executor.pending_timers(), 0u);
}

TEST(SessionKeeper, FailedRegistrationsWaitFromTheTableAndRateLimitsWait600) {
  KeeperRig r;
  const std::string start(kStart);
  // The failure of each registration attempt, in order; the last attempt succeeds.
  const std::vector<std::function<void()>> failures = {
      [&] { r.backend.fail_next(500, 1, start); },
      [&] { r.backend.drop_next(1); },  // network
      [&] { r.backend.fail_next(429, 1, start); },
      [&] { r.backend.fail_next_session_starts(1, 404, "recording_session_not_found"); },
      [&] { r.backend.fail_next(401, 1, start); },
      [&] { r.backend.fail_next(500, 1, start, detail_body("some_new_key")); },
      [&] { r.backend.fail_next(503, 1, start); },
  };
  failures[0]();
  r.start();
  std::vector<std::int64_t> waits;
  // Trace: attempt 1 (500) waits 5, 2 (network) 10, 3 (429) 600, 4 (404 not_found) 30, 5 (401) 60,
  // 6 (500 with an unknown key) 300, 7 (503) 300. The last tick runs attempt 8 with no fault, and
  // it succeeds.
  for (std::size_t i = 1; i <= failures.size(); ++i) {
    if (i < failures.size()) failures[i]();
    waits.push_back(r.next().count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 600, 30, 60, 300, 300}));
  // 7 failures plus the success make 8 start requests.
  EXPECT_EQ(r.backend.count(kStart), failures.size() + 1);
  EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
  // None of these failures logs a warning; each is retried quietly.
  EXPECT_EQ(r.keeper_warnings(), std::vector<std::string>{});
  // After a successful registration the next timer is the 5 s heartbeat tick.
  EXPECT_EQ(r.next(), 5s);  // now in the heartbeat loop
}

TEST(SessionKeeper, AlreadyActiveStopsTheOldSessionAndBacksOffWhenRepeated) {
  // Answered "already active" three times: the first retry is at once, the later ones wait.
  {
    KeeperRig r;
    // Three 409 answers that all name old-1; each one is followed by a stop of old-1.
    r.backend.fail_next_session_starts(3, 409, "recording_session_already_active",
                                       R"({"session_id":"old-1"})");
    r.start();
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 3; ++i) waits.push_back(r.next().count());
    // The first retry waits 0 s, and the streak then backs off to 5 and 10 s.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{0, 5, 10}));
    EXPECT_EQ(r.targets(kStop),
              std::vector<std::string>(3, std::string(kStop) + "?session_id=old-1"));
    EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
  }
  // Another answer in between ends the streak: the next "already active" is retried at once.
  {
    KeeperRig r;
    r.backend.fail_next_session_starts(1, 409, "recording_session_already_active", "{}");
    r.start();
    // Sequence: 409 (retry at 0 s), 500 (wait 5 s), 409 (retry at 0 s again, since the 500 broke
    // the streak), then success, which makes four starts.
    r.backend.fail_next(500, 1, std::string(kStart));
    EXPECT_EQ(r.next(), 0s);
    r.backend.fail_next_session_starts(1, 409, "recording_session_already_active", "{}");
    EXPECT_EQ(r.next(), 5s);
    EXPECT_EQ(r.next(), 0s);
    EXPECT_EQ(r.backend.count(kStart), 4u);
    // No session id in the answer: the stop goes out with an empty one.
    EXPECT_EQ(r.targets(kStop), std::vector<std::string>(2, std::string(kStop) + "?session_id="));
    EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
  }
  // A session of ours left running on the backend: stopped, and the registration goes through.
  {
    KeeperRig r;
    // This session is registered directly for another recording id, so one session of the user is
    // already running when the keeper starts.
    auto older = api::recording_session_start(*r.state->api_client, kOrg, "older-recording");
    ASSERT_TRUE(older.ok());
    const std::string old_id = older.value().session_id;
    r.start();
    // The keeper's first pass has already stopped the older session once, and its retry follows
    // after 0 s.
    EXPECT_FALSE(r.backend.session_active(old_id));
    EXPECT_EQ(r.backend.session_stops(old_id), 1);
    EXPECT_EQ(r.next(), 0s);
    EXPECT_NE(r.session_id(), old_id);
    EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
  }
}

TEST(SessionKeeper, RegistrationEnds) {
  struct Row {
    const char* name;
    // before runs after start() queued the first pass and before that pass runs.
    std::function<void(KeeperRig&)> before;  // before the first pass
    std::optional<std::string> org;
    std::size_t starts;
    // Each "{}" is replaced with rid through fmt::runtime, because the text is not a compile-time
    // format string.
    std::vector<std::string> warnings;  // with the recording id for "{}"
  };
  const Row rows[] = {
      {"no target workspace",
       [](KeeperRig&) {},
       std::nullopt,
       0,
       {"recording session skipped: no target org for {}"}},
      {"the recording ended before the first pass",
       [](KeeperRig& r) { r.end_recording(); },
       kOrg,
       0,
       {}},
      {"a seat is required",
       [](KeeperRig& r) { r.backend.fail_next_session_starts(1, 403, "seat_required"); },
       kOrg,
       1,
       {"recording session gated (seat_required) for {}"}},
      {"the workspace needs a subscription",
       [](KeeperRig& r) {
         r.backend.fail_next_session_starts(1, 402, "organization_subscription_required");
       },
       kOrg,
       1,
       {"recording session gated (organization_subscription_required) for {}"}},
      {"404 without a key",
       [](KeeperRig& r) { r.backend.fail_next(404, 1, "/recording_session"); },
       kOrg,
       1,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeeperRig r;
    r.start(row.org, /*run_first=*/false);
    row.before(r);
    // Runs the single pass; every row ends there with no timer left, no state event and no stop,
    // since no session exists to stop.
    r.executor.run_blocking();
    EXPECT_EQ(r.backend.count(kStart), row.starts);
    EXPECT_EQ(r.executor.pending_timers(), 0u);
    EXPECT_EQ(r.seen(), std::vector<std::string>{});
    std::vector<std::string> expected;
    for (const auto& w : row.warnings) expected.push_back(fmt::format(fmt::runtime(w), r.rid));
    EXPECT_EQ(r.keeper_warnings(), expected);
    EXPECT_TRUE(r.targets(kStop).empty());
  }
}

TEST(SessionKeeper, RecordingStoppedDuringAWaitMakesNoFurtherRequest) {
  KeeperRig r;
  // The first start fails and sets a 5 s wait; the slot is emptied during that wait, so the tick
  // after it ends without a second request.
  r.backend.fail_next(500, 1, std::string(kStart));
  r.start();
  r.end_recording();
  EXPECT_EQ(r.next(), 5s);
  EXPECT_EQ(r.backend.requests().size(), 1u);
  EXPECT_EQ(r.executor.pending_timers(), 0u);
}

// --- Heartbeat -------------------------------------------------------------------------------

TEST(SessionKeeper, HeartbeatAnswers) {
  struct Row {
    const char* name;
    // The fault is applied after registration and before the first heartbeat, which is due at 120
    // s.
    std::function<void(KeeperRig&, const std::string& sid)> fault;
    bool dead;
  };
  const std::string beat(kBeat);
  const Row rows[] = {
      {"the backend forgot the session",
       [](KeeperRig& r, const std::string& sid) { r.backend.end_session(sid); }, true},
      {"not active",
       [&](KeeperRig& r, const std::string&) {
         r.backend.fail_next(409, 1, beat, detail_body("recording_session_not_active"));
       },
       true},
      {"401", [&](KeeperRig& r, const std::string&) { r.backend.fail_next(401, 1, beat); }, false},
      {"network", [](KeeperRig& r, const std::string&) { r.backend.drop_next(1); }, false},
      {"rate limited", [&](KeeperRig& r, const std::string&) { r.backend.fail_next(429, 1, beat); },
       false},
      {"another key",
       [&](KeeperRig& r, const std::string&) {
         r.backend.fail_next(400, 1, beat, detail_body("seat_required"));
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeeperRig r;
    r.start();
    const std::string sid = r.session_id();
    row.fault(r, sid);
    while (r.since_start() < 120s) r.next();
    EXPECT_EQ(r.targets(kBeat).size(), 1u);
    if (row.dead) {
      EXPECT_EQ(r.seen(), (std::vector<std::string>{r.event("active"), r.event("dead"),
                                                    "present_session_dead"}));
      EXPECT_EQ(r.keeper_warnings(), std::vector<std::string>{"recording session dead: " + sid});
      EXPECT_EQ(r.executor.pending_timers(), 0u);
      // The dead session left no timer, so emptying the slot runs no tick and sends no stop.
      r.end_recording();
      EXPECT_TRUE(r.targets(kStop).empty());  // a dead session is not stopped
    } else {
      EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
      EXPECT_EQ(r.keeper_warnings(), std::vector<std::string>{});
      while (r.since_start() < 240s) r.next();
      EXPECT_EQ(r.targets(kBeat).size(), 2u);  // the next one 120 s later, as usual
    }
  }
}

// --- Cooldown --------------------------------------------------------------------------------

TEST(SessionKeeper, SessionStartedInsideACooldownIsRefused) {
  struct Row {
    const char* name;
    // Measured from now_ms, the manual clock's wall time when the rig is built.
    std::int64_t cooldown_ends_in_ms;  // from the recording's start
    const char* plan;                  // the workspace's fresh subscription
    bool refused;
  };
  const Row rows[] = {
      {"five minutes into a cooldown on the free plan", 300'000, "free", true},
      {"in the cooldown's last minute", 50'000, "free", false},
      {"a seated paid plan", 300'000, "pro", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mk::testing::FakeBackendOptions o;
    // has_seat is true in every row, so only plan_code differs between them.
    const std::string body =
        std::string(R"({"subscription":{"plan_code":")") + row.plan +
        R"(","status":"active","period_start":"a","period_end":"b","quota":{"used_minutes":0},)"
        R"("cancelled":false,"has_seat":true,"plan":null}})";
    // Serves the fresh subscription check that the keeper's pass waits for.
    o.get_routes.push_back(
        {"/subscription", [body](const httplib::Request&, httplib::Response& res) {
           mk::testing::reply_json(res, 200, body);
         }});
    KeeperRig r(std::move(o));
    // A cooldown of another recording, as the last run saved it; the state is built again to load
    // it.
    const auto now_ms = static_cast<std::int64_t>(rt::unix_millis_or_zero(r.clock));
    cooldown::CooldownFile file;
    file.recording_id = "other-recording";
    file.until_utc_ms = now_ms + row.cooldown_ends_in_ms;
    mk::testing::TempDir data;
    ASSERT_TRUE(cooldown::save_file(data / "recording_cooldown.json", file).ok());
    // Rebuilding the state with data.path() loads the saved cooldown file; env.state is then
    // pointed at it, so the keeper spawned next reads the new state.
    r.state = AppState::create(r.state->api_client, nullptr, r.draft_store, data.path(), r.paths,
                               r.clock);
    r.env.state = r.state;

    r.start(std::string(kOrg), /*run_first=*/false);
    // The keeper's pass waits for the fresh subscription check, which runs on the pool too.
    std::thread pass([&] { r.executor.run_blocking(); });
    // Only rows more than 60 s from the cooldown's end wait for a fresh check; with 50 000 ms
    // left, the thread's run finishes alone, and join returns.
    if (row.cooldown_ends_in_ms > 60'000) {
      // Waits until both the check's blocking work and its time-out timer are queued, then runs
      // that work here so the blocked pass can go on.
      while (r.executor.pending_blocking() == 0 || r.executor.pending_timers() == 0) {
        std::this_thread::yield();
      }
      r.executor.run_blocking();
    }
    pass.join();

    const std::string sid = r.session_id();
    // Even a refused session was registered first, then stopped once.
    ASSERT_FALSE(sid.empty());
    if (row.refused) {
      EXPECT_EQ(r.seen(), (std::vector<std::string>{r.event("dead"), "present_session_dead"}));
      EXPECT_EQ(r.keeper_warnings(), std::vector<std::string>{"recording session refused for " +
                                                              r.rid + ": started during cooldown"});
      EXPECT_EQ(r.backend.session_stops(sid), 1);
      // On refusal no session marker is left in the draft directory.
      EXPECT_FALSE(storage::drafts::read_session_marker(r.draft_dir));
      EXPECT_EQ(r.executor.pending_timers(), 1u);  // only the fresh check's own time-out
    } else {
      EXPECT_EQ(r.seen(), std::vector<std::string>{r.event("active")});
      EXPECT_EQ(storage::drafts::read_session_marker(r.draft_dir), sid);
      EXPECT_EQ(r.backend.session_stops(sid), 0);
    }
  }
}

}  // namespace
}  // namespace mk::commands::recording

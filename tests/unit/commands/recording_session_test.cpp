// The recording session commands over a real drafts store and real recorder sessions (no sound
// server: no microphone or a stand-in one, no system audio), with the window, tray, upload and
// backend hooks of the environment recorded in order.
#include "commands/recording/session.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "audio/session.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/recording.hpp"
#include "commands/recording/device_controls.hpp"
#include "commands/table.hpp"
#include "cooldown/cooldown.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"
#include "storage/draft.hpp"
#include "storage/drafts.hpp"
#include "storage/markers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/audio/fake_host.hpp"

namespace mk::commands::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using storage::drafts::DraftIntegrity;

constexpr std::int64_t kUserId = 7;

// The environment of one test: a signed-in user's drafts store, the state, a manual executor, and
// every hook recorded as a line ("tray", "emit recording-started", "upload <id>", ...).
struct Rig {
  // `client`: a client of the backend test server, for the tests that talk to it.
  explicit Rig(std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(),
               std::int64_t user = kUserId)
      : executor(clock) {
    // The store is rooted in the test's own temporary folder, so each Rig starts with an empty
    // drafts store and no recordings left by an earlier row.
    root = tmp.path() / "recordings";
    store = std::make_shared<storage::DraftStore>(root);
    // EXPECT rather than ASSERT, so a failed sign-in is reported while the rig is still built and
    // the test goes on to its own checks.
    EXPECT_TRUE(store->switch_user(user, root, {root}).ok());
    // The data folder is created before AppState::create is handed it, next to the recordings
    // folder under the same temporary root.
    fs::create_directories(tmp.path() / "data");
    // The state shares the rig's store and manual clock, so the commands and the test see the same
    // drafts and the same time.
    state =
        AppState::create(std::move(client), nullptr, store, tmp.path() / "data", nullptr, clock);
    // The environment points at the rig's own state and executor; both are members, so they live
    // as long as the rig that holds the environment.
    env.state = state;
    env.executor = &executor;
    // An emitted event is kept twice under one lock: its payload in `events` for payload checks
    // and an "emit <name>" line in `calls`, so lines() shows events and hooks in one true order.
    env.emit = [this](std::string_view event, const ordered_json& payload) {
      {
        std::lock_guard lock(mu);
        events.push_back({std::string(event), payload});
        calls.push_back("emit " + std::string(event));
      }
      // The notify comes after the lock's scope ends, so a thread in wait_for wakes and finds the
      // lock free.
      cv.notify_all();
    };
    // The window and tray hooks do nothing but note their name, so a test checks which ones ran
    // and in what order.
    env.update_tray = [this] { note("tray"); };
    env.hide_overlay = [this] { note("hide_overlay"); };
    env.reveal_main = [this] { note("reveal_main"); };
    env.show_main = [this] { note("show_main"); };
    env.after_start_windows = [this] { note("windows"); };
    // With `start_error` set, the hook returns that error and no recorder starts; otherwise a real
    // recording session starts on the fake host with the rig's backends.
    env.start_session =
        [this](audio::RecordingOptions o, const fs::path& dir, PlanLimitHandles plan,
               FreeSpaceCell free) -> Result<std::unique_ptr<audio::RecordingSession>> {
      if (start_error) return *start_error;
      return audio::RecordingSession::start(std::move(o), dir, host, std::move(plan),
                                            std::move(free), backends);
    };
    // The upload, backend close and keeper hooks note the recording or session id they got, so a
    // test can tell which recording each was meant for.
    env.start_upload = [this](std::string id) { note("upload " + id); };
    env.close_backend_session = [this](std::string id) { note("close " + id); };
    env.spawn_session_keeper = [this](KeeperArgs a) { note("keeper " + a.recording_id); };
    env.tell_detector_cancelled = [this] { note("detector"); };
    // Every path reports the same free space; the default 0 is the case the low-disk rows expect
    // to be neither refused nor warned.
    env.free_bytes = [this](const fs::path&) { return free_bytes; };
    // Listing devices fails on every call, since no sound server runs in these tests.
    env.list_devices = []() -> Result<api::models::DeviceList> {
      return AppError::audio("no sound server in this test");
    };
    // A microphone that opens at once and reads until the recording stops.
    backends.start_mic = audio::testing::start_instant_mic;
  }
  // The destructor body runs before any member is destroyed, so the recorder stops while the
  // temporary folder still exists.
  ~Rig() {
    // A session left in the slot is ended here, so that no recorder thread outlives the folder.
    if (auto s = std::exchange(state->recording_session.session, nullptr)) {
      (void)std::move(*s).stop();
    }
  }

  // Every hook line goes through the same mutex as the emitted events, since hooks may run on
  // recorder or pool threads.
  void note(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  // A copy is returned, so the caller compares it after the lock is released.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Counts only lines that match in full; "upload rec-1" does not count "upload rec-10".
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), line));
  }
  // The payloads are dumped from ordered JSON, which keeps the keys in the order they were set, so
  // tests compare them as exact strings.
  std::vector<std::string> payloads(std::string_view event) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name == event) out.push_back(payload.dump());
    return out;
  }
  // Called after setup, so that later checks see only what the action under test did.
  void clear() {
    std::lock_guard lock(mu);
    calls.clear();
    events.clear();
  }
  // Waits until `event` has been emitted `n` times.
  void wait_for(std::string_view event, std::size_t n = 1) {
    // The wait has no timeout: a test whose event never comes hangs instead of failing.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return static_cast<std::size_t>(std::count_if(
                 events.begin(), events.end(), [&](auto& e) { return e.first == event; })) >= n;
    });
  }

  // By default the microphone is off and the system device is "none", so a recording runs with no
  // sound source but the fake host.
  static audio::RecordingOptions options(bool mic = false) {
    audio::RecordingOptions o;
    o.include_mic = mic;
    o.system_device_id = "none";
    return o;
  }
  // On a failed start this reports the failure and returns an empty id, so the test goes on and
  // fails at its own checks.
  std::string start(audio::RecordingOptions o = options()) {
    auto id = recording_start(env, std::move(o));
    EXPECT_TRUE(id.ok()) << id.error().debug();
    return id.ok() ? id.value() : std::string();
  }
  // The answer of the page command `command` through its row of the command table.
  Answer run(std::string_view command, const nlohmann::json& args) {
    // The injector hands the rig's state to the handler whatever application pointer it gets, and
    // no call detector.
    const Injector injector{.app_state = [this](shell::Application*) { return state; },
                            .call_detector = [](shell::Application*) { return nullptr; }};
    // The rows are searched by name and the first match answers, as a page call would be routed.
    for (const CommandRow& row : all_rows()) {
      if (row.name != command) continue;
      // The call carries a null application pointer; the injector above is what makes that work.
      Call call(std::string(command), args, nullptr, injector, executor);
      return row.handler(call);
    }
    // An unknown command fails the test and answers null rather than throwing.
    ADD_FAILURE() << "no row " << command;
    return nullptr;
  }
  void ok(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    const Answer a = run(command, args);
    // A refusal that is not an error, such as a command that answers nothing, is shown as
    // "refused".
    EXPECT_TRUE(a.is_value()) << command << ": " << (a.is_error() ? a.error().debug() : "refused");
  }

  // The slot is read under its own mutex, and the shared pointer is copied out, so the session
  // stays alive while the test uses it.
  std::shared_ptr<audio::RecordingSession> session() {
    std::lock_guard lock(state->recording_session.mu);
    return state->recording_session.session;
  }
  // Counts the busy entries of one kind in a snapshot of the registry; a test expects 1 while a
  // recording runs and 0 after it ends.
  std::size_t busy_of(busy::BusyKind kind) {
    std::size_t n = 0;
    for (const auto& e : state->busy_registry->snapshot()) n += e.kind == kind;
    return n;
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, goes last,
  // after the state and store that use it.
  mk::testing::TempDir tmp;
  mk::testing::LogCapture logs;
  rt::ManualClock clock;
  // The executor is built from `clock` in the initializer list, so `clock` must stay declared
  // above it.
  test::ManualExecutor executor;
  fs::path root;
  std::shared_ptr<storage::DraftStore> store;
  std::shared_ptr<AppState> state;
  std::shared_ptr<audio::testing::FakeHost> host = std::make_shared<audio::testing::FakeHost>();
  audio::SessionBackends backends;
  // When set, the next start fails with this error instead of starting a recorder.
  std::optional<AppError> start_error;
  // The free space that every disk check reports; 0 unless a test sets it.
  std::uint64_t free_bytes = 0;
  Env env;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ordered_json>> events;  // guarded by mu
  std::vector<std::string> calls;                            // guarded by mu
};

// API errors compare by code alone; any other kind compares by its debug text, as with the
// "DraftStore not active" row.
std::string code_of(const AppError& e) {
  return e.kind() == AppError::Kind::Api ? e.api_code().code() : e.debug();
}

// ------------------------------------------------------------------------------------------------
// Start

TEST(RecordingStart, RefusalsLeaveEverythingAsItWas) {
  // One refusal per row: what to set up first, and the code the start must then fail with.
  struct Row {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string code;
  };
  const Row rows[] = {
      {"a recording already runs", [](Rig& r) { r.start(); }, "recording.already_running"},
      {"an update installs",
       [](Rig& r) {
         // An update that began 10 seconds before the rig's starting time still counts as
         // installing.
         r.state->update_installing = true;
         r.state->update_install_started_at = 1'700'000'000 - 10;
       },
       "recording.update_in_progress"},
      {"a stop is still finalizing",
       [](Rig& r) {
         // A finalize entry in the busy registry is enough to refuse a start, without a stop
         // having run.
         r.state->busy_registry->insert(busy::BusyKind::RecordingFinalize, kFinalizeBusyTtl);
       },
       "recording.finalizing"},
      {"nobody is signed in", [](Rig& r) { r.store->unload(); },
       AppError::internal("DraftStore not active").debug()},
      {"one byte below the floor", [](Rig& r) { r.free_bytes = 499999999; },
       "disk.insufficient_space"},
  };
  // Each row gets a fresh rig, so one row's recording or flags never reach the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    row.setup(r);
    // The slot, status and busy count are taken after setup, so the row that starts a recording
    // compares against its running state.
    const auto before = r.session();
    const std::uint8_t status = r.state->recording_status.load();
    const std::size_t recording_entries = r.busy_of(busy::BusyKind::Recording);
    // Cleared after setup, so the first start's lines in the "already runs" row are not counted as
    // the refusal's.
    r.clear();
    auto refused = recording_start(r.env, Rig::options());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(code_of(refused.error()), row.code);
    EXPECT_EQ(r.session(), before) << "the slot is untouched";
    EXPECT_EQ(r.state->recording_status.load(), status);
    EXPECT_EQ(r.busy_of(busy::BusyKind::Recording), recording_entries);
    EXPECT_TRUE(r.lines().empty()) << "no event, no window, no task";
    // Only when no recording ran: a running one has already noted its workspace, so NotSet is
    // checked only with an empty slot.
    if (!before) {
      EXPECT_EQ(r.state->subscription_limits.recording_org().kind, RecordingOrg::Kind::NotSet);
    }
  }
}

TEST(RecordingStart, DiskRefusalNamesTheMegabytes) {
  Rig r;
  // 499999999 bytes is 499 whole megabytes of a million bytes; the floor is 500, so 500000000 is
  // the first amount that passes.
  r.free_bytes = 499999999;
  auto refused = recording_start(r.env, Rig::options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AppError::api(ApiErrorCode("disk.insufficient_space")
                                               .with_param("available_mb", "499")
                                               .with_param("required_mb", "500")));
  // The log names the exact byte count, not the rounded megabytes.
  EXPECT_EQ(r.logs.count_exact("recording_start rejected: only 499999999 bytes free"), 1u);
}

TEST(RecordingStart, LowDiskWarningAboveTheFloor) {
  struct Row {
    std::uint64_t free;
    std::optional<std::uint32_t> minutes;  // none: no warning
  };
  // The expected minutes fit the bytes above the 500000000 floor at 24000 bytes a second:
  // 172799999 bytes is 119.99 minutes, shown as 119, and 172800000 is 120, where no warning is
  // sent.
  const Row rows[] = {
      {0, std::nullopt},  // no reading: neither refused nor warned
      {500000000, 0},
      {672799999, 119},
      {672800000, std::nullopt},  // exactly 120 minutes
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.free);
    Rig r;
    r.free_bytes = row.free;
    // A warning never stops the start; each row still gets a running recording.
    const std::string id = r.start();
    const auto warnings = r.payloads("recording-warning");
    if (row.minutes) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], R"({"id":")" + id +
                                 R"(","kind":"disk_space","message":"Low disk space",)"
                                 R"("remaining_minutes":)" +
                                 std::to_string(*row.minutes) + "}");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_EQ(r.session()->id(), id);
  }
}

TEST(RecordingStart, StartsTheRecordingAndTellsThePages) {
  Rig r;
  // 600000000 bytes is 69 minutes above the floor by the rate the low-disk rows fit, so this start
  // also sends a disk warning, which is why it appears in the order below.
  r.free_bytes = 600000000;
  const std::string id = r.start();
  // The rows of the control tests pair status 1 with a recording that runs, 2 with one paused and
  // 0 with none.
  EXPECT_EQ(r.state->recording_status.load(), 1);
  EXPECT_EQ(r.busy_of(busy::BusyKind::Recording), 1u);
  // The keeper starts and the warning goes out before the state change and the started event; the
  // windows and the tray come last.
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"keeper " + id, "emit recording-warning",
                                                 "emit recording-state-changed",
                                                 "emit recording-started", "windows", "tray"}));
  EXPECT_EQ(r.payloads("recording-state-changed"),
            std::vector<std::string>{R"({"status":"recording","recording_id":")" + id +
                                     R"(","mic_muted":false,"mic_available":false})"});
  // The recording file already exists in the recording's folder while it runs.
  EXPECT_TRUE(fs::exists(r.store->current_recording_dir().value() / id / "recording.mp3"));
}

TEST(RecordingStart, SystemOffStartsNoSessionKeeper) {
  Rig r;
  // With the system off the keeper is never started, though the recording itself still runs.
  r.state->subscription_limits.set_system_off(true);
  const std::string id = r.start();
  EXPECT_EQ(r.count("keeper " + id), 0u);
}

TEST(RecordingStart, TargetWorkspace) {
  struct Row {
    const char* name;
    std::optional<std::string> org;
    std::optional<std::string> folder;
    std::optional<std::string> default_org;
    std::optional<std::string> used;  // the workspace of the recording
    const char* event_folder;         // JSON of "target_folder_guid"
  };
  // An explicit workspace wins over the default; a folder alone names no workspace; empty text
  // counts as none and still takes no default.
  const Row rows[] = {
      {"given", "org-a", "fold-1", "org-d", "org-a", R"("fold-1")"},
      {"the default", std::nullopt, "fold-1", "org-d", "org-d", R"("fold-1")"},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "null"},
      {"a folder without a workspace", std::nullopt, "fold-1", std::nullopt, std::nullopt, "null"},
      {"empty text names none and takes no default", "", "fold-1", "org-d", std::nullopt, "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    // The default is set on the state before the start, the way the page's default-target command
    // would set it.
    r.state->default_target_org->set(row.default_org);
    auto o = Rig::options();
    o.target_org_guid = row.org;
    o.target_folder_guid = row.folder;
    const std::string id = r.start(o);
    const fs::path dir = r.store->current_recording_dir().value() / id;
    // A workspace target is written into the recording's folder as a marker; with none, no marker
    // is written.
    const auto marker = storage::drafts::read_target_marker(dir);
    const RecordingOrg noted = r.state->subscription_limits.recording_org();
    if (row.used) {
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(marker->org_guid, *row.used);
      EXPECT_EQ(noted.kind, RecordingOrg::Kind::Workspace);
      EXPECT_EQ(noted.workspace_id, *row.used);
    } else {
      EXPECT_FALSE(marker.has_value());
      EXPECT_EQ(noted.kind, RecordingOrg::Kind::Personal);
    }
    // The started event names the workspace actually used, quoted, or null when the recording is
    // personal.
    const std::string org_json = row.used ? "\"" + *row.used + "\"" : "null";
    EXPECT_EQ(r.payloads("recording-started"),
              std::vector<std::string>{
                  R"({"id":")" + id + R"(","source":null,"include_mic":false,"target_org_guid":)" +
                  org_json + R"(,"target_folder_guid":)" + row.event_folder + "}"});
  }
}

// The page names the personal space by its workspace id as the recording target and by none when
// it reads its subscription: one space, so its new plan reaches the running recording at once.
TEST(RecordingStart, TheLimitFollowsThePersonalSpacesNewPlan) {
  // The backend test server gives a real user, workspaces, plans and tokens, so the page commands
  // below run against real answers.
  mk::testing::FakeBackend backend;
  const std::int64_t user = backend.add_user("anna@example.com", "Anna");
  // The personal space as the page names it when it sets the recording target.
  const std::string personal = "personal-" + std::to_string(user);
  const std::string team = backend.add_organization(user, "team", {}, "Team");
  // Only the free plan limits the length, to 5 minutes; the pro plan sets no length at all.
  backend.set_plans(R"([{"code":"free","name":"Free","entitlements":{"max_recording_minutes":5}},)"
                    R"({"code":"pro","name":"Pro","entitlements":{}}])");
  ASSERT_TRUE(backend.start_subscription(personal, "pro"));
  ASSERT_TRUE(backend.start_subscription(team, "pro"));
  // The tokens for the test user are stored before the client is built, so every command below is
  // signed in.
  auto tokens = std::make_shared<auth::TokenStore>();
  const auto pair = backend.issue_tokens(user);
  tokens->set_tokens(pair.access_token, pair.refresh_token);
  api::ApiClientOptions options;
  options.base_url = backend.url();
  // The rig's drafts store is switched to the backend's user instead of kUserId.
  Rig r(std::make_shared<api::ApiClient>(tokens, options), user);
  const SubscriptionLimits& limits = r.state->subscription_limits;

  // What the page does at start: the workspaces, the plans, the personal state, the target.
  r.ok("organizations_list");
  r.ok("subscription_plans");
  r.ok("subscription_get");
  r.ok("recording_set_default_target", {{"orgGuid", personal}});
  // A limit of 0 stands for no length limit.
  ASSERT_EQ(limits.max_recording_ms(), 0u) << "pro sets no length";
  r.start();
  // The recording is noted under the personal space's workspace id, not as plain personal.
  ASSERT_EQ(limits.recording_org().workspace_id, personal);

  ASSERT_TRUE(backend.start_subscription(team, "free"));
  // The team's plan changes, but the running recording is not in the team, so its limit stays at
  // 0.
  r.ok("subscription_get", {{"organizationGuid", team}});
  EXPECT_EQ(limits.max_recording_ms(), 0u) << "another workspace's plan is only remembered";

  ASSERT_TRUE(backend.start_subscription(personal, "free"));
  // Without an organization, subscription_get reads the personal space; 5 minutes become 300000
  // ms.
  r.ok("subscription_get");
  EXPECT_EQ(limits.max_recording_ms(), 5u * 60'000);
  EXPECT_TRUE(limits.free_plan());
  // The overlay reads the new limit at once and offers an upgrade.
  const auto overlay = overlay_state(r.env);
  ASSERT_TRUE(overlay.ok()) << overlay.error().debug();
  EXPECT_EQ(overlay.value()["countdown_limit_ms"], 5 * 60'000);
  EXPECT_EQ(overlay.value()["plan_upgrade_available"], true);
  // The cooldown is checked both under the personal workspace id and under no workspace.
  EXPECT_TRUE(limits.cooldown_applies_for(personal)) << "the free plan's pause, under either name";
  EXPECT_TRUE(limits.cooldown_applies_for(std::nullopt));
}

TEST(RecordingStart, FailedRecorderStartCountsNoWorkspace) {
  Rig r;
  // The recorder's start fails with this error before any session exists.
  r.start_error = AppError::api(ApiErrorCode("recording.output_failed").with_param("details", "x"));
  auto o = Rig::options();
  o.target_org_guid = "org-a";
  auto failed = recording_start(r.env, o);
  ASSERT_FALSE(failed.ok());
  // The recorder's error reaches the caller unchanged.
  EXPECT_EQ(failed.error(), *r.start_error);
  // A failed start notes no workspace, holds no busy entry and sends no event, even with a target
  // given.
  EXPECT_EQ(r.state->subscription_limits.recording_org().kind, RecordingOrg::Kind::NotSet);
  EXPECT_EQ(r.busy_of(busy::BusyKind::Recording), 0u);
  EXPECT_EQ(r.state->recording_status.load(), 0);
  EXPECT_TRUE(r.lines().empty());
}

TEST(RecordingStart, RunningCooldownRefusesWhereItApplies) {
  Rig r;
  // Events from finishing the cooldown are dropped; only the cooldown's time matters here.
  const cooldown::RecordingCooldown::Emit drop = [](std::string_view, const ordered_json&) {};
  // A finished recording arms the cooldown, and finishing it starts the pause that the starts
  // below must meet.
  r.state->recording_cooldown->arm("earlier", 1000);
  (void)r.state->recording_cooldown->finish(drop, "earlier");
  const std::uint64_t remaining = r.state->recording_cooldown->remaining_ms();
  // A zero remaining time means the cooldown is off in this build, and the test has nothing to
  // check.
  if (remaining == 0) GTEST_SKIP() << "the recording cooldown does not run in this build";
  // The start refreshes the workspace's subscription for at most 3 s; the refresh never runs
  // here, so the wait runs out and the start decides on what the limits hold.
  auto start_past_refresh = [&r] {
    // Starts as an error, so a start that never assigned a result cannot pass as started.
    Result<std::string> id = AppError::internal("not started");
    std::thread starter([&] { id = recording_start(r.env, Rig::options()); });
    while (r.executor.pending_timers() == 0) std::this_thread::yield();
    (void)r.executor.fire_next_timer();
    starter.join();
    return id;
  };
  // The free plan's cooldown applies to a personal recording, so the first start is refused.
  auto refused = start_past_refresh();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(code_of(refused.error()), "recording.cooldown");
  // With the system off the same start goes through while the cooldown still runs.
  r.state->subscription_limits.set_system_off(true);  // the cooldown then applies nowhere
  auto started = start_past_refresh();
  EXPECT_TRUE(started.ok()) << started.error().debug();
}

// ------------------------------------------------------------------------------------------------
// Pause, resume, cancel, stop, the overlay's stop

enum class Op { Pause, Resume, Cancel, Stop, OverlayStop };

// Maps each control to its command, so one table of rows can run them in any order.
Status run(Rig& r, Op op) {
  switch (op) {
    case Op::Pause:
      return recording_pause(r.env);
    case Op::Resume:
      return recording_resume(r.env);
    case Op::Cancel:
      return recording_cancel(r.env);
    case Op::OverlayStop:
      return overlay_stop_recording(r.env);
    case Op::Stop: {
      // Stop here saves without submitting, with the unattended options; the draft id is dropped
      // and only success or the error is kept.
      auto draft = stop_session(r.env, std::nullopt, unattended_save_options(), false);
      if (!draft.ok()) return draft.error();
      return ok_status();
    }
  }
  return ok_status();
}

TEST(RecordingControls, EveryOrder) {
  struct Row {
    const char* name;
    std::vector<Op> ops;
    // One answer per step, in the same order as `ops`.
    std::vector<std::string> answers;  // "ok" or the error code
    std::uint8_t status;
    bool in_slot;
    bool draft;
  };
  // The answer to any control once the slot is empty.
  const std::string na = "recording.not_active";
  // Pause and resume repeat without error; stop and cancel empty the slot. The overlay's stop
  // keeps the session in the slot, so a later stop, cancel, pause or resume still works on it.
  const Row rows[] = {
      {"pause, resume", {Op::Pause, Op::Resume}, {"ok", "ok"}, 1, true, false},
      {"pause twice", {Op::Pause, Op::Pause}, {"ok", "ok"}, 2, true, false},
      {"resume while recording", {Op::Resume}, {"ok"}, 1, true, false},
      {"pause, stop, resume", {Op::Pause, Op::Stop, Op::Resume}, {"ok", "ok", na}, 0, false, true},
      {"pause, cancel, pause",
       {Op::Pause, Op::Cancel, Op::Pause},
       {"ok", "ok", na},
       0,
       false,
       false},
      {"stop, cancel", {Op::Stop, Op::Cancel}, {"ok", na}, 0, false, true},
      {"cancel, stop", {Op::Cancel, Op::Stop}, {"ok", na}, 0, false, false},
      {"overlay stop, stop", {Op::OverlayStop, Op::Stop}, {"ok", "ok"}, 0, false, true},
      {"overlay stop, cancel", {Op::OverlayStop, Op::Cancel}, {"ok", "ok"}, 0, false, false},
      {"overlay stop, pause", {Op::OverlayStop, Op::Pause}, {"ok", "ok"}, 2, true, false},
      {"overlay stop, resume", {Op::OverlayStop, Op::Resume}, {"ok", "ok"}, 1, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    const std::string id = r.start();
    for (std::size_t i = 0; i < row.ops.size(); ++i) {
      // The step index is traced as well, so a failure names which operation answered wrongly.
      SCOPED_TRACE(i);
      Status st = run(r, row.ops[i]);
      EXPECT_EQ(st.ok() ? "ok" : code_of(st.error()), row.answers[i]);
    }
    EXPECT_EQ(r.state->recording_status.load(), row.status);
    EXPECT_EQ(r.session() != nullptr, row.in_slot);
    // A draft exists only when a stop ran; cancels and the overlay's stop make none.
    EXPECT_EQ(r.store->get(id).has_value(), row.draft);
    // The recording busy entry lives exactly as long as the session is in the slot.
    EXPECT_EQ(r.busy_of(busy::BusyKind::Recording), row.in_slot ? 1u : 0u);
    // No finalize entry is left once a stop or cancel has returned.
    EXPECT_EQ(r.busy_of(busy::BusyKind::RecordingFinalize), 0u);
    // A recording that was cancelled leaves neither a draft nor its folder.
    if (!row.in_slot && !row.draft) {
      EXPECT_FALSE(fs::exists(r.store->current_recording_dir().value() / id))
          << "a cancelled recording leaves no folder";
    }
  }
}

TEST(RecordingControls, EmptySlotIsNotActive) {
  // Each control gets a fresh rig that never started, so the slot is empty for every one.
  for (Op op : {Op::Pause, Op::Resume, Op::Cancel, Op::Stop, Op::OverlayStop}) {
    SCOPED_TRACE(static_cast<int>(op));
    Rig r;
    Status st = run(r, op);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), AppError::api(ApiErrorCode("recording.not_active")));
    // A refused control touches neither the tray nor the detector.
    EXPECT_EQ(r.count("tray"), 0u);
    EXPECT_EQ(r.count("detector"), 0u);
  }
}

TEST(RecordingControls, PauseAndOverlayStopTellThePage) {
  Rig r;
  // The microphone is on so that mute has a source; the mute happens before clear() and is not
  // counted.
  const std::string id = r.start(Rig::options(/*mic=*/true));
  ASSERT_TRUE(recording_set_mic_muted(r.env, true).ok());
  r.clear();
  ASSERT_TRUE(recording_pause(r.env).ok());
  ASSERT_TRUE(overlay_stop_recording(r.env).ok());
  // Pause and the overlay's stop each send a state change and update the tray; only the overlay's
  // stop brings the main window back.
  EXPECT_EQ(r.lines(),
            (std::vector<std::string>{"emit recording-state-changed", "tray",
                                      "emit recording-state-changed", "tray", "reveal_main"}));
  const std::string tail = R"(","mic_muted":true,"mic_available":true})";
  EXPECT_EQ(r.payloads("recording-state-changed"),
            (std::vector<std::string>{R"({"status":"paused","recording_id":")" + id + tail,
                                      R"({"status":"stopped","recording_id":")" + id + tail}));
  // The overlay's stop keeps the session and its paused state.
  EXPECT_TRUE(r.session()->is_paused());
  // The overlay's stop clears the noted workspace, though the session stays in the slot.
  EXPECT_EQ(r.state->subscription_limits.recording_org().kind, RecordingOrg::Kind::NotSet);
}

TEST(RecordingControls, MuteFollowsTheMicrophoneAndTheStatus) {
  struct Row {
    const char* name;
    bool mic;
    bool overlay_stopped;
    bool muted;
    const char* payload_tail;
  };
  // Without a microphone a mute request still succeeds, but the state reports it neither muted nor
  // available.
  const Row rows[] = {
      {"with the microphone", true, false, true, R"(","mic_muted":true,"mic_available":true})"},
      {"unmute", true, false, false, R"(","mic_muted":false,"mic_available":true})"},
      {"without the microphone", false, false, true,
       R"(","mic_muted":false,"mic_available":false})"},
      {"after the overlay's stop", true, true, true, R"(","mic_muted":true,"mic_available":true})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    const std::string id = r.start(Rig::options(row.mic));
    // After the overlay's stop the mute still applies, and the state keeps reporting "stopped".
    if (row.overlay_stopped) {
      ASSERT_TRUE(overlay_stop_recording(r.env).ok());
    }
    r.clear();
    ASSERT_TRUE(recording_set_mic_muted(r.env, row.muted).ok());
    const std::string status = row.overlay_stopped ? "stopped" : "recording";
    EXPECT_EQ(r.payloads("recording-state-changed"),
              std::vector<std::string>{R"({"status":")" + status + R"(","recording_id":")" + id +
                                       row.payload_tail});
    // The session is muted only when it has a microphone and mute was asked.
    EXPECT_EQ(r.session()->is_mic_muted(), row.mic && row.muted);
    // A mute change sends a state change but never updates the tray.
    EXPECT_EQ(r.count("tray"), 0u);
  }
}

TEST(RecordingControls, CancelTellsEveryoneAndLeavesNothing) {
  Rig r;
  const std::string id = r.start();
  r.clear();
  ASSERT_TRUE(recording_cancel(r.env).ok());
  // The cancelled event comes first, then the overlay hides, the tray updates and the detector
  // hears of it.
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"emit recording-cancelled", "hide_overlay", "tray",
                                                 "detector"}));
  // The elapsed time depends on how long the recorder ran, so it is read back from the payload and
  // only the payload's shape is checked.
  const auto cancelled = nlohmann::json::parse(r.payloads("recording-cancelled").at(0));
  EXPECT_EQ(r.payloads("recording-cancelled").at(0),
            R"({"id":")" + id + R"(","elapsed_ms":)" +
                std::to_string(cancelled["elapsed_ms"].get<std::uint64_t>()) + "}");
  // A cancel makes no draft, so no drafts-changed event goes out.
  EXPECT_TRUE(r.payloads("drafts-changed").empty());
  EXPECT_FALSE(r.store->get(id).has_value());
}

TEST(RecordingControls, StartDuringACancelIsRefusedAndTheCancelKeepsToItsRecording) {
  Rig r;
  r.start();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The real cancel is copied before the hook is replaced, since the wrapper must still call it.
  const auto real_cancel = r.env.recorder.cancel;
  // The wrapper reports that the cancel has reached the recorder, then holds it there until the
  // test releases it.
  r.env.recorder.cancel = [&, released](audio::RecordingSession& s) {
    entered.set_value();
    released.wait();  // the recorder's threads are still being joined
    real_cancel(s);
  };
  // The cancel runs on another thread so the test can start a recording while that cancel is held
  // inside the recorder.
  auto cancel = std::async(std::launch::async, [&] { return recording_cancel(r.env); });
  // From here on the cancel is in progress and the slot's recording is being torn down.
  entered.get_future().wait();
  auto refused = recording_start(r.env, Rig::options());
  release.set_value();
  ASSERT_TRUE(cancel.get().ok());
  ASSERT_FALSE(refused.ok());
  // The start during the cancel is refused as finalizing, not as already running.
  EXPECT_EQ(code_of(refused.error()), "recording.finalizing");
  // Once the cancel has returned, a new start works, and the slot, status and busy entry belong to
  // the new recording, not the cancelled one.
  const std::string next = r.start();
  EXPECT_EQ(r.session()->id(), next);
  EXPECT_EQ(r.state->recording_status.load(), 1);
  EXPECT_EQ(r.busy_of(busy::BusyKind::Recording), 1u);
}

// Fires timers, running the work each one queues, until `done` or `limit` timers have fired.
template <class Done>
void drive(Rig& r, Done done, int limit = 8) {
  // `done` is checked before each timer, so no timer fires once it holds.
  for (int i = 0; i < limit && !done(); ++i) {
    // An empty answer from fire_next_timer means no timer is left, and the drive ends early.
    if (!r.executor.fire_next_timer()) return;
    // Runs the blocking work the fired timer queued, where the watchdog's check runs.
    r.executor.run_blocking();
  }
}

TEST(RecordingControls, ResumeAfterTheOverlaysStopRestartsTheTasks) {
  struct Row {
    const char* name;
    Op before;
    // The overlay's stop ended the keeper, so resuming starts a second one; a pause kept the
    // first, so there is still one.
    std::size_t keepers;  // after the resume
  };
  const Row rows[] = {{"after the overlay's stop", Op::OverlayStop, 2},
                      {"after a pause", Op::Pause, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    std::atomic<bool> failed{false};
    // The hook reads the atomic on each check, so the test decides when processing fails.
    r.env.recorder.processing_failed = [&](const audio::RecordingSession&) {
      return failed.load();
    };
    const std::string id = r.start();
    ASSERT_TRUE(run(r, row.before).ok());
    // The watchdog's first check, while the recording is held.
    ASSERT_TRUE(r.executor.fire_next_timer().has_value());
    r.executor.run_blocking();
    ASSERT_TRUE(recording_resume(r.env).ok());
    EXPECT_EQ(r.count("keeper " + id), row.keepers);
    // Failing only after the resume shows that the watchdog still watches the resumed recording.
    failed = true;
    drive(r, [&] { return !r.payloads("recording-stopped").empty(); });
    EXPECT_EQ(r.payloads("recording-stopped").size(), 1u) << "the resumed recording is watched";
  }
}

// ------------------------------------------------------------------------------------------------
// Stop into a draft

TEST(RecordingStop, MakesARecordedDraftAndCleansTheFolder) {
  Rig r;
  auto o = Rig::options();
  o.target_org_guid = "org-a";
  o.target_folder_guid = "fold-1";
  // An empty microphone id with the microphone off.
  o.mic_device_id = "";
  const std::string id = r.start(o);
  const fs::path dir = r.store->current_recording_dir().value() / id;
  // A backend session marker in the folder, so the stop has a session to close and an id to put on
  // the draft.
  storage::drafts::write_session_marker(dir, "sess-9");
  r.clear();
  const audio::SaveOptions save{
      .topic = "Weekly", .language = "en", .speakers_count = 3, .denoiser = 1};
  // An id that is not the current recording's is refused before anything is saved.
  auto draft_id = stop_session(r.env, "another id", save, /*submit=*/true);
  ASSERT_FALSE(draft_id.ok()) << "a given id must match";
  draft_id = stop_session(r.env, std::nullopt, save, /*submit=*/true);
  ASSERT_TRUE(draft_id.ok()) << draft_id.error().debug();
  EXPECT_EQ(*draft_id, id);
  const auto draft = r.store->get(id);
  ASSERT_TRUE(draft.has_value());
  // The draft's file name is the id with ".mp3", while the file on disk keeps the name
  // "recording.mp3".
  EXPECT_EQ(draft->filename, id + ".mp3");
  EXPECT_EQ(draft->file_path, (dir / "recording.mp3").string());
  EXPECT_EQ(draft->status, storage::drafts::DraftStatus::Recorded);
  EXPECT_EQ(draft->topic, "Weekly");
  EXPECT_EQ(draft->language, "en");
  EXPECT_EQ(draft->speakers_count, 3);
  EXPECT_EQ(draft->denoiser, 1);
  EXPECT_EQ(draft->recording_session_id, "sess-9");
  EXPECT_EQ(draft->target_org_guid, "org-a");
  EXPECT_EQ(draft->target_folder_guid, "fold-1");
  EXPECT_EQ(draft->system_device_id, "none");
  // A fixed value, the start time of the rig's clock, not the wall clock.
  EXPECT_EQ(draft->created_at, 1'700'000'000u);
  EXPECT_EQ(draft->integrity, DraftIntegrity::Ok);
  // Both markers are gone once their contents are in the draft.
  EXPECT_FALSE(storage::drafts::read_session_marker(dir).has_value());
  EXPECT_FALSE(storage::drafts::read_target_marker(dir).has_value());
  // The backend session closes before the drafts change is sent; the upload starts only after it,
  // and the overlay and tray come last.
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"close sess-9", "emit drafts-changed",
                                                 "upload " + id, "hide_overlay", "tray"}));
  EXPECT_EQ(r.state->recording_status.load(), 0);
  EXPECT_EQ(r.state->subscription_limits.recording_org().kind, RecordingOrg::Kind::NotSet);
}

// Wherever the user keeps recordings, what a recording leaves there is the user's alone: its
// folders 0700, the recording, its record and its markers 0600, whatever the umask. The chosen
// folder itself keeps its bits.
TEST(RecordingStop, WhatARecordingLeavesIsTheUsersAlone) {
  // Sets a permissive umask for this test and puts the old one back at scope end, after the rig
  // below is destroyed.
  struct UmaskScope {
    mode_t old = ::umask(022);
    ~UmaskScope() { ::umask(old); }
  } umask_022;
  // The permission bits of a path, or 0 when stat fails, so a missing file fails the check instead
  // of passing.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  Rig r;
  const fs::path chosen = r.tmp.path() / "Music";
  fs::create_directories(chosen);
  // The chosen folder starts at 0755, and the checks below expect it unchanged.
  fs::permissions(chosen, fs::perms(0755));
  // Recordings now go under the chosen folder, not the rig's own.
  ASSERT_TRUE(r.store->set_current_root(chosen).ok());
  auto o = Rig::options();
  o.target_org_guid = "org-a";
  const std::string id = r.start(o);
  const fs::path dir = r.store->current_recording_dir().value() / id;
  storage::drafts::write_session_marker(dir, "sess-9");
  EXPECT_EQ(mode_of(dir / "target.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "session.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "recording.mp3"), 0600u);
  const audio::SaveOptions save{
      .topic = "Weekly", .language = "en", .speakers_count = 3, .denoiser = 1};
  // Saving without a submit still writes the record, and its file is checked like the others.
  ASSERT_TRUE(stop_session(r.env, std::nullopt, save, /*submit=*/false).ok());
  EXPECT_EQ(mode_of(dir / "recording.mp3"), 0600u);
  EXPECT_EQ(mode_of(dir / "meta.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The folder that holds the recording folders is 0700 as well, inside the chosen folder.
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(chosen), 0755u);
}

// A draft folder holding a recording file of `bytes` bytes (none: no file).
StoppedRecording stopped_in(Rig& r, const std::string& id, std::optional<std::size_t> bytes) {
  const fs::path dir = r.store->current_recording_dir().value() / id;
  fs::create_directories(dir);
  // A file of `bytes` 'x' characters, only its size matters; with no value no file is written.
  if (bytes) std::ofstream(dir / "recording.mp3", std::ios::binary) << std::string(*bytes, 'x');
  // Only id, file and options are filled; each test sets the elapsed time, the stop result and the
  // partial flag itself.
  StoppedRecording s;
  s.id = id;
  s.file = dir / "recording.mp3";
  s.options = Rig::options();
  return s;
}

TEST(RecordingFinalize, IntegrityAndSalvage) {
  struct Row {
    const char* name;
    std::uint64_t elapsed_ms;
    std::optional<std::size_t> bytes;
    bool stop_failed;
    bool partial;
    // Outcome: an error code, or the draft's duration and integrity.
    std::string error;
    std::uint64_t duration_ms;
    DraftIntegrity integrity;
  };
  using I = DraftIntegrity;
  // The rows fit 24000 bytes a second: 10 s expects 240000 bytes, and 85 % of it is 204000, which
  // is Ok, while one byte fewer is Suspect. An empty file is judged only from 3000 ms on.
  const Row rows[] = {
      {"short and empty", 2999, 0, false, false, "", 2999, I::Ok},
      {"long enough to judge, empty", 3000, 0, false, false, "", 3000, I::Suspect},
      {"exactly 85 %", 10000, 204000, false, false, "", 10000, I::Ok},
      {"one byte under 85 %", 10000, 203999, false, false, "", 10000, I::Suspect},
      {"file unreadable after a good stop", 1000, std::nullopt, false, false, "", 1000, I::Ok},
      {"the recorder kept a partial file", 1000, 24000, false, true, "", 1000, I::Suspect},
      {"salvage caps the estimate at the elapsed time", 5000, 48000, true, false, "", 2000,
       I::Suspect},
      {"salvage of a short recording", 1500, 48000, true, false, "", 1500, I::Suspect},
      {"salvage of 5000 bytes", 60000, 5000, true, false, "", 208, I::Suspect},
      {"salvage below one millisecond of audio", 7000, 10, true, false, "", 7000, I::Suspect},
      {"failed with an empty file", 7000, 0, true, false, "recording.finalize_failed", 0, I::Ok},
      {"failed with no file", 7000, std::nullopt, true, false, "recording.finalize_failed", 0,
       I::Ok},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    StoppedRecording s = stopped_in(r, "rec-1", row.bytes);
    s.elapsed_ms = row.elapsed_ms;
    s.integrity_failed = row.partial;
    if (row.stop_failed) s.stopped = AppError::audio("encoder gone");
    const fs::path dir = s.file.parent_path();
    // Saved with a submit, so an Ok draft is uploaded and a suspect one is held.
    auto saved = save_stopped_recording(r.env, std::move(s), unattended_save_options(), true);
    if (!row.error.empty()) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(code_of(saved.error()), row.error);
      // On a finalize failure the whole recording folder is removed.
      EXPECT_FALSE(fs::exists(dir)) << "the folder goes";
      EXPECT_TRUE(r.lines().empty()) << "no draft, no event";
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().debug();
    const auto draft = r.store->get("rec-1");
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->duration_ms, row.duration_ms);
    EXPECT_EQ(draft->integrity, row.integrity);
    // A missing file counts as 0 bytes.
    EXPECT_EQ(draft->size_bytes, row.bytes.value_or(0));
    const bool uploaded = r.count("upload rec-1") == 1;
    EXPECT_EQ(uploaded, row.integrity == I::Ok) << "a suspect draft is held";
    EXPECT_EQ(r.logs.count_exact("Draft rec-1 held (integrity suspect) — auto-upload skipped"),
              row.integrity == I::Suspect ? 1u : 0u);
  }
}

TEST(RecordingFinalize, DraftThatCannotBeWrittenKeepsTheFolder) {
  Rig r;
  StoppedRecording s = stopped_in(r, "rec-2", 100);
  const fs::path dir = s.file.parent_path();
  storage::drafts::write_session_marker(dir, "sess-1");
  // A folder with the record's name makes the write fail.
  fs::create_directories(dir / "meta.json");  // the record cannot be written over a folder
  auto saved = save_stopped_recording(r.env, std::move(s), unattended_save_options(), true);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(code_of(saved.error()), "recording.save_failed");
  // A failed save leaves the marker and the audio in place, so the recording can still be saved
  // later.
  EXPECT_EQ(storage::drafts::read_session_marker(dir), "sess-1");
  EXPECT_TRUE(fs::exists(dir / "recording.mp3"));
  EXPECT_TRUE(r.lines().empty()) << "no event, no backend close";
}

TEST(RecordingFinalize, SaveOnlyDraftIsNotUploaded) {
  Rig r;
  // Without a submit only the drafts change goes out; no upload and no overlay or tray lines.
  auto saved = save_stopped_recording(r.env, stopped_in(r, "rec-3", 0), unattended_save_options(),
                                      /*submit=*/false);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(r.lines(), std::vector<std::string>{"emit drafts-changed"});
  EXPECT_EQ(r.logs.count_exact("Draft rec-3 finalized without submit (save-audio flow)"), 1u);
}

// ------------------------------------------------------------------------------------------------
// Processing watchdog

TEST(ProcessingWatchdog, StopsAFailedRecordingIntoADraft) {
  struct Row {
    const char* name;
    // How many bytes the failed processing leaves in the file.
    std::size_t bytes_left;  // what the failed processing left in the file
    std::string payload_tail;
    bool draft;
  };
  const Row rows[] = {
      {"audio on disk is salvaged", 48000,
       R"(","reason":"processing_failed","error":null,)"
       R"("draft_id":"ID"})",
       true},
      {"no audio on disk", 0,
       R"(","reason":"processing_failed","error":"recording.finalize_failed","draft_id":null})",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    std::atomic<bool> failed{false};
    r.env.recorder.processing_failed = [&](const audio::RecordingSession&) {
      return failed.load();
    };
    // The real stop runs first, then the file is cut to `bytes_left` and an error is returned, as
    // if processing had crashed.
    const auto real_stop = r.env.recorder.stop;
    r.env.recorder.stop = [&, real_stop](audio::RecordingSession& s) -> Result<std::string> {
      // The path is read before the stop, while the session still holds it.
      const fs::path file = s.output_path();
      (void)real_stop(s);
      fs::resize_file(file, row.bytes_left);
      return AppError::internal("Processing thread panicked");
    };
    const std::string id = r.start();
    r.clear();
    // A healthy pass asks to be run again and touches nothing.
    EXPECT_TRUE(processing_watchdog_pass(r.env, id)) << "healthy: check again";
    EXPECT_TRUE(r.lines().empty());
    failed = true;
    // Once processing fails, the pass stops the recording, saves what it can and asks not to run
    // again.
    EXPECT_FALSE(processing_watchdog_pass(r.env, id)) << "acts once, then ends";
    std::string tail = row.payload_tail;
    // The payload row names the draft as "ID"; it is swapped for the real recording id.
    if (auto at = tail.find("ID"); at != std::string::npos) tail.replace(at, 2, id);
    // The stopped event gives the draft id on salvage, and otherwise the finalize error with no
    // draft.
    EXPECT_EQ(r.payloads("recording-stopped"), std::vector<std::string>{R"({"id":")" + id + tail});
    EXPECT_EQ(r.store->get(id).has_value(), row.draft);
    EXPECT_EQ(r.session(), nullptr);
    EXPECT_EQ(r.state->recording_status.load(), 0);
    EXPECT_EQ(r.count("upload " + id), 0u) << "the watchdog never uploads";
  }
}

TEST(ProcessingWatchdog, EndsQuietlyOnceTheRecordingIsNotCurrent) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> change;
  };
  const Row rows[] = {
      {"the page stopped it", [](Rig& r) { ASSERT_TRUE(run(r, Op::Stop).ok()); }},
      {"the overlay stopped it", [](Rig& r) { ASSERT_TRUE(run(r, Op::OverlayStop).ok()); }},
      {"another recording replaced it",
       [](Rig& r) {
         ASSERT_TRUE(run(r, Op::Cancel).ok());
         r.start();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    // Processing reports failure from the start, so only the changes below keep the watchdog from
    // acting.
    r.env.recorder.processing_failed = [](const audio::RecordingSession&) { return true; };
    const std::string id = r.start();
    row.change(r);
    r.clear();
    // The pass ends without acting, since the recording it watches is no longer the one in the
    // slot, or was stopped by the overlay.
    EXPECT_FALSE(processing_watchdog_pass(r.env, id));
    EXPECT_TRUE(r.payloads("recording-stopped").empty());
  }
}

TEST(ProcessingWatchdog, PausedRecordingIsStillWatched) {
  Rig r;
  const std::string id = r.start();
  ASSERT_TRUE(recording_pause(r.env).ok());
  // A paused recording gets a healthy pass and stays watched.
  EXPECT_TRUE(processing_watchdog_pass(r.env, id));
}

TEST(ProcessingWatchdog, ChecksEverySecondOffTheTimerThread) {
  Rig r;
  r.start();
  // The first check is scheduled one second after the start.
  ASSERT_EQ(r.executor.fire_next_timer(),
            std::chrono::steady_clock::duration(std::chrono::seconds(1)));
  // The timer only queues the check; the check itself waits in the blocking pool.
  EXPECT_EQ(r.executor.pending_blocking(), 1u) << "the check runs on the blocking pool";
  r.executor.run_blocking();
  ASSERT_TRUE(run(r, Op::Stop).ok());
  // The condition never holds, so the drive runs until no timer is left or 50 have fired.
  drive(
      r, [] { return false; }, 50);
  // After the stop the watchdog and the other timed tasks end instead of rescheduling.
  EXPECT_EQ(r.executor.pending_timers(), 0u) << "every task ended with its recording";
}

// ------------------------------------------------------------------------------------------------
// Save at exit

TEST(ExitSave, RunningRecordingBecomesAHeldDraft) {
  Rig r;
  const std::string id = r.start();
  // A paused recording is also saved at exit.
  ASSERT_TRUE(recording_pause(r.env).ok());
  finalize_recording_on_exit(*r.state, r.executor, recorder_exit_saver(r.env));
  const auto draft = r.store->get(id);
  ASSERT_TRUE(draft.has_value());
  // The exit saves with defaults: automatic language, no topic, unknown speakers and no denoiser.
  EXPECT_EQ(draft->language, "auto");
  EXPECT_EQ(draft->topic, "");
  EXPECT_EQ(draft->speakers_count, -1);
  EXPECT_EQ(draft->denoiser, 0);
  // A draft saved at exit is held and never uploaded.
  EXPECT_EQ(r.count("upload " + id), 0u);
  EXPECT_EQ(r.state->recording_status.load(), 0);
  EXPECT_EQ(r.logs.count_exact("exit: recording saved as draft " + id), 1u);
}

TEST(ExitSave, HungRecorderDoesNotHoldTheExit) {
  Rig r;
  const std::string id = r.start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto real_stop = r.env.recorder.stop;
  // The stop blocks until the test releases it, like a processing thread that never ends.
  r.env.recorder.stop = [released, real_stop](audio::RecordingSession& s) {
    released.wait();  // a processing thread that does not end
    return real_stop(s);
  };
  ExitSaver saver = recorder_exit_saver(r.env);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> saved = done->get_future();
  // The save is wrapped so the test learns when the late save has finished.
  saver.stop_and_save = [inner = saver.stop_and_save,
                         done](std::shared_ptr<audio::RecordingSession> s) {
    auto result = inner(std::move(s));
    done->set_value();
    return result;
  };
  // The exit waits up to 2 s for the lock but only 10 ms for the save, so the blocked stop runs
  // out of time at once.
  finalize_recording_on_exit(
      *r.state, r.executor, saver,
      {.lock = std::chrono::seconds(2), .save = std::chrono::milliseconds(10)});
  // The exit gives up on the save, logs it, and still clears the status and the slot.
  EXPECT_EQ(r.logs.count_exact("exit: saving recording timed out"), 1u);
  EXPECT_EQ(r.state->recording_status.load(), 0);
  EXPECT_EQ(r.session(), nullptr);
  release.set_value();
  // Once released, the save that ran late still writes its draft.
  saved.wait();  // the late save still ends in a draft
  EXPECT_TRUE(r.store->get(id).has_value());
}

}  // namespace
}  // namespace mk::commands::recording

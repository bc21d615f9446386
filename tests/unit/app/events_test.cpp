// Window and run events: the reactions to window events, the update guard on exit requests and
// the save of a running recording at exit.
#include "app/events.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/recording.hpp"
#include "core/logging.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::app {
namespace {

using namespace std::chrono_literals;
using Overlay = WindowReaction::Overlay;

// Creates the folder first, then builds the state with a fresh API client and nullptr for the
// other three collaborators.
std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, dir, nullptr);
}

// ------------------------------------------------------------------------------------------------
// Update guard

TEST(UpdateGuard, HoldsExitsForThreeHundredSeconds) {
  // A fixed wall-clock reading in unix seconds. Each row places its start and clock relative to
  // it.
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Row {
    std::string_view name;
    bool installing;
    std::int64_t started_at;  // unix seconds
    std::int64_t clock;       // unix seconds
    bool blocked;
  };
  // The exit is held only while an install runs. 299 s after the start it is held, and at 300 s it
  // goes. A start of 0 lets the exit go at a normal clock reading, yet with a clock before 1970
  // the exit is still held. A start later than the clock is also held.
  const Row rows[] = {
      {"no install", false, kNow - 10, kNow, false},
      {"began 299 s ago", true, kNow - 299, kNow, true},
      {"began 300 s ago", true, kNow - 300, kNow, false},
      {"began just now", true, kNow, kNow, true},
      {"start unknown (0)", true, 0, kNow, false},
      {"clock set back before the start", true, kNow + 100, kNow, true},
      {"clock before 1970", true, 0, -5, true},
      {"clock before 1970, no install", false, 0, -5, false},
  };
  // One state serves every row. Each row overwrites both update fields before the check, so no row
  // depends on the one before it.
  mk::testing::TempDir tmp;
  const auto dir = tmp.path();
  auto state = make_state(dir);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    rt::ManualClock clock;
    // Rows set only the wall-clock reading of a fresh ManualClock.
    clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(row.clock)));
    state->update_installing = row.installing;
    state->update_install_started_at = static_cast<std::uint64_t>(row.started_at);
    EXPECT_EQ(update_blocks_exit(*state, clock), row.blocked);
  }
}

// Takes the start from the clock itself, so the boundary is crossed by time passing rather than by
// a chosen number. This relies on advance moving the wall-clock reading as well.
TEST(UpdateGuard, LetsTheExitGoOnceTheClockPassesTheBoundary) {
  mk::testing::TempDir tmp;
  const auto dir = tmp.path();
  auto state = make_state(dir);
  rt::ManualClock clock;
  state->update_installing = true;
  state->update_install_started_at = rt::unix_seconds_or_zero(clock);
  clock.advance(299s);
  EXPECT_TRUE(update_blocks_exit(*state, clock));
  clock.advance(1s);
  EXPECT_FALSE(update_blocks_exit(*state, clock));
}

// ------------------------------------------------------------------------------------------------
// Window events

shell::WindowEvent event(shell::WindowEventKind kind, bool focused = false) {
  shell::WindowEvent e;
  e.kind = kind;
  e.focused = focused;
  return e;
}

// One expectation per row: the window's label, the event, and the recording status as an optional
// byte, where nullopt means before setup. The whole expected reaction is compared with ==.
struct WindowRow {
  std::string_view name;
  std::string_view label;
  shell::WindowEvent event;
  std::optional<std::uint8_t> status;
  WindowReaction expected;
};

// tray_present applies to every row of a table, so each test covers one tray setting.
void expect_reactions(std::span<const WindowRow> rows, bool tray_present) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(react_to_window_event(row.label, row.event, row.status, tray_present), row.expected);
  }
}

TEST(WindowEvents, ReactByLabelAndEvent) {
  using K = shell::WindowEventKind;
  // Closing main is always vetoed and hides it. The overlay follows the status: 1 and 2 show it, 0
  // and any other value such as 7 hide it, and nullopt leaves it as it is. Moving or destroying
  // main changes nothing. The overlay menu closes only on losing focus. Labels match
  // case-sensitively, so Main gets no reaction.
  const WindowRow rows[] = {
      {"close main while idle",
       "main",
       event(K::CloseRequested),
       0,
       {.veto_close = true, .hide_main = true, .overlay = Overlay::Hide}},
      {"close main while recording",
       "main",
       event(K::CloseRequested),
       1,
       {.veto_close = true, .hide_main = true, .overlay = Overlay::Show}},
      {"close main while paused",
       "main",
       event(K::CloseRequested),
       2,
       {.veto_close = true, .hide_main = true, .overlay = Overlay::Show}},
      {"close main before setup",
       "main",
       event(K::CloseRequested),
       std::nullopt,
       {.veto_close = true, .hide_main = true, .overlay = Overlay::Leave}},
      {"main gains focus while recording",
       "main",
       event(K::Focused, true),
       1,
       {.overlay = Overlay::Show}},
      {"main loses focus while recording",
       "main",
       event(K::Focused, false),
       1,
       {.overlay = Overlay::Show}},
      {"main gains focus while idle",
       "main",
       event(K::Focused, true),
       0,
       {.overlay = Overlay::Hide}},
      {"main resized with an unknown status",
       "main",
       event(K::Resized),
       7,
       {.overlay = Overlay::Hide}},
      {"main moved", "main", event(K::Moved), 1, {}},
      {"main destroyed", "main", event(K::Destroyed), 1, {}},
      {"menu loses focus",
       "overlay-menu",
       event(K::Focused, false),
       1,
       {.close_menu_on_blur = true}},
      {"menu gains focus", "overlay-menu", event(K::Focused, true), 1, {}},
      {"menu closed", "overlay-menu", event(K::CloseRequested), 1, {}},
      {"overlay closed", "overlay", event(K::CloseRequested), 1, {}},
      {"label differs in case", "Main", event(K::CloseRequested), 1, {}},
      {"call prompt loses focus", "call-prompt", event(K::Focused, false), 1, {}},
  };
  expect_reactions(rows, /*tray_present=*/true);
}

TEST(WindowEvents, ClosingMainWithNoTrayIconQuitsInsteadOfHiding) {
  using K = shell::WindowEventKind;
  // Without a tray icon, closing main is still vetoed but asks to quit instead of hiding. The
  // overlay rule by status and the other windows' reactions are the same as with a tray.
  const WindowRow rows[] = {
      {"close main while idle",
       "main",
       event(K::CloseRequested),
       0,
       {.veto_close = true, .quit = true, .overlay = Overlay::Hide}},
      {"close main while recording",
       "main",
       event(K::CloseRequested),
       1,
       {.veto_close = true, .quit = true, .overlay = Overlay::Show}},
      {"close main before setup",
       "main",
       event(K::CloseRequested),
       std::nullopt,
       {.veto_close = true, .quit = true, .overlay = Overlay::Leave}},
      {"main loses focus", "main", event(K::Focused, false), 1, {.overlay = Overlay::Show}},
      {"close the overlay", "overlay", event(K::CloseRequested), 1, {}},
      {"menu loses focus",
       "overlay-menu",
       event(K::Focused, false),
       0,
       {.close_menu_on_blur = true}},
  };
  expect_reactions(rows, /*tray_present=*/false);
}

TEST(QuitPath, HoldsForRecordingsAndUploadsOnly) {
  using busy::BusyKind;
  // Every entry gets id 1, so the rows differ only in kind.
  auto entry = [](BusyKind kind) { return busy::BusySnapshot{.id = 1, .kind = kind}; };
  struct Row {
    std::string_view name;
    std::uint8_t status;
    std::vector<busy::BusySnapshot> busy;
    std::optional<std::string_view> reason;
  };
  // Status 1 or 2 holds the quit as recording and wins over any busy entry. Otherwise only
  // finalize, order-submit, draft-upload and file-import entries hold it, as uploading. A busy
  // entry of kind Recording does not hold it by itself, and status 7 counts as not recording.
  const Row rows[] = {
      {"idle, nothing busy", 0, {}, std::nullopt},
      {"recording", 1, {}, "recording"},
      {"paused", 2, {}, "recording"},
      {"recording wins over an upload", 1, {entry(BusyKind::DraftUpload)}, "recording"},
      {"finalizing", 0, {entry(BusyKind::RecordingFinalize)}, "uploading"},
      {"submitting an order", 0, {entry(BusyKind::OrderSubmit)}, "uploading"},
      {"uploading a draft", 0, {entry(BusyKind::DraftUpload)}, "uploading"},
      {"importing a file", 0, {entry(BusyKind::FileImport)}, "uploading"},
      {"other kinds do not hold",
       0,
       {entry(BusyKind::LlmStream), entry(BusyKind::DraftSync), entry(BusyKind::AppUpdate),
        entry(BusyKind::Recording)},
       std::nullopt},
      {"an unknown status does not hold", 7, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(tray::quit_hold_reason(row.status, row.busy), row.reason);
  }
}

// ------------------------------------------------------------------------------------------------
// Save at exit

// A stand-in session: the exit path only passes it to the recorder's saver.
std::shared_ptr<audio::RecordingSession> fake_session() {
  // The aliasing constructor makes the returned pointer share ownership of this int. The pointer
  // is therefore non-null, and the int is freed when the last copy is released.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<audio::RecordingSession>(
      owner, reinterpret_cast<audio::RecordingSession*>(owner.get()));
}

class ExitSaveTest : public ::testing::Test {
 protected:
  // Starts with status 1 and an organization set, so each test can check whether the exit path
  // resets both.
  ExitSaveTest() : state_(make_state(dir_)), executor_(clock_) {
    state_->recording_status = 1;
    state_->subscription_limits.set_recording_org(std::string("org-1"));
  }

  // The id callable always gives rec-7. stop_and_save ignores the session it is handed and returns
  // whatever save yields.
  commands::recording::ExitSaver saver(std::function<Result<std::string>()> save) {
    return {.recording_id = [](const audio::RecordingSession&) { return std::string("rec-7"); },
            .stop_and_save = [save](std::shared_ptr<audio::RecordingSession>) { return save(); }};
  }

  std::vector<std::string> lines() const {
    return logs_.lines_from("mirekoda_recorder::commands::recording");
  }

  // Member order matters here. tmp_ and dir_ come before state_, so make_state receives an
  // existing temp path. clock_ comes before executor_, which keeps a reference to it.
  mk::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<AppState> state_;
  rt::ManualClock clock_;
  test::ManualExecutor executor_;
  // Declared last, so it is destroyed first and drops its sink while the state and executor still
  // exist.
  mk::testing::LogCapture logs_;
};

// With the slot empty, the exit path queues no blocking work, never calls the saver and writes no
// line.
TEST_F(ExitSaveTest, EmptySlotSavesAndLogsNothing) {
  bool called = false;
  commands::recording::finalize_recording_on_exit(*state_, executor_,
                                                  saver([&]() -> Result<std::string> {
                                                    called = true;
                                                    return std::string("d");
                                                  }));
  EXPECT_EQ(executor_.pending_blocking(), 0u);
  EXPECT_FALSE(called);
  EXPECT_TRUE(lines().empty());
}

// A session in the slot is saved. A warning names the id from recording_id, and an info line gives
// the draft id the save returned. After that the slot is empty, the status is 0 and the
// organization is NotSet.
TEST_F(ExitSaveTest, RunningRecordingIsSavedAsADraft) {
  state_->recording_session.session = fake_session();
  commands::recording::finalize_recording_on_exit(
      *state_, executor_, saver([]() -> Result<std::string> { return std::string("draft-3"); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN exit: recording rec-7 still running — saving it as a draft",
                         "INFO exit: recording saved as draft draft-3"}));
  EXPECT_EQ(state_->recording_session.session, nullptr) << "the slot is left empty";
  EXPECT_EQ(state_->recording_status.load(), 0);
  EXPECT_EQ(state_->subscription_limits.recording_org().kind, RecordingOrg::Kind::NotSet);
}

// The failure is logged as the second of two lines, using the error's debug form rather than its
// message. The status is reset even though the save failed.
TEST_F(ExitSaveTest, FailedSaveIsLoggedWithTheErrorsDiagnosticForm) {
  state_->recording_session.session = fake_session();
  commands::recording::finalize_recording_on_exit(
      *state_, executor_,
      saver([]() -> Result<std::string> { return AppError::internal("disk full"); }));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1],
            "ERROR exit: saving recording failed: " + AppError::internal("disk full").debug());
  EXPECT_EQ(state_->recording_status.load(), 0);
}

TEST_F(ExitSaveTest, SaveThatOutlastsItsWaitIsGivenUp) {
  state_->recording_session.session = fake_session();
  // A save that hangs (a recorder thread stuck in the driver) until the test lets it go.
  auto gate = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = gate->get_future().share();
  std::future<void> finished = done->get_future();
  commands::recording::finalize_recording_on_exit(*state_, executor_,
                                                  saver([released, done]() -> Result<std::string> {
                                                    released.wait();
                                                    done->set_value();
                                                    return std::string("late");
                                                  }),
                                                  {.lock = 2s, .save = 20ms});
  EXPECT_EQ(lines().back(), "ERROR exit: saving recording timed out");
  EXPECT_EQ(state_->recording_status.load(), 0);
  EXPECT_EQ(state_->subscription_limits.recording_org().kind, RecordingOrg::Kind::NotSet);
  EXPECT_EQ(executor_.pending_blocking(), 0u) << "the save holds no thread of the pool";
  // Releasing the gate lets the hung save finish. Waiting on finished keeps the test from ending
  // while the save still runs.
  gate->set_value();
  finished.wait();  // the late save finds nobody waiting
}

TEST_F(ExitSaveTest, BusySlotIsLeftAlone) {
  state_->recording_session.session = fake_session();
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // A second thread holds the slot's mutex until release is set, so the exit path cannot take the
  // slot within its 20 ms limit.
  std::thread holder([&] {
    std::lock_guard lock(state_->recording_session.mu);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  commands::recording::finalize_recording_on_exit(
      *state_, executor_, saver([]() -> Result<std::string> { return std::string("d"); }),
      {.lock = 20ms, .save = 5s});
  release = true;
  holder.join();
  // A busy slot gives a single warning. The session stays in the slot, the status stays 1 and no
  // work is queued.
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN exit: recording session busy, not saved"});
  EXPECT_NE(state_->recording_session.session, nullptr) << "nothing is taken out";
  EXPECT_EQ(state_->recording_status.load(), 1);
  EXPECT_EQ(executor_.pending_blocking(), 0u);
}

// A Secret Service that takes 50 ms over every call, as a slow desktop keyring does.
class SlowKeyring final : public auth::KeyringEntry {
 public:
  // Sleeps before taking the lock, so concurrent calls wait out their delays side by side instead
  // of one after another. Reports NoEntry until a write has stored a secret.
  auth::SecretRead read() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu_);
    auth::SecretRead out;
    out.outcome = secret_ ? auth::SecretRead::Outcome::Found : auth::SecretRead::Outcome::NoEntry;
    if (secret_) out.secret = *secret_;
    return out;
  }
  // Keeps its own copy of the bytes under the lock, replacing any earlier secret.
  auth::SecretWrite write(std::span<const std::uint8_t> secret) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu_);
    secret_.emplace(secret.begin(), secret.end());
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<std::vector<std::uint8_t>> secret_;  // guarded by mu_
};

// The keyring's 50 ms per call makes the store's write lag behind set_tokens.
// finish_token_write_at_exit has to return true with the file already on disk, and a new store on
// the same file and keyring then reads access token at-1 back.
TEST(TokenWriteAtExit, SignInJustBeforeQuittingReachesTheFile) {
  mk::testing::TempDir tmp;
  const auto file = tmp.path() / "tokens.enc";
  auto keyring = std::make_shared<SlowKeyring>();
  auto store =
      std::make_unique<auth::TokenStore>(file, auth::TokenStoreOptions{.keyring = keyring});
  store->set_tokens("at-1", "rt-1");
  // The exit path right after the sign-in: the process then ends without destructors.
  EXPECT_TRUE(finish_token_write_at_exit(*store));
  EXPECT_TRUE(std::filesystem::exists(file));
  // Destroying the first store before reopening means the second one sees only what reached the
  // file and the keyring.
  store.reset();
  // The next start signs the user in from the file.
  auth::TokenStore restarted(file, {.keyring = keyring});
  EXPECT_EQ(restarted.get_access_token(), std::optional<std::string>("at-1"));
}

TEST(EventPacing, LevelsKeepTheLoudestOfEachSideWithinAFrame) {
  // The audio-level event is paced at kLevelFrame and carries a merge function that folds a newer
  // payload into the one still waiting.
  const auto pacing = event_pacing();
  const auto levels = pacing.find("audio-level");
  ASSERT_NE(levels, pacing.end());
  EXPECT_EQ(levels->second.interval, kLevelFrame);
  ASSERT_TRUE(levels->second.merge);
  using nlohmann::ordered_json;
  struct Row {
    const char* name;
    ordered_json waiting;
    ordered_json next;
    ordered_json expected;
  };
  // Merge keeps the larger number for each side. For example, mic 0.5 then 0.2 stays 0.5, and
  // system 0.01 then 0.3 becomes 0.3. Where one payload has null for a side, the other payload's
  // number is kept for that side.
  const Row rows[] = {
      {"each side on its own",
       {{"mic", 0.5}, {"system", 0.01}},
       {{"mic", 0.2}, {"system", 0.3}},
       {{"mic", 0.5}, {"system", 0.3}}},
      {"quiet stays quiet",
       {{"mic", 0.0}, {"system", 0.0}},
       {{"mic", 0.0}, {"system", 0.0005}},
       {{"mic", 0.0}, {"system", 0.0005}}},
      {"a side that is not a number is left alone",
       {{"mic", 0.1}, {"system", nullptr}},
       {{"mic", nullptr}, {"system", 0.2}},
       {{"mic", 0.1}, {"system", 0.2}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // merge edits the waiting payload in place, so each row works on its own copy.
    ordered_json waiting = row.waiting;
    levels->second.merge(waiting, row.next);
    EXPECT_EQ(waiting, row.expected);
  }
}

}  // namespace
}  // namespace mk::app

// The setup step: its order, its log lines, and its fatal and non-fatal failures, over a host
// whose services are fakes where the real ones add nothing.
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "support/temp_dir.hpp"

namespace mk::app {
namespace {

namespace fs = std::filesystem;

// Records every call and every setup log line in one sequence.
class FakeHost final : public SetupHost {
 public:
  // The folder app_data_dir hands back; the fixture passes its temporary folder, so every file and
  // folder setup makes lands inside it.
  explicit FakeHost(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

  // One sequence shared by the fake's own calls and, through the fixture's log sink, setup's log
  // lines, so tests can check the order between a call and a log line.
  std::vector<std::string> events;
  // When false, app_data_dir fails, and the tests expect that to end setup before any other call.
  bool has_data_dir = true;
  // Returned by token_store_needs_retry; true makes setup start the secret-store retry.
  bool needs_retry = false;
  // Returned by enable_autostart; an error here makes setup log a warning and leave the marker
  // unwritten.
  Status autostart = ok_status();
  bool marker_blocked = false;  // a folder takes the marker's name once start at login is on
  Status tray = ok_status();
  // When false, hide_main_to_tray returns no result at all, which stands for a missing main
  // window.
  bool has_main = true;
  // Which outcome hide_main_to_tray reports; Hidden and Minimized each select a different log line
  // from setup.
  tray::HideResult hide_result = tray::HideResult::Hidden;
  // When set, load_paths_history returns this error instead of loading, and setup is expected to
  // stop with it.
  std::optional<AppError> history_error;
  // Whatever setup hands to manage_state, kept so tests can inspect its data_dir and
  // paths_history.
  std::shared_ptr<AppState> state;
  // The two folders setup passes to start_fallback_notice, kept for the fallback test.
  fs::path notice_previous, notice_current;

  Result<fs::path> app_data_dir() override {
    // Noted before the check, so even a failing call leaves exactly one event.
    note("data dir");
    if (!has_data_dir) return AppError::internal("no home folder");
    return data_dir_;
  }
  // Only the last path component is noted, so the expected event reads "logging logs".
  void init_logging(const fs::path& logs) override { note("logging " + logs.filename().string()); }
  void install_crash_hook(const fs::path&) override { note("crash hook"); }
  std::shared_ptr<auth::TokenStore> create_token_store(const fs::path& file) override {
    note("token store " + file.filename().string());
    return std::make_shared<auth::TokenStore>();
  }
  // Always false, which is why every expected sequence logs has_tokens=false.
  bool token_store_has_tokens(const auth::TokenStore&) override { return false; }
  bool token_store_needs_retry(const auth::TokenStore&) override { return needs_retry; }
  void start_secret_store_retry(std::shared_ptr<auth::TokenStore>) override {
    note("secret-store retry");
  }
  std::shared_ptr<api::ApiClient> create_api_client(
      std::shared_ptr<auth::TokenStore> store) override {
    note("api client");
    return std::make_shared<api::ApiClient>(std::move(store));
  }
  rt::Subscription<std::monostate> subscribe_session_expiry(const api::ApiClient& c) override {
    note("subscribe");
    // A real subscription to the client's session-expired broadcast, so setup gets a working value
    // to hand to the listener.
    return c.session_expired()->subscribe();
  }
  void start_session_expired_listener(rt::Subscription<std::monostate>) override {
    note("session listener");
  }
  void migrate_legacy_drafts(const fs::path&) override { note("migrate"); }
  Result<storage::paths::PathsLoad> load_paths_history(const fs::path& dir,
                                                       const fs::path& root) override {
    note("paths history");
    if (history_error) return *history_error;
    // A real load from the data folder, so a paths_history.json written by a test drives the
    // fallback.
    return storage::paths::PathsHistory::load_or_init(dir, root);
  }
  std::shared_ptr<storage::drafts::DraftStore> create_draft_store(const fs::path& root) override {
    note("draft store " + root.filename().string());
    return std::make_shared<storage::drafts::DraftStore>(root);
  }
  void manage_state(std::shared_ptr<AppState> s) override {
    note("manage state");
    state = std::move(s);
  }
  void install_notifications() override { note("notifications"); }
  void spawn_hidden_poller() override { note("hidden poller"); }
  void spawn_call_detector() override { note("call detector"); }
  void spawn_cooldown_timer(std::shared_ptr<cooldown::RecordingCooldown> c) override {
    // The noted text depends on whether setup passed a cooldown; the first-start test expects a
    // non-null one.
    note(c ? "cooldown timer" : "cooldown timer without cooldown");
  }
  Status enable_autostart() override {
    note("autostart");
    // Created during the enable call, so the folder is already there when setup then writes the
    // marker file, and that write fails with the system's text.
    if (marker_blocked) fs::create_directory(data_dir_ / ".autostart_initialized");
    return autostart;
  }
  void start_fallback_notice(const fs::path& previous, const fs::path& current) override {
    note("fallback notice");
    notice_previous = previous;
    notice_current = current;
  }
  Status init_tray() override {
    note("tray");
    return tray;
  }
  std::optional<tray::HideResult> hide_main_to_tray() override {
    note("hide main");
    if (!has_main) return std::nullopt;
    return hide_result;
  }

  // Both the fake's overrides and the fixture's log sink append here; the lock keeps appends from
  // different threads from overlapping.
  void note(std::string what) {
    std::lock_guard lock(mu);
    events.push_back(std::move(what));
  }
  std::mutex mu;

 private:
  fs::path data_dir_;
};

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    // Built before the sink below, because the sink writes into host_.
    host_ = std::make_unique<FakeHost>(dir_);
    logging::set_test_sink([this](logging::Level level, std::string_view target,
                                  std::string_view message) {
      // Only lines logged under the setup target are kept; every other log line is dropped.
      if (target != "mirekoda_recorder") return;
      // Warnings get a WARN prefix so tests can tell them apart; every other level is recorded as
      // the bare message.
      host_->note(std::string(level == logging::Level::Warn ? "WARN " : "") + std::string(message));
    });
  }
  // The sink captures this, so it has to be removed before the fixture goes away.
  ~SetupTest() override { logging::set_test_sink({}); }

  // Runs setup against the fake with the --hidden flag off unless a test asks for it.
  Status run(bool hidden = false) { return run_setup(*host_, hidden); }
  // Exact match against any recorded event, in any position.
  bool saw(std::string_view event) const {
    for (const auto& e : host_->events) {
      if (e == event) return true;
    }
    return false;
  }

  // Declared before dir_, because members are initialized in declaration order and dir_ reads the
  // temporary folder's path.
  mk::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::unique_ptr<FakeHost> host_;
};

TEST_F(SetupTest, FirstStartRunsEveryStepInOrder) {
  // A fresh temporary folder means no marker, no history and no scratch folder, so this is the
  // first-launch path with --hidden on.
  ASSERT_TRUE(run(/*hidden=*/true).ok());
  // Fake calls and log lines interleave: logging is set up before the first log line, and the
  // cooldown timer is started before "Call detector spawned" is logged.
  const std::vector<std::string> expected = {
      "data dir",
      "logging logs",
      "=== Setup started ===",
      "App data dir: \"" + dir_.string() + "\"",
      "crash hook",
      "Directories created",
      "Creating TokenStore...",
      "token store tokens.enc",
      "TokenStore created, has_tokens=false",
      "Creating ApiClient...",
      "api client",
      "ApiClient created",
      "subscribe",
      "session listener",
      "migrate",
      "paths history",
      "PathsHistory loaded; did_fallback=false",
      "draft store recordings",
      "DraftStore created (inactive until login)",
      "manage state",
      "State managed",
      "notifications",
      "hidden poller",
      "call detector",
      "cooldown timer",
      "Call detector spawned",
      "autostart",
      "Autostart enabled on first launch",
      "tray",
      "System tray initialized",
      "hide main",
      "Launched with --hidden, window hidden into tray",
      "=== Setup complete ===",
  };
  EXPECT_EQ(host_->events, expected);
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_TRUE(fs::is_directory(dir_ / "recordings"));
  // The first successful enable leaves an empty marker file behind.
  ASSERT_TRUE(fs::is_regular_file(dir_ / ".autostart_initialized"));
  EXPECT_EQ(fs::file_size(dir_ / ".autostart_initialized"), 0u);
  ASSERT_TRUE(host_->state);
  EXPECT_EQ(host_->state->data_dir, dir_);
  // With no history file, the current recordings folder starts as the recordings folder under the
  // data folder.
  EXPECT_EQ(host_->state->paths_history->current(), dir_ / "recordings");
}

TEST_F(SetupTest, RetryStartsRightAfterTheTokenStoreWhenNeeded) {
  host_->needs_retry = true;
  ASSERT_TRUE(run().ok());
  auto& e = host_->events;
  auto at = std::find(e.begin(), e.end(), "secret-store retry");
  ASSERT_NE(at, e.end());
  // The neighbours pin the retry between the token store's creation log and the start of the API
  // client.
  EXPECT_EQ(*(at - 1), "TokenStore created, has_tokens=false");
  EXPECT_EQ(*(at + 1), "Creating ApiClient...");
}

TEST_F(SetupTest, StartAtLoginIsSwitchedOnOnlyAtTheFirstLaunch) {
  ASSERT_TRUE(run().ok());
  // The second run reuses the same folder, so the marker from the first run is already there.
  host_->events.clear();
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(saw("autostart")) << "the marker exists: the setting is left alone";
  EXPECT_FALSE(saw("Autostart enabled on first launch"));
}

TEST_F(SetupTest, StartAtLoginThatFailsIsRetriedAtEveryStart) {
  // Every start fails to enable, and the loop runs setup twice over the same folder.
  host_->autostart = AppError::internal("no autostart folder");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    host_->events.clear();
    ASSERT_TRUE(run().ok());
    EXPECT_TRUE(saw("WARN Failed to enable autostart on first launch: no autostart folder"));
    // No marker after a failure, which is why the next start tries again.
    EXPECT_FALSE(fs::exists(dir_ / ".autostart_initialized"));
  }
}

TEST_F(SetupTest, LeftoverScratchFolderIsPurged) {
  // A nested file shows the purge removes the folder's whole tree.
  fs::create_directories(dir_ / "upload_extract" / "deep");
  std::ofstream(dir_ / "upload_extract" / "deep" / "a.wav") << "x";
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(fs::exists(dir_ / "upload_extract"));
  EXPECT_TRUE(saw("Purged stale upload_extract/"));
}

TEST_F(SetupTest, ScratchPathThatIsAFileIsLeftWithAWarning) {
  std::ofstream(dir_ / "upload_extract") << "not a folder";
  ASSERT_TRUE(run().ok());
  // A file at the scratch path cannot be purged as a folder; the warning carries the system's text
  // and setup carries on.
  EXPECT_TRUE(saw("WARN Failed to purge upload_extract/: Not a directory (os error 20)"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "upload_extract"));
  EXPECT_TRUE(saw("=== Setup complete ==="));
}

TEST_F(SetupTest, MarkerThatCannotBeWrittenIsAWarningWithTheSystemsText) {
  host_->marker_blocked = true;
  ASSERT_TRUE(run().ok());
  // The enable succeeded but the marker write did not, so only the warning appears and not the
  // success line.
  EXPECT_TRUE(saw("WARN Failed to write autostart marker: Is a directory (os error 21)"));
  EXPECT_FALSE(saw("Autostart enabled on first launch"));
  EXPECT_TRUE(saw("=== Setup complete ==="));
}

TEST_F(SetupTest, LogFolderIsTheUsersAlone) {
  ASSERT_TRUE(run().ok());
  // Exactly owner read, write and execute, with no group or other bits.
  EXPECT_EQ(fs::status(dir_ / "logs").permissions(), fs::perms::owner_all);
}

TEST_F(SetupTest, NoScratchFolderLogsNothingAboutIt) {
  ASSERT_TRUE(run().ok());
  // With nothing to purge, setup logs neither a purge nor a failure.
  for (const auto& e : host_->events) EXPECT_EQ(e.find("upload_extract"), std::string::npos) << e;
}

TEST_F(SetupTest, RecordingsFolderThatCannotBeMadeEndsSetup) {
  // A file named recordings keeps the recordings folder from being created.
  std::ofstream(dir_ / "recordings") << "in the way";
  Status s = run();
  ASSERT_FALSE(s.ok());
  // The system's own text for the mkdir that failed, as the fatal message shows it.
  EXPECT_EQ(s.error().message(), "File exists (os error 17)");
  // "Directories created" is never logged, so the crash hook is the last thing that ran.
  EXPECT_EQ(host_->events.back(), "crash hook") << "nothing after the crash hook ran";
}

TEST_F(SetupTest, HistoryFailureEndsSetupWithItsError) {
  host_->history_error = AppError::io("Permission denied");
  Status s = run();
  ASSERT_FALSE(s.ok());
  // The history error reaches the caller unchanged, and the state is never handed over.
  EXPECT_EQ(s.error().message(), AppError::io("Permission denied").message());
  EXPECT_FALSE(saw("manage state"));
}

TEST_F(SetupTest, MissingDataFolderIsFatalBeforeAnythingElse) {
  host_->has_data_dir = false;
  Status s = run();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().find("Failed to get app data dir") != std::string::npos)
      << s.error().message();
  // Nothing else ran, not even logging, so the failure is reported only through the returned
  // status.
  EXPECT_EQ(host_->events, std::vector<std::string>{"data dir"});
}

TEST_F(SetupTest, FallenBackHistoryStartsTheNotice) {
  // A folder that does not exist, so the stored current folder cannot be used and history falls
  // back.
  const fs::path gone = dir_ / "gone" / "recs";
  fs::create_directories(dir_);
  // A history file whose current folder and only history entry are both the missing folder.
  std::ofstream(dir_ / "paths_history.json") << R"({"version":1,"current":")" << gone.string()
                                             << R"(","history":[")" << gone.string() << R"("]})";
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(saw("PathsHistory loaded; did_fallback=true"));
  ASSERT_TRUE(saw("fallback notice"));
  EXPECT_EQ(host_->notice_previous, gone);
  // The notice names the folder that was lost and the default recordings folder that replaced it.
  EXPECT_EQ(host_->notice_current, dir_ / "recordings");
  auto& e = host_->events;
  // The notice starts after autostart and before the tray.
  EXPECT_LT(std::find(e.begin(), e.end(), "autostart"),
            std::find(e.begin(), e.end(), "fallback notice"));
  EXPECT_LT(std::find(e.begin(), e.end(), "fallback notice"),
            std::find(e.begin(), e.end(), "tray"));
}

TEST_F(SetupTest, HiddenWithoutTrayStillHidesTheMainWindow) {
  host_->tray = AppError::internal("no indicator");
  ASSERT_TRUE(run(/*hidden=*/true).ok());
  // A tray failure is only a warning; its text is the tray error followed by a fixed hint.
  EXPECT_TRUE(saw(
      "WARN System tray unavailable: no indicator. На GNOME требуется AppIndicator-расширение."));
  // Hiding still runs and reports Hidden, so the usual hidden line is logged.
  EXPECT_TRUE(saw("Launched with --hidden, window hidden into tray"));
}

TEST_F(SetupTest, HiddenWithNoTrayIconStartsMinimized) {
  host_->tray = AppError::internal("no indicator");
  host_->hide_result = tray::HideResult::Minimized;
  ASSERT_TRUE(run(/*hidden=*/true).ok());
  // Minimized selects the no-tray line instead of the hidden-into-tray one.
  EXPECT_TRUE(saw("Launched with --hidden and no tray icon, window minimized"));
  EXPECT_FALSE(saw("Launched with --hidden, window hidden into tray"));
}

TEST_F(SetupTest, HiddenWithoutMainWindowDoesNothing) {
  host_->has_main = false;
  ASSERT_TRUE(run(/*hidden=*/true).ok());
  // The hide call is made, but an empty result produces no log line.
  EXPECT_TRUE(saw("hide main"));
  EXPECT_FALSE(saw("Launched with --hidden, window hidden into tray"));
}

TEST_F(SetupTest, NotHiddenLeavesTheMainWindow) {
  ASSERT_TRUE(run(/*hidden=*/false).ok());
  // Without --hidden, setup never asks to hide the main window.
  EXPECT_FALSE(saw("hide main"));
}

}  // namespace
}  // namespace mk::app

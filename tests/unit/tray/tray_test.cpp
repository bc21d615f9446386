// The tray's callbacks and its quit request, over a recorded set of actions; the quit guard and
// the busy check read a real application state through the tray's source. And the icon folder.
#include "tray/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "rt/busy.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"
#include "state/tray_source.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/icons.hpp"

namespace mk::tray {
namespace {

using namespace std::chrono_literals;

// Every action as one line: "show", "exit 0", or "emit <event> <payload>".
struct Recorder {
  // One line per action, in the order the dispatcher called them.
  std::vector<std::string> calls;
  // The lambdas capture this, so the Recorder must outlive the Actions; each test keeps rec alive
  // across the dispatch call.
  Actions actions() {
    return Actions{
        .show_main = [this] { calls.push_back("show"); },
        .emit =
            [this](std::string event, nlohmann::json payload) {
              // nlohmann's dump gives "null" for an empty payload and a quoted string for text,
              // which is why the expected lines end in null or "\"recording\"".
              calls.push_back("emit " + event + " " + payload.dump());
            },
        .exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); },
    };
  }
};

// A Source whose read always returns the same inputs: locale "en", with the given sign-in and
// recording status, and every other field at its default.
Source fixed(bool authenticated, std::uint8_t status) {
  Source s;
  // Captures by value, so the returned Source holds no reference into this call's frame.
  s.read = [=] {
    return menu::Inputs{.locale = "en", .authenticated = authenticated, .recording_status = status};
  };
  return s;
}

using Calls = std::vector<std::string>;

TEST(TrayMenuEvent, DispatchesOnTheItemId) {
  struct Row {
    std::string_view id;
    std::uint8_t status;
    Calls expected;
  };
  // Ids match exactly: "Show", a trailing space, empty text and "status" do nothing. Recording or
  // paused shows the window before asking to stop, while idle or an unknown status (9) starts at
  // once. Quit while paused asks for confirmation instead of exiting.
  const Row rows[] = {
      // Idle: the page starts at once, the window stays where it is.
      {"toggle-record", 0, {"emit tray://instant-record null"}},
      {"toggle-record", 1, {"show", "emit tray://stop-recording null"}},
      {"toggle-record", 2, {"show", "emit tray://stop-recording null"}},
      {"toggle-record", 9, {"emit tray://instant-record null"}},
      {"subscribe", 0, {"show", "emit open-billing-subscription null"}},
      {"show", 1, {"show"}},
      {"quit", 0, {"exit 0"}},
      {"quit", 2, {"show", "emit app://quit-needs-confirm \"recording\""}},
      {"status", 0, {}},
      {"Show", 0, {}},
      {"toggle-record ", 0, {}},
      {"", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.id) + " / status " + std::to_string(row.status));
    Recorder rec;
    // The status reaches the dispatcher only through the Source's read, not as an argument.
    dispatch_menu_event(fixed(true, row.status), rec.actions(), row.id);
    EXPECT_EQ(rec.calls, row.expected);
  }
}

TEST(TrayIconEvent, OnlyAReleasedLeftClickCounts) {
  using K = IconEvent::Kind;
  using B = IconEvent::Button;
  using S = IconEvent::ButtonState;
  struct Row {
    std::string_view name;
    IconEvent event;
    bool authenticated;
    Calls expected;
  };
  // Only Click with Left and Up acts. Signed out, it shows the window without opening the record
  // panel.
  const Row rows[] = {
      {"left release, signed in",
       {K::Click, B::Left, S::Up},
       true,
       {"show", "emit tray://open-record-panel null"}},
      {"left release, signed out", {K::Click, B::Left, S::Up}, false, {"show"}},
      {"left press", {K::Click, B::Left, S::Down}, true, {}},
      {"right release", {K::Click, B::Right, S::Up}, true, {}},
      {"middle release", {K::Click, B::Middle, S::Up}, true, {}},
      {"double click", {K::DoubleClick, B::Left, S::Up}, true, {}},
      {"enter", {K::Enter, B::Left, S::Up}, true, {}},
      {"move", {K::Move, B::Left, S::Up}, true, {}},
      {"leave", {K::Leave, B::Left, S::Up}, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    Recorder rec;
    dispatch_icon_event(fixed(row.authenticated, 0), rec.actions(), row.event);
    EXPECT_EQ(rec.calls, row.expected);
  }
}

// A real application state read through the tray's source, on a manual clock.
class TrayQuit : public ::testing::Test {
 protected:
  // Seconds since the epoch. It serves both as the manual clock's time and as the base for install
  // start times.
  static constexpr std::int64_t kNow = 1'700'000'000;

  void SetUp() override {
    // The clock is set before the state and the source are made, so both see this time from the
    // start.
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    // The application state over the temporary folder and the manual clock; the other dependencies
    // are passed as null.
    state_ = AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, dir_.path(),
                              nullptr, clock_);
    // The later test resets state_ and still reads through source_, getting the signed-out inputs.
    source_ = tray_source(state_, clock_);
  }

  // A fresh Recorder on each call, so every result lists only that quit's actions.
  Calls quit() {
    Recorder rec;
    decide_quit(source_, rec.actions());
    return rec.calls;
  }

  // Each entry lives one hour; it does not expire unless a test advances the clock that far.
  void busy(busy::BusyKind kind) { state_->busy_registry->insert(kind, std::chrono::hours(1)); }

  mk::testing::TempDir dir_;
  rt::ManualClock clock_;
  std::shared_ptr<AppState> state_;
  Source source_;
};

// The four outcomes of a quit: plain exit, held by an update install, held to confirm a recording,
// held to confirm uploads.
const Calls kExit{"exit 0"};
const Calls kBlocked{"emit update://quit-blocked null"};
const Calls kRecording{"show", "emit app://quit-needs-confirm \"recording\""};
const Calls kUploading{"show", "emit app://quit-needs-confirm \"uploading\""};

// Traced: started 299 s ago, still held; 300 s ago, the hold ends and the recording (status 1)
// holds next; status 0, exit. A start 50 s in the future, or a clock at −5 s with the start at 0,
// keeps the hold.
TEST_F(TrayQuit, AnInstallHoldsTheQuitForThreeHundredSeconds) {
  state_->update_installing = true;
  state_->update_install_started_at = kNow - 299;
  state_->recording_status = 1;
  // Held by the install alone: nothing about the recording yet.
  EXPECT_EQ(quit(), kBlocked);
  state_->update_install_started_at = kNow - 300;
  EXPECT_EQ(quit(), kRecording);
  state_->recording_status = 0;
  EXPECT_EQ(quit(), kExit);
  // A clock set back before the start holds it.
  state_->update_install_started_at = kNow + 50;
  EXPECT_EQ(quit(), kBlocked);
  // As does a clock that reads before 1970.
  clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  state_->update_install_started_at = 0;
  EXPECT_EQ(quit(), kBlocked);
  state_->update_installing = false;
  EXPECT_EQ(quit(), kExit);
}

// RecordingFinalize, OrderSubmit, DraftUpload and FileImport hold the quit for uploads; DraftSync,
// LlmStream and AppUpdate do not.
TEST_F(TrayQuit, UploadKindsHoldTheQuitOthersDoNot) {
  struct Row {
    std::string_view name;
    busy::BusyKind kind;
    const Calls& expected;
  };
  const Row rows[] = {
      {"recording_finalize", busy::BusyKind::RecordingFinalize, kUploading},
      {"order_submit", busy::BusyKind::OrderSubmit, kUploading},
      {"draft_upload", busy::BusyKind::DraftUpload, kUploading},
      {"file_import", busy::BusyKind::FileImport, kUploading},
      {"draft_sync", busy::BusyKind::DraftSync, kExit},
      {"llm_stream", busy::BusyKind::LlmStream, kExit},
      {"app_update", busy::BusyKind::AppUpdate, kExit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    auto registry = state_->busy_registry;
    // Ends every entry before each row, so only that row's kind is in the registry.
    for (const auto& entry : registry->snapshot()) registry->end(entry.id);
    busy(row.kind);
    EXPECT_EQ(quit(), row.expected);
  }
}

// Paused (2) counts as recording and wins over the upload hold. The log line must appear exactly
// once per quit.
TEST_F(TrayQuit, PausedReadsRecordingEvenWithUploadsAndLogsTheHold) {
  mk::testing::LogCapture logs;
  busy(busy::BusyKind::DraftUpload);
  state_->recording_status = 2;
  EXPECT_EQ(quit(), kRecording);
  EXPECT_EQ(logs.count_exact("quit: held for confirmation (recording)"), 1u);
}

TEST_F(TrayQuit, ExpiredUploadEntriesDoNotHoldTheQuit) {
  // An entry with a 10 s lifetime holds while it is live. Once the clock moves on one hour, it no
  // longer counts.
  state_->busy_registry->insert(busy::BusyKind::DraftUpload, 10s);
  EXPECT_EQ(quit(), kUploading);
  clock_.advance(1h);
  EXPECT_EQ(quit(), kExit);
}

TEST_F(TrayQuit, TheSourceReadsTheStateAndAGoneStateAsSignedOut) {
  state_->authenticated = true;
  state_->recording_status = 2;
  state_->locale->set("en");
  menu::Inputs in = source_.read();
  EXPECT_TRUE(in.authenticated);
  EXPECT_EQ(in.recording_status, 2);
  EXPECT_EQ(in.locale, "en");
  EXPECT_EQ(in.cooldown_minutes, std::nullopt);  // no cooldown runs
  // With the state dropped, the source reads signed out with status 0, and a quit exits at once.
  state_.reset();
  in = source_.read();
  EXPECT_FALSE(in.authenticated);
  EXPECT_EQ(in.recording_status, 0);
  EXPECT_EQ(quit(), kExit);
}

// lstat does not follow links, so a link reports its own mode. The mask 07777 keeps the
// permission, setuid, setgid and sticky bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The folder sits directly under the runtime dir with mode 0700. A second call returns the same
// path instead of a new one.
TEST(TrayIconDir, PrivateFolderUnderTheRuntimeDir) {
  mk::testing::TempDir runtime;
  auto dir = private_icon_dir(runtime.path().string());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(dir->parent_path(), runtime.path());
  EXPECT_EQ(mode_of(*dir), 0700u);
  // Taken again on the next start.
  auto again = private_icon_dir(runtime.path().string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *dir);
}

// Two refusals under the fixed folder name: an existing folder with mode 0755, and a link to
// another folder.
TEST(TrayIconDir, RefusesAFolderOthersCanReachOrALink) {
  mk::testing::TempDir runtime;
  const auto planned = runtime.path() / "mirekoda-recorder-tray";
  std::filesystem::create_directory(planned);
  chmod(planned.c_str(), 0755);
  EXPECT_FALSE(private_icon_dir(runtime.path().string()).ok());

  mk::testing::TempDir other;
  // The folder is removed first, so the link can take its name.
  std::filesystem::remove(planned);
  std::filesystem::create_directory_symlink(other.path(), planned);
  // The link's target is private (0700), so the refusal comes from the link itself and not from a
  // mode.
  chmod(other.path().c_str(), 0700);
  EXPECT_FALSE(private_icon_dir(runtime.path().string()).ok());
}

// With an empty or relative runtime dir, each call makes a new folder with the fixed prefix. The
// test removes them itself, since they lie outside any TempDir.
TEST(TrayIconDir, WithoutARuntimeDirAFreshFolderEachTime) {
  for (std::string runtime : {"", "relative/run"}) {
    SCOPED_TRACE(runtime);
    auto a = private_icon_dir(runtime);
    auto b = private_icon_dir(runtime);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(mode_of(*a), 0700u);
    // rfind with position 0 returns 0 only when the name starts with the prefix.
    EXPECT_EQ(a->filename().string().rfind("mirekoda-recorder-tray-", 0), 0u);
    std::filesystem::remove(*a);
    std::filesystem::remove(*b);
  }
}

}  // namespace
}  // namespace mk::tray

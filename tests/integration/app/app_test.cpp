// The real program under a private Xvfb and D-Bus session with its own HOME and XDG folders:
// the main window with the embedded page, page calls through the real web view (the shapes and
// key order of their answers), "--hidden", a second start, the navigation guard and the exit
// paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/app/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kProgram = MK_PROGRAM_PATH;
const std::filesystem::path kArtefacts = MK_TEST_ARTEFACT_DIR;
// The embedded page has loaded, drawn into its root element, and has the command channel.
constexpr const char* kConnected =
    "return document.readyState === 'complete' && typeof window.__MK__?.invoke === 'function' "
    "&& (document.getElementById('root')?.childElementCount ?? 0) > 0";

// One desktop for the whole program: Xvfb and the session bus start once.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = PrivateDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    desktop = std::move(started).value();
  }
  void TearDown() override { desktop.reset(); }
  static inline std::unique_ptr<PrivateDesktop> desktop;
};

std::filesystem::path data_dir() { return Desktop::desktop->data_dir() / "ru.mirekoda.recorder"; }

// Everything the program logged so far (today's file).
std::string log_text() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Calls a command from the main page; {"ok": value} or {"rejected": error}.
json invoke(Program& program, const std::string& cmd, const json& args) {
  auto script = "try { return {ok: await window.__MK__.invoke(" + json(cmd).dump() + ", " +
                args.dump() + ")}; } catch (e) { return {rejected: e}; }";
  auto answer = program.client().eval("main", script);
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  return answer.ok() ? answer.value() : json();
}

class AppTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    auto started = Program::start(kProgram, std::move(args));
    ASSERT_TRUE(started.ok()) << started.error().message();
    program_ = std::move(started).value();
  }
  void start_connected(std::vector<std::string> args = {}) {
    start(std::move(args));
    if (!program_) return;
    Status connected = program_->wait_until(kConnected);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
  }
  json main_window() {
    auto state = program_->client().window("main");
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? state.value() : json();
  }
  bool wait_main_visible(bool visible) {
    for (int i = 0; i < 500; ++i) {
      if (main_window().value("visible", !visible) == visible) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<Program> program_;
};

TEST_F(AppTest, MainWindowShowsTheEmbeddedPage) {
  start_connected();
  json main = main_window();
  EXPECT_EQ(main["exists"], true);
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["url"], "mirekoda://localhost/index.html");
  EXPECT_EQ(main["width"], 1100);
  EXPECT_EQ(main["height"], 720);
  EXPECT_EQ(invoke(*program_, "plugin:app|version", json::object()), (json{{"ok", "0.13.0"}}));

  std::filesystem::create_directories(kArtefacts);
  EXPECT_TRUE(program_->client().snapshot("main", kArtefacts / "main-window.png").ok());
  EXPECT_GT(std::filesystem::file_size(kArtefacts / "main-window.png"), 0u);

  // The setup step ran in full over the private data folder.
  EXPECT_TRUE(wait_for_log("=== Setup complete ==="));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "recordings"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / ".autostart_initialized"));
  std::ifstream entry(Desktop::desktop->config_dir() / "autostart" /
                      "ru.mirekoda.recorder.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find("--hidden"), std::string::npos) << text.str();
}

TEST_F(AppTest, PageCallsRoundTrip) {
  start_connected();
  // Answered at once (the page may hold busy entries of its own).
  json begun = invoke(*program_, "busy_begin", {{"kind", "llm_stream"}});
  ASSERT_TRUE(begun["ok"].is_number_unsigned()) << begun;
  auto listed_with = [&](const json& id) {
    json listed = invoke(*program_, "busy_snapshot", json::object());
    for (const auto& entry : listed["ok"]) {
      if (entry["id"] == id) return entry["kind"] == "llm_stream";
    }
    return false;
  };
  EXPECT_TRUE(listed_with(begun["ok"]));
  // A value's keys reach the page in the order the core wrote them; the error object's stay in
  // ascending order.
  auto keys = program_->client().eval(
      "main",
      "const list = await window.__MK__.invoke('busy_snapshot', {}); return Object.keys("
      "list.find((e) => e.id === " +
          begun["ok"].dump() + "))");
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(keys.value(), (json{"id", "kind", "elapsed_secs", "cancellable"}));
  auto error_keys = program_->client().eval(
      "main",
      "try { await window.__MK__.invoke('debug_arm_cooldown', {seconds: 5}); } "
      "catch (e) { return Object.keys(e); }");
  ASSERT_TRUE(error_keys.ok()) << error_keys.error().message();
  EXPECT_EQ(error_keys.value(), (json{"code", "kind", "message", "params"}));
  EXPECT_EQ(invoke(*program_, "busy_end", {{"id", begun["ok"]}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(listed_with(begun["ok"]));
  // Run as a task.
  EXPECT_EQ(invoke(*program_, "i18n_get_locale", json::object()), (json{{"ok", "ru"}}));
  // A handler's error arrives as the error object, from either mode.
  const json debug_only = {{"code", "generic"},
                           {"kind", "Internal"},
                           {"message", "debug builds only"},
                           {"params", {{"message", "debug builds only"}}}};
  EXPECT_EQ(invoke(*program_, "debug_arm_cooldown", {{"seconds", 5}}),
            (json{{"rejected", debug_only}}));
  EXPECT_EQ(invoke(*program_, "calldetect_debug_trigger", json::object()),
            (json{{"rejected", debug_only}}));
  // A call that never reached its handler arrives as a text.
  EXPECT_EQ(invoke(*program_, "busy_end", {{"id", -1}}),
            (json{{"rejected",
                   "invalid args `id` for command `busy_end`: invalid value: integer `-1`, "
                   "expected u64"}}));
  EXPECT_EQ(invoke(*program_, "debug_arm_cooldown", json::object()),
            (json{{"rejected",
                   "invalid args `seconds` for command `debug_arm_cooldown`: command "
                   "debug_arm_cooldown missing required key seconds"}}));
  EXPECT_EQ(invoke(*program_, "busy_snapshot ", json::object()),
            (json{{"rejected", "Command busy_snapshot  not found"}}));
  // A raw byte payload.
  auto bytes = program_->client().eval(
      "main",
      "try { return {ok: await window.__MK__.invoke('busy_end', new Uint8Array([1, 2]))}; } "
      "catch (e) { return {rejected: e}; }");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(),
            (json{{"rejected",
                   "invalid args `id` for command `busy_end`: command busy_end expected a value "
                   "for key id but the IPC call used a bytes payload"}}));
}

TEST_F(AppTest, NavigationGuardKeepsTheViewOnItsPage) {
  start_connected();
  ASSERT_TRUE(program_->client()
                  .eval("main",
                        "setTimeout(() => { location.href = 'ftp://mirekoda.localhost/x'; }, 0); "
                        "return true")
                  .ok());
  EXPECT_TRUE(wait_for_log("nav-guard: blocked navigation to ftp:"));
  EXPECT_TRUE(program_->wait_until(kConnected).ok());
  EXPECT_EQ(main_window()["url"], "mirekoda://localhost/index.html");
}

TEST_F(AppTest, ClosingMainHidesItAndASecondStartShowsIt) {
  start_connected();
  ASSERT_TRUE(program_->client().close("main").ok());
  ASSERT_TRUE(wait_main_visible(false));
  EXPECT_EQ(main_window()["exists"], true) << "closing hides, never destroys";

  // Even a second start with "--hidden" shows the running instance's window, and ends with 0.
  auto second = run_to_end(kProgram, {"--hidden"}, 20s);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second.value(), 0);
  EXPECT_TRUE(wait_main_visible(true));
  EXPECT_EQ(program_->wait_exit(0ms), std::nullopt) << "the first instance runs on";
}

TEST_F(AppTest, HiddenStartKeepsMainInTheTray) {
  start({"--hidden"});
  ASSERT_TRUE(program_);
  ASSERT_TRUE(wait_for_log("Launched with --hidden, window hidden into tray"));
  json main = main_window();
  EXPECT_EQ(main["exists"], true);
  EXPECT_EQ(main["visible"], false);
}

TEST_F(AppTest, LookalikeFlagStartsVisible) {
  start_connected({"--Hidden", "--hidden=1"});
  EXPECT_EQ(main_window()["visible"], true);
}

TEST_F(AppTest, ConfirmedQuitEndsTheProcess) {
  start_connected();
  // The program may end before the evaluation's answer reaches the test.
  (void)program_->client().eval("main",
                                "window.__MK__.invoke('app_quit_confirmed', {}); return true");
  EXPECT_EQ(program_->wait_exit(20s), 0);
}

TEST_F(AppTest, TerminationGoesThroughTheExitPath) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    start_connected();
    program_->kill(signal);
    EXPECT_EQ(program_->wait_exit(20s), 0) << "an exit request, not a kill";
    program_.reset();
  }
  EXPECT_TRUE(wait_for_log("exit requested from outside (SIGTERM)"));
  EXPECT_TRUE(wait_for_log("exit requested from outside (SIGINT)"));
}

TEST_F(AppTest, FailedSetupStepIsAFatalStopWithACrashReport) {
  // A data folder of its own, where a plain file stands in the way of `recordings`.
  TempDir home;
  const std::filesystem::path data = home / "ru.mirekoda.recorder";
  write_text(data / "recordings", "in the way");
  ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());

  auto status = run_to_end(kProgram, {}, 60s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 101);

  const std::filesystem::path report = data / "crash" / "last_panic.json";
  ASSERT_TRUE(std::filesystem::exists(report));
  const json crash = json::parse(read_text(report));
  EXPECT_EQ(crash["message"], "Failed to setup app: File exists (os error 17)");
  EXPECT_EQ(crash["app_version"], "0.13.0");
  EXPECT_EQ(crash["os"], "linux");
  EXPECT_NE(crash["panic_location"].get<std::string>().find("app.cpp:"), std::string::npos)
      << crash["panic_location"];

  // The log reaches the step that failed and nothing after it.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs")) {
    log += read_text(entry.path());
  }
  EXPECT_NE(log.find("=== Setup started ==="), std::string::npos) << log;
  EXPECT_EQ(log.find("Directories created"), std::string::npos) << log;
}

}  // namespace
}  // namespace mk::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::testing::Desktop);
  return RUN_ALL_TESTS();
}

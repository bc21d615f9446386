// The real program under a private Xvfb and D-Bus session with its own HOME and XDG folders:
// the main window with the embedded page, page calls through the real web view (the shapes and
// key order of their answers), "--hidden", a second start, the navigation guard and the exit
// paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/capabilities.hpp"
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
  // Runs once, before the first test. ASSERT_TRUE returns only from this function, so on failure
  // `desktop` stays empty and the fatal failure is recorded against the environment.
  void SetUp() override {
    auto started = PrivateDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Moving out of the result hands over the owned desktop, since a unique_ptr cannot be copied
    // out of it.
    desktop = std::move(started).value();
  }
  // Destroys the private desktop after the last test while gtest still runs, rather than during
  // static destruction after main returns.
  void TearDown() override { desktop.reset(); }
  // Static, so the free helpers and every test reach the one desktop without holding the
  // environment object. main registers exactly one Desktop.
  static inline std::unique_ptr<PrivateDesktop> desktop;
};

// Joins the program's own folder name to the private desktop's data folder, so logs, recordings
// and marker files are all read from here. It reads Desktop::desktop, so it may only be called
// while the environment is up, which is during the tests.
std::filesystem::path data_dir() { return Desktop::desktop->data_dir() / "ru.mirekoda.recorder"; }

// Everything the program logged so far (today's file).
std::string log_text() {
  // Concatenates every file in the logs folder, in directory order. That order is unspecified, but
  // callers only search for a substring, so it does not matter. If the logs folder does not exist
  // yet, directory_iterator throws filesystem_error.
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// Polls every 20 ms until the needle appears or the timeout passes, then returns false. Each round
// rereads all the logs, so a round costs more as the logs grow. The default timeout is 10 s.
bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The logs are not cleared between starts on this desktop, so a line written by an earlier
    // start also matches. The termination test depends on this when it looks for both signals'
    // lines after two starts.
    if (log_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Calls a command from the main page; {"ok": value} or {"rejected": error}.
json invoke(Program& program, const std::string& cmd, const json& args) {
  // Dumping the command name as JSON makes it a valid JS string literal even if it holds quotes.
  // The args dump is a valid object literal. A resolved value is wrapped in `ok` and a thrown one
  // in `rejected`, so a test compares the whole answer with a single ==.
  auto script = "try { return {ok: await window.__MK__.invoke(" + json(cmd).dump() + ", " +
                args.dump() + ")}; } catch (e) { return {rejected: e}; }";
  auto answer = program.client().eval("main", script);
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  // If the evaluation itself fails, the answer is null JSON. That compares unequal to any expected
  // {ok}/{rejected} object, so the caller's check fails as well.
  return answer.ok() ? answer.value() : json();
}

class AppTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE here ends only this helper, not the calling test. After a failed launch program_
  // stays null, and a test that goes on must check it, as start_connected and the hidden-start
  // test do.
  void start(std::vector<std::string> args = {}) {
    auto started = Program::start(kProgram, std::move(args));
    ASSERT_TRUE(started.ok()) << started.error().message();
    program_ = std::move(started).value();
  }
  void start_connected(std::vector<std::string> args = {}) {
    start(std::move(args));
    // Skips the wait after a failed start. The fatal failure is already recorded, and
    // dereferencing a null program_ would crash the whole run.
    if (!program_) return;
    // Waits until the kConnected script holds, so that the invoke helper finds
    // window.__MK__.invoke defined and the root element drawn.
    Status connected = program_->wait_until(kConnected);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
  }
  // Gives null JSON when the window query fails; EXPECT_TRUE has already recorded that failure.
  json main_window() {
    auto state = program_->client().window("main");
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? state.value() : json();
  }
  // Up to 500 rounds of 10 ms, about 5 s plus the query time. The default in value() is the
  // opposite of the wanted state, so a window state without a "visible" field never counts as
  // reached.
  bool wait_main_visible(bool visible) {
    for (int i = 0; i < 500; ++i) {
      if (main_window().value("visible", !visible) == visible) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Null until a start succeeds. The termination test resets it to start again; otherwise the
  // fixture destroys it after each test.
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
  // The same version text is expected from the capability rows and from the crash report below.
  EXPECT_EQ(invoke(*program_, "plugin:app|version", json::object()), (json{{"ok", "0.13.0"}}));

  // Does nothing when the folder already exists.
  std::filesystem::create_directories(kArtefacts);
  EXPECT_TRUE(program_->client().snapshot("main", kArtefacts / "main-window.png").ok());
  // file_size throws if the snapshot was never written. The test then ends with an exception
  // instead of a failed expectation.
  EXPECT_GT(std::filesystem::file_size(kArtefacts / "main-window.png"), 0u);

  // The setup step ran in full over the private data folder.
  EXPECT_TRUE(wait_for_log("=== Setup complete ==="));
  // Checked only after the setup-complete line, so the folder and the marker are not looked for
  // while setup may still be running.
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "recordings"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / ".autostart_initialized"));
  // If the autostart entry is missing, the stream reads nothing and the text stays empty. The find
  // check below then fails and prints the empty text.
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
  // The id must be an unsigned number; busy_end later refuses -1 as not u64.
  ASSERT_TRUE(begun["ok"].is_number_unsigned()) << begun;
  // Returns true only when the id is listed with kind llm_stream. It returns false when the id is
  // absent or listed with another kind.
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
  // JSON arrays compare element by element, so this checks the order of the keys, not just which
  // keys are present.
  EXPECT_EQ(keys.value(), (json{"id", "kind", "elapsed_secs", "cancellable"}));
  auto error_keys = program_->client().eval(
      "main",
      "try { await window.__MK__.invoke('debug_arm_cooldown', {seconds: 5}); } "
      "catch (e) { return Object.keys(e); }");
  ASSERT_TRUE(error_keys.ok()) << error_keys.error().message();
  EXPECT_EQ(error_keys.value(), (json{"code", "kind", "message", "params"}));
  // busy_end answers null. The listing that follows must no longer contain the id.
  EXPECT_EQ(invoke(*program_, "busy_end", {{"id", begun["ok"]}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(listed_with(begun["ok"]));
  // Run as a task.
  EXPECT_EQ(invoke(*program_, "i18n_get_locale", json::object()), (json{{"ok", "ru"}}));
  // A handler's error arrives as the error object, from either mode.
  const json debug_only = {{"code", "generic"},
                           {"kind", "Internal"},
                           {"message", "debug builds only"},
                           {"params", {{"message", "debug builds only"}}}};
  // The program under test is not a debug build, so both debug commands are refused with the same
  // error object.
  EXPECT_EQ(invoke(*program_, "debug_arm_cooldown", {{"seconds", 5}}),
            (json{{"rejected", debug_only}}));
  EXPECT_EQ(invoke(*program_, "calldetect_debug_trigger", {{"ended", false}, {"auto", false}}),
            (json{{"rejected", debug_only}}));
  // A call that never reached its handler arrives as a text.
  EXPECT_EQ(invoke(*program_, "busy_end", {{"id", -1}}),
            (json{{"rejected",
                   "invalid args `id` for command `busy_end`: invalid value: integer `-1`, "
                   "expected u64"}}));
  // The missing `seconds` key is refused before the handler runs, so the answer is the text form
  // and not the error object.
  EXPECT_EQ(invoke(*program_, "debug_arm_cooldown", json::object()),
            (json{{"rejected",
                   "invalid args `seconds` for command `debug_arm_cooldown`: command "
                   "debug_arm_cooldown missing required key seconds"}}));
  // Command lookup is exact: the trailing space makes the name unknown, and the answer is the
  // shell's not-found text.
  EXPECT_EQ(invoke(*program_, "busy_snapshot ", json::object()),
            (json{{"rejected", "Command busy_snapshot  not found"}}));
  // A raw byte payload.
  auto bytes = program_->client().eval(
      "main",
      "try { return {ok: await window.__MK__.invoke('busy_end', new Uint8Array([1, 2]))}; } "
      "catch (e) { return {rejected: e}; }");
  // A Uint8Array reaches the command as a bytes payload, so a command expecting keyed args refuses
  // it.
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(),
            (json{{"rejected",
                   "invalid args `id` for command `busy_end`: command busy_end expected a value "
                   "for key id but the IPC call used a bytes payload"}}));
}

// Every "plugin:" command that the capability table admits answers from the main page: with its
// value, or with an error that says why it cannot act here; never "not found".
TEST_F(AppTest, EveryAdmittedPluginCommandAnswers) {
  start_connected();
  struct Row {
    const char* key;
    json args;
    std::optional<json> expected;  // the whole answer, {"ok": v} or {"rejected": e}; nothing:
                                   // any answer but the shell's "not found" or "not allowed"
  };
  // Shared by every row whose command answers with nothing.
  const json ok_null = {{"ok", nullptr}};
  // Resource ids count from 1 in a fresh program: the image is 1, the menus 2 to 5.
  const Row rows[] = {
      {"plugin:app|version", json::object(), json{{"ok", "0.13.0"}}},
      {"plugin:app|name", json::object(), json{{"ok", "Mirekoda Recorder"}}},
      {"plugin:app|identifier", json::object(), json{{"ok", "ru.mirekoda.recorder"}}},
      {"plugin:app|bundle_type", json::object(), json{{"ok", nullptr}}},
      {"plugin:app|shell_version", json::object(), std::nullopt},
      {"plugin:app|register_listener", {{"event", "back-button"}}, ok_null},
      {"plugin:app|remove_listener", {{"event", "back-button"}}, ok_null},
      {"plugin:autostart|enable", json::object(), ok_null},
      {"plugin:autostart|is_enabled", json::object(), json{{"ok", true}}},
      {"plugin:autostart|disable", json::object(), ok_null},
      {"plugin:event|listen", {{"event", "test://x"}, {"eventId", 99}}, json{{"ok", 99}}},
      {"plugin:event|emit", {{"event", "test://x"}, {"payload", 1}}, ok_null},
      {"plugin:event|emit_to",
       {{"target", "main"}, {"event", "test://x"}, {"payload", 1}},
       ok_null},
      {"plugin:event|unlisten", {{"event", "test://x"}, {"eventId", 99}}, ok_null},
      {"plugin:image|new",
       {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}},
       json{{"ok", 1}}},
      {"plugin:image|size", {{"rid", 1}}, json{{"ok", {{"width", 1}, {"height", 1}}}}},
      {"plugin:image|rgba", {{"rid", 1}}, json{{"ok", {255, 0, 0, 255}}}},
      {"plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}, std::nullopt},
      {"plugin:image|from_path", {{"path", "/no/such/icon.png"}}, std::nullopt},
      {"plugin:resources|close", {{"rid", 1}}, ok_null},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"id", "m"}}}}, json{{"ok", {2, "m"}}}},
      {"plugin:menu|new",
       {{"kind", "MenuItem"}, {"options", {{"id", "quit"}, {"text", "Quit"}}}},
       json{{"ok", {3, "quit"}}}},
      {"plugin:menu|new",
       {{"kind", "Check"}, {"options", {{"id", "c"}, {"checked", true}}}},
       json{{"ok", {4, "c"}}}},
      {"plugin:menu|new",
       {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}},
       json{{"ok", {5, "x"}}}},
      {"plugin:menu|append", {{"rid", 2}, {"kind", "Menu"}, {"items", {{3, "MenuItem"}}}}, ok_null},
      {"plugin:menu|prepend", {{"rid", 2}, {"kind", "Menu"}, {"items", {{4, "Check"}}}}, ok_null},
      {"plugin:menu|insert",
       {{"rid", 2}, {"kind", "Menu"}, {"items", {{5, "MenuItem"}}}, {"position", 1}},
       ok_null},
      {"plugin:menu|items",
       {{"rid", 2}, {"kind", "Menu"}},
       json{{"ok", {{4, "Check"}, {5, "MenuItem"}, {3, "MenuItem"}}}}},
      {"plugin:menu|get",
       {{"rid", 2}, {"kind", "Menu"}, {"id", "quit"}},
       json{{"ok", {3, "MenuItem"}}}},
      {"plugin:menu|remove", {{"rid", 2}, {"kind", "Menu"}, {"item", {5, "MenuItem"}}}, ok_null},
      {"plugin:menu|remove_at",
       {{"rid", 2}, {"kind", "Menu"}, {"position", 0}},
       json{{"ok", {4, "Check"}}}},
      {"plugin:menu|text", {{"rid", 3}, {"kind", "MenuItem"}}, json{{"ok", "Quit"}}},
      {"plugin:menu|set_text", {{"rid", 3}, {"kind", "MenuItem"}, {"text", "Exit"}}, ok_null},
      {"plugin:menu|is_enabled", {{"rid", 3}, {"kind", "MenuItem"}}, json{{"ok", true}}},
      {"plugin:menu|set_enabled", {{"rid", 3}, {"kind", "MenuItem"}, {"enabled", false}}, ok_null},
      {"plugin:menu|is_checked", {{"rid", 4}, {"kind", "Check"}}, json{{"ok", true}}},
      {"plugin:menu|set_checked", {{"rid", 4}, {"kind", "Check"}, {"checked", false}}, ok_null},
      {"plugin:menu|set_accelerator",
       {{"rid", 3}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+Q"}},
       ok_null},
      {"plugin:menu|set_icon", {{"rid", 3}, {"kind", "MenuItem"}, {"icon", nullptr}}, ok_null},
      {"plugin:menu|create_default", json::object(), std::nullopt},
      // Shown by the shell's tests; here an item that holds none, so nothing covers the page.
      {"plugin:menu|popup",
       {{"rid", 3}, {"kind", "MenuItem"}},
       json{{"rejected", "menu item with rid 3 holds no items"}}},
      {"plugin:menu|set_as_app_menu",
       {{"rid", 3}, {"kind", "MenuItem"}},
       json{{"rejected", "menu item with rid 3 holds no items"}}},
      {"plugin:menu|set_as_window_menu",
       {{"rid", 3}, {"kind", "MenuItem"}},
       json{{"rejected", "menu item with rid 3 holds no items"}}},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       {{"rid", 2}, {"kind", "Menu"}},
       json{{"rejected", "set_as_help_menu_for_nsapp is only available on macOS"}}},
      {"plugin:menu|set_as_windows_menu_for_nsapp",
       {{"rid", 2}, {"kind", "Menu"}},
       json{{"rejected", "set_as_windows_menu_for_nsapp is only available on macOS"}}},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       json{{"rejected", "Not allowed to open url file:///etc/passwd"}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", "/no/such/file"}}, std::nullopt},
      {"plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       json{{"rejected", "Not allowed to open path file:///etc/passwd"}}},
      {"plugin:shell|open",
       {{"path", "tel:"}},
       json{{"rejected", "Not allowed to open path tel:"}}},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}, json{{"ok", "b.txt"}}},
      {"plugin:path|dirname", {{"path", "/a/b.txt"}}, json{{"ok", "/a"}}},
      {"plugin:path|extname", {{"path", "/a/b.txt"}}, json{{"ok", "txt"}}},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, json{{"ok", false}}},
      {"plugin:path|join", {{"paths", {"a", "b", "c.txt"}}}, json{{"ok", "a/b/c.txt"}}},
      {"plugin:path|normalize", {{"path", "/a/./b/../c"}}, json{{"ok", "/a/c"}}},
      {"plugin:path|resolve", {{"paths", {"/a", "b/../c"}}}, json{{"ok", "/a/c"}}},
      {"plugin:path|resolve_directory",
       {{"directory", 21}},
       json{{"ok", (Desktop::desktop->root() / "home").string()}}},
      {"plugin:tray|get_by_id", {{"id", "main"}}, ok_null},
      {"plugin:tray|new", json::object(),
       json{{"rejected", "tray icons are not available: this shell has no tray"}}},
      {"plugin:tray|remove_by_id", {{"id", "main"}}, std::nullopt},
      {"plugin:tray|set_icon", {{"rid", 9}}, std::nullopt},
      {"plugin:tray|set_icon_as_template", {{"rid", 9}}, std::nullopt},
      {"plugin:tray|set_menu", {{"rid", 9}}, std::nullopt},
      {"plugin:tray|set_show_menu_on_left_click", {{"rid", 9}}, std::nullopt},
      {"plugin:tray|set_temp_dir_path", {{"path", "/tmp"}}, ok_null},
      {"plugin:tray|set_title", {{"rid", 9}}, std::nullopt},
      {"plugin:tray|set_tooltip", {{"rid", 9}}, std::nullopt},
      {"plugin:tray|set_visible", {{"rid", 9}}, std::nullopt},
      {"plugin:updater|check", {{"timeout", 1}}, std::nullopt},
      {"plugin:updater|download", json::object(), std::nullopt},
      {"plugin:updater|install", json::object(), std::nullopt},
      {"plugin:updater|download_and_install", json::object(), std::nullopt},
      {"plugin:webview|get_all_webviews", json::object(),
       json{{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}},
      {"plugin:webview|webview_position", json::object(), json{{"ok", {{"x", 0}, {"y", 0}}}}},
      {"plugin:webview|webview_size", json::object(), std::nullopt},
      {"plugin:webview|internal_toggle_devtools", json::object(),
       json{{"rejected", "developer tools are disabled in this build"}}},
      {"plugin:window|get_all_windows", json::object(), json{{"ok", {"main"}}}},
      {"plugin:window|title", json::object(), json{{"ok", "Mirekoda Recorder"}}},
      {"plugin:window|scale_factor", json::object(), json{{"ok", 1}}},
      {"plugin:window|is_visible", json::object(), json{{"ok", true}}},
      {"plugin:window|is_decorated", json::object(), json{{"ok", true}}},
      {"plugin:window|is_resizable", json::object(), json{{"ok", true}}},
      {"plugin:window|is_maximizable", json::object(), json{{"ok", true}}},
      {"plugin:window|is_minimizable", json::object(), json{{"ok", true}}},
      {"plugin:window|is_closable", json::object(), json{{"ok", true}}},
      {"plugin:window|is_enabled", json::object(), json{{"ok", true}}},
      {"plugin:window|is_always_on_top", json::object(), json{{"ok", false}}},
      {"plugin:window|is_fullscreen", json::object(), json{{"ok", false}}},
      {"plugin:window|is_focused", json::object(), std::nullopt},
      {"plugin:window|is_maximized", json::object(), std::nullopt},
      {"plugin:window|is_minimized", json::object(), std::nullopt},
      {"plugin:window|theme", json::object(), std::nullopt},
      {"plugin:window|inner_size", json::object(), std::nullopt},
      {"plugin:window|outer_size", json::object(), std::nullopt},
      {"plugin:window|inner_position", json::object(), std::nullopt},
      {"plugin:window|outer_position", json::object(), std::nullopt},
      {"plugin:window|cursor_position", json::object(), std::nullopt},
      {"plugin:window|current_monitor", json::object(), std::nullopt},
      {"plugin:window|primary_monitor", json::object(), std::nullopt},
      {"plugin:window|available_monitors", json::object(), std::nullopt},
      {"plugin:window|monitor_from_point", {{"x", 0}, {"y", 0}}, std::nullopt},
      {"plugin:window|start_dragging", json::object(), ok_null},
      {"plugin:window|internal_toggle_maximize", json::object(), ok_null},
      {"plugin:window|hide", json::object(), ok_null},
  };
  // Answered when the user closes the dialog; the shell's tests answer them.
  const std::set<std::string> waits_for_the_user = {"plugin:dialog|message", "plugin:dialog|open",
                                                    "plugin:dialog|save"};
  // The dialog commands count as covered without being called here, because they wait for the user
  // to close the dialog.
  std::set<std::string> covered = waits_for_the_user;
  // Rows run in order and later rows use state made by earlier ones. The image gets rid 1 and the
  // four menu|new rows get rids 2 to 5. Append 3 gives [3], prepend 4 gives [4,3], and insert 5 at
  // position 1 gives [4,5,3], which is what items expects. Removing 5 leaves [4,3], so remove_at 0
  // returns 4. Reordering the rows breaks these expected answers.
  for (const auto& row : rows) {
    // Adds the key to the message of any failure in this iteration.
    SCOPED_TRACE(row.key);
    // A key may appear in several rows (menu|new, shell|open). The set holds each key once, as the
    // comparison with the capability table needs.
    covered.insert(row.key);
    json answer = invoke(*program_, row.key, row.args);
    // Stops the test at the first answer of another shape, since later rows depend on the earlier
    // ones having acted.
    ASSERT_TRUE(answer.contains("ok") || answer.contains("rejected")) << answer.dump();
    if (answer.contains("rejected")) {
      const json& error = answer["rejected"];
      // These are the exact texts the shell gives for an unknown command and for one the
      // capability table refuses. Neither may appear for an admitted key.
      EXPECT_NE(error, json("Command " + std::string(row.key) + " not found"));
      EXPECT_NE(error, json("Command " + std::string(row.key) + " not allowed by ACL"));
    }
    // A row without an expected answer is judged only by the shape and by the two texts above.
    if (row.expected) {
      EXPECT_EQ(answer, *row.expected);
    }
  }
  // The set equality fails both ways: an admitted key without a row fails, and so does a row for a
  // key the table does not admit.
  std::vector<std::string> admitted = context::capability_table().allowed_keys();
  EXPECT_EQ(covered, std::set<std::string>(admitted.begin(), admitted.end()))
      << "every admitted key has a row";
  // The monitors have the fields the page's window API reads.
  json monitor = invoke(*program_, "plugin:window|primary_monitor", json::object());
  // On this desktop the primary monitor answers with an object; the fields below are then checked
  // by name only.
  ASSERT_TRUE(monitor["ok"].is_object()) << monitor.dump();
  for (const char* field : {"name", "size", "position", "scaleFactor", "workArea"}) {
    EXPECT_TRUE(monitor["ok"].contains(field)) << field;
  }
}

// Paths the page sends reach the real program through its command channel: a recordings folder
// the user never chose is refused before anything is made there, the one an earlier session
// stored is still used, and the import's pre-check looks at no file the user did not pick.
TEST_F(AppTest, PathsFromThePageAreOnlyThoseTheUserChose) {
  // Lies under the desktop root, outside the program's data folder, so accepting it can only come
  // from the stored history.
  const std::filesystem::path earlier = Desktop::desktop->root() / "earlier-recordings";
  const std::filesystem::path default_root = data_dir() / "recordings";
  std::filesystem::create_directories(earlier);
  std::filesystem::create_directories(data_dir());
  // Written before the program starts, so it is read at launch. The temporary stream closes and
  // flushes at the end of this statement. `current` names the earlier folder, and `history` holds
  // both the default and the earlier folder.
  std::ofstream(data_dir() / "paths_history.json") << json{
      {"version", 1},
      {"current", earlier.string()},
      {"history",
       {default_root.string(), earlier.string()}}}.dump(2);
  start_connected();
  EXPECT_EQ(invoke(*program_, "recording_get_user_path", json::object()),
            (json{{"ok", earlier.string()}}));

  const std::filesystem::path autostart = Desktop::desktop->config_dir() / "autostart";
  // The three paths are /tmp, the autostart folder the program itself writes to, and a folder that
  // does not exist yet. The user chose none of them.
  for (const std::string& path : {std::string("/tmp"), autostart.string(),
                                  (Desktop::desktop->root() / "not-chosen").string()}) {
    SCOPED_TRACE(path);
    const json answer = invoke(*program_, "recording_set_user_path", {{"path", path}});
    ASSERT_TRUE(answer.contains("rejected")) << answer;
    // The refusal carries its own code and echoes the path unchanged in its params.
    EXPECT_EQ(answer["rejected"]["code"], "recording.path_not_granted");
    EXPECT_EQ(answer["rejected"]["params"]["path"], path);
  }
  // The refused folder was not created, so the refusal came before any folder was made.
  EXPECT_FALSE(std::filesystem::exists(Desktop::desktop->root() / "not-chosen"));
  // The autostart folder holds only .desktop entries, so the refused call left no file there.
  if (std::filesystem::exists(autostart)) {
    for (const auto& entry : std::filesystem::directory_iterator(autostart)) {
      EXPECT_EQ(entry.path().extension(), ".desktop") << entry.path();
    }
  }
  // Accepted because the path is in the stored history.
  EXPECT_EQ(invoke(*program_, "recording_set_user_path", {{"path", earlier.string()}}),
            (json{{"ok", nullptr}}));
  // A null path returns to the default folder, as the next get shows.
  EXPECT_EQ(invoke(*program_, "recording_set_user_path", {{"path", nullptr}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(*program_, "recording_get_user_path", json::object()),
            (json{{"ok", default_root.string()}}));

  // One verdict per path, in an array of three.
  const json checked = invoke(*program_, "order_pre_check",
                              {{"paths", {"/etc/shadow", "/dev/zero", "/proc/self/environ"}}});
  ASSERT_TRUE(checked["ok"].is_array()) << checked;
  ASSERT_EQ(checked["ok"].size(), 3u);
  for (const json& verdict : checked["ok"]) {
    EXPECT_EQ(verdict["status"], "rejected_probe") << verdict;
    // A size of 0 with rejected_probe shows the files were not measured.
    EXPECT_EQ(verdict["size_bytes"], 0) << verdict;
  }
  EXPECT_TRUE(wait_for_log("pre_check_one: \"/etc/shadow\" was not picked in this session"));
}

TEST_F(AppTest, NavigationGuardKeepsTheViewOnItsPage) {
  start_connected();
  // The navigation is deferred with setTimeout so that the script can return true first, and the
  // eval gets its answer.
  ASSERT_TRUE(program_->client()
                  .eval("main",
                        "setTimeout(() => { location.href = 'ftp://mirekoda.localhost/x'; }, 0); "
                        "return true")
                  .ok());
  EXPECT_TRUE(wait_for_log("nav-guard: blocked navigation to ftp:"));
  // After the block the page is still loaded and connected, and the window's address has not
  // changed.
  EXPECT_TRUE(program_->wait_until(kConnected).ok());
  EXPECT_EQ(main_window()["url"], "mirekoda://localhost/index.html");
}

TEST_F(AppTest, HiddenMainIsShownByASecondStart) {
  start_connected();
  EXPECT_EQ(invoke(*program_, "plugin:window|hide", json::object()), (json{{"ok", nullptr}}));
  // The hide call answers before the window state changes, so the test polls for it.
  ASSERT_TRUE(wait_main_visible(false));
  EXPECT_EQ(main_window()["exists"], true) << "hiding never destroys";

  // Even a second start with "--hidden" shows the running instance's window, and ends with 0.
  auto second = run_to_end(kProgram, {"--hidden"}, 20s);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second.value(), 0);
  EXPECT_TRUE(wait_main_visible(true));
  // wait_exit with zero wait gives nullopt while the first instance is still running.
  EXPECT_EQ(program_->wait_exit(0ms), std::nullopt) << "the first instance runs on";
}

// This desktop has no tray icon: a closed main window could never be found again, so closing
// it takes the tray's quit path, which ends the program when nothing holds the quit.
TEST_F(AppTest, ClosingMainWithNoTrayQuits) {
  start_connected();
  // Closing the only window must end the process with status 0 within 20 s.
  ASSERT_TRUE(program_->client().close("main").ok());
  EXPECT_EQ(program_->wait_exit(20s), 0);
  EXPECT_TRUE(wait_for_log("main window closed with no tray icon"));
}

TEST_F(AppTest, HiddenStartWithNoTrayStartsMinimized) {
  // Uses start only: the test reads the log and the window state, not the page.
  start({"--hidden"});
  // Needed because the assertion inside start cannot stop this test.
  ASSERT_TRUE(program_);
  ASSERT_TRUE(wait_for_log("Launched with --hidden and no tray icon, window minimized"));
  EXPECT_TRUE(wait_for_log("tray: no tray icon, window main minimized instead of hidden"));
  json main = main_window();
  EXPECT_EQ(main["exists"], true);
  // A minimized window still reports visible true, unlike the hidden window in the earlier test.
  EXPECT_EQ(main["visible"], true) << "minimized, never withdrawn";
}

TEST_F(AppTest, LookalikeFlagStartsVisible) {
  // Neither argument equals "--hidden" exactly, so the window starts shown.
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
  // Each signal gets its own start. The reset destroys the ended Program before the next start.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    start_connected();
    program_->kill(signal);
    // Status 0 shows the signal went through the program's exit path and did not end it by
    // default.
    EXPECT_EQ(program_->wait_exit(20s), 0) << "an exit request, not a kill";
    program_.reset();
  }
  // Both lines are read after both runs, from logs kept across the two starts.
  EXPECT_TRUE(wait_for_log("exit requested from outside (SIGTERM)"));
  EXPECT_TRUE(wait_for_log("exit requested from outside (SIGINT)"));
}

TEST_F(AppTest, FailedSetupStepIsAFatalStopWithACrashReport) {
  // A data folder of its own, where a plain file stands in the way of `recordings`.
  TempDir home;
  const std::filesystem::path data = home / "ru.mirekoda.recorder";
  // A plain file named `recordings` makes the setup step that creates that folder fail.
  write_text(data / "recordings", "in the way");
  // XDG_DATA_HOME is set only for the rest of this test, so this run keeps its data under `home`
  // instead of the shared desktop folder.
  ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());

  auto status = run_to_end(kProgram, {}, 60s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  // 101 is the status this fatal stop is expected to end with.
  EXPECT_EQ(*status, 101);

  // The crash report is written inside the program's data folder under `home`.
  const std::filesystem::path report = data / "crash" / "last_panic.json";
  ASSERT_TRUE(std::filesystem::exists(report));
  const json crash = json::parse(read_text(report));
  EXPECT_EQ(crash["message"], "Failed to setup app: File exists (os error 17)");
  EXPECT_EQ(crash["app_version"], "0.13.0");
  EXPECT_EQ(crash["os"], "linux");
  // The location must name app.cpp followed by a colon, as it is printed in the report.
  EXPECT_NE(crash["panic_location"].get<std::string>().find("app.cpp:"), std::string::npos)
      << crash["panic_location"];

  // The log reaches the step that failed and nothing after it.
  std::string log;
  // Reads this run's own logs, not those of the shared desktop.
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs")) {
    log += read_text(entry.path());
  }
  EXPECT_NE(log.find("=== Setup started ==="), std::string::npos) << log;
  // The log must stop at the failed step, so no line written after it may appear.
  EXPECT_EQ(log.find("Directories created"), std::string::npos) << log;
}

}  // namespace
}  // namespace mk::testing

// gtest takes ownership of the environment. It runs SetUp before the first test and TearDown after
// the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::testing::Desktop);
  return RUN_ALL_TESTS();
}

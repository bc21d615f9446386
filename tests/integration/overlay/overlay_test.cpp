// The overlay and its menu window in the real shell under a private Xvfb. The X screen is
// 3200 x 1080 with one monitor over its left 1920 x 1080, so a window can sit on the desktop and
// yet on no monitor, as after a monitor was unplugged. The commands run through their table rows;
// the window work they queue runs as the test iterates the main loop.
#include "overlay/overlay.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "rt/clock.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/x_monitors.hpp"
#include "support/xvfb.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::overlay {
namespace {

using shell::Point;
using shell::Size;
using testing::pump_until;

// Serves the same small empty page for every path, so the overlay and menu windows have a document
// to load.
class Page final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> serve(std::string_view) const override {
    return shell::Asset{.bytes = "<!doctype html><title>overlay</title><body></body>",
                        .mime_type = "text/html"};
  }
};

// Objects shared by every case, built once by Environment and reached through g; the clock drives
// the executor that each command call is given.
struct Fixture {
  std::unique_ptr<testing::PrivateDesktop> desktop;
  std::unique_ptr<testing::RandrMonitor> monitor;
  rt::ManualClock clock;
  std::unique_ptr<test::ManualExecutor> executor;
  std::unique_ptr<shell::Application> app;
  std::shared_ptr<AppState> state;
};

// Set by Environment::SetUp before any case runs; every helper below reaches the shared
// application and state through it.
Fixture* g = nullptr;

// Brings up the display, the monitor and the running application once for the whole test program;
// every case then works on the same windows.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Fixture();
    // The screen is 3200 pixels wide while the monitor defined next covers only its left 1920,
    // leaving 1280 pixels of desktop that no monitor shows.
    auto desktop = testing::PrivateDesktop::start("3200x1080x24");
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    auto monitor = testing::RandrMonitor::define({0, 0, 1920, 1080});
    ASSERT_TRUE(monitor.ok()) << monitor.error().message();
    g->monitor = std::move(monitor).value();
    // Both automation variables are set before the application is created, and the socket is
    // placed inside the private desktop's folder.
    setenv("MK_TEST_AUTOMATION", "1", 1);
    setenv("MK_TEST_AUTOMATION_SOCKET", (g->desktop->root() / "automation.sock").c_str(), 1);
    g->executor = std::make_unique<test::ManualExecutor>(g->clock);
    const std::filesystem::path data_dir = g->desktop->data_dir() / "ru.mirekoda.overlay";
    std::filesystem::create_directories(data_dir);
    shell::ApplicationOptions o;
    o.info = {.name = "Overlay", .version = "0.13.0", .identifier = "ru.mirekoda.overlay"};
    o.data_dir = data_dir;
    o.assets = std::make_shared<Page>();
    // Only the event listen command passes, which is what the orientation case needs to subscribe
    // from inside the overlay page.
    o.capability_check = [](const shell::CallOrigin&,
                            std::string_view key) -> std::optional<shell::CommandScope> {
      if (key == "plugin:event|listen") return shell::CommandScope{};
      return std::nullopt;
    };
    auto app = shell::Application::create(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().message();
    g->app = std::move(app).value();
    // The state uses the application's data directory, so the preferences written by the commands
    // are found at prefs_file().
    g->state =
        AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, data_dir, nullptr);
    ASSERT_TRUE(g->app->manage(g->state));
    // The run-event callback ignores every event; the cases drive the windows themselves.
    auto started = g->app->start([](shell::Application&, shell::RunEvent&) {});
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  // The application goes first, and the main-loop work its teardown leaves is run before the
  // monitor and the display are torn down.
  void TearDown() override {
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g->monitor.reset();
    g->desktop.reset();
  }
};

// The row's answer to `args`; the window work it queued has not run yet.
nlohmann::json run(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
  // Every call sees the shared state and no call detector, whatever application it is handed.
  const commands::Injector injector{.app_state = [](shell::Application*) { return g->state; },
                                    .call_detector = [](shell::Application*) { return nullptr; }};
  // The command is found by name in the table; the first matching row answers, and an unknown name
  // fails the case and yields null.
  for (const commands::CommandRow& row : commands::all_rows()) {
    if (row.name != command) continue;
    // Every overlay command used here is expected to be a task row.
    EXPECT_EQ(row.mode, commands::Mode::Task);
    commands::Call call(std::string(command), std::move(args), g->app.get(), injector,
                        *g->executor);
    commands::Answer answer = row.handler(call);
    EXPECT_TRUE(answer.is_value()) << command;
    // Dumping and parsing again turns the answer into a plain JSON value for comparisons such as
    // == "vertical" or == nullptr; a refusal yields null.
    return answer.is_value() ? nlohmann::json::parse(answer.value().dump()) : nlohmann::json();
  }
  ADD_FAILURE() << "no row " << command;
  return nullptr;
}

// The refusal's text when the row refuses `args`; empty when it answered.
std::string refusal(std::string_view command, nlohmann::json args) {
  const commands::Injector injector{.app_state = [](shell::Application*) { return g->state; },
                                    .call_detector = [](shell::Application*) { return nullptr; }};
  for (const commands::CommandRow& row : commands::all_rows()) {
    if (row.name != command) continue;
    commands::Call call(std::string(command), std::move(args), g->app.get(), injector,
                        *g->executor);
    commands::Answer answer = row.handler(call);
    // A refusal is the expected outcome here, so unlike run this does not fail when the row
    // refuses; the caller checks the text.
    return answer.is_refusal() ? answer.refusal().text : "";
  }
  ADD_FAILURE() << "no row " << command;
  return "";
}

// Both windows are looked up by label on each call, so a destroyed window reads as null.
shell::Window* overlay() { return g->app->window("overlay"); }
shell::Window* menu() { return g->app->window("overlay-menu"); }

// Iterates the loop until the window is at `position` with `size`, physical pixels.
bool settles_at(const char* label, Point position, Size size) {
  // Position and size must match together, and a missing window counts as not yet there; the
  // result is false when pump_until gives up.
  return pump_until([&] {
    shell::Window* w = g->app->window(label);
    return w && w->outer_position_physical() == position && w->outer_size_physical() == size;
  });
}

// Runs the queued window work; the closures queued before this one have run when it has.
void drain() {
  // The marker closure is queued behind any window work already queued, so by the rule above, once
  // it has run all of that work has run too.
  bool done = false;
  shell::run_on_main([&done] { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
}

// The file the orientation is saved in; with it removed, the orientation is back to horizontal.
std::filesystem::path prefs_file() { return g->state->data_dir / "overlay.json"; }

// A fresh overlay for each case: no saved layout, no countdown, no menu.
class OverlayWindows : public ::testing::Test {
 protected:
  // Work queued by the previous case runs first, so it cannot recreate a window after the destroy
  // and close below.
  void SetUp() override {
    drain();
    destroy_overlay(*g->app);
    close_menu_window(*g->app);
    // These module globals outlive each case; clearing them keeps an earlier blur note or
    // countdown from changing sizes or menu opening here.
    MENU_BLUR_CLOSED.set(std::nullopt);
    COUNTDOWN_ACTIVE = false;
    std::filesystem::remove(prefs_file());
    // Destroy and close are only complete once both lookups return null.
    ASSERT_TRUE(pump_until([] { return overlay() == nullptr && menu() == nullptr; }));
  }

  // Shows a new overlay and waits until it is mapped at the default place.
  void show_new() {
    show_overlay(*g->app);
    ASSERT_NE(overlay(), nullptr);
    // Default place: 460 wide on the 1920 monitor gives x = (1920 - 460) / 2 = 730, centre at x
    // 960, with the top 8 pixels down.
    ASSERT_TRUE(settles_at("overlay", {730, 8}, {460, 56}));
  }

  // Moves the overlay and waits until the window system has it there.
  void move_overlay(Point to) {
    // Moving the window directly bypasses the commands; the next show_overlay decides whether it
    // is moved back.
    overlay()->set_position_physical(to);
    ASSERT_TRUE(pump_until([&] { return overlay()->outer_position_physical() == to; }));
  }
};

TEST_F(OverlayWindows, ANewOverlayIsCentredOnThePrimaryMonitorHidden) {
  // With no saved file the orientation reads as horizontal even before any window exists.
  EXPECT_EQ(run("overlay_get_orientation"), "horizontal");
  testing::LogCapture logs;
  // The capture starts before the show, so exactly one shown message can be counted.
  show_new();
  shell::Window& w = *overlay();
  EXPECT_TRUE(w.is_visible());
  EXPECT_FALSE(w.is_decorated());
  EXPECT_EQ(w.title(), "Mirekoda Recorder Overlay");
  EXPECT_EQ(w.size(), (Size{460, 56}));
  EXPECT_FALSE(gtk_window_get_resizable(w.gtk_window()));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w.gtk_window()));
  EXPECT_FALSE(gtk_window_get_focus_on_map(w.gtk_window())) << "it does not take the focus";
  EXPECT_TRUE(gtk_window_get_accept_focus(w.gtk_window())) << "yet stays focusable";
  EXPECT_TRUE(w.url().ends_with("/overlay.html")) << w.url();
  EXPECT_EQ(logs.messages_containing("Overlay window shown").size(), 1u);

  // Shown again: the same window, its size and place unchanged.
  hide_overlay(*g->app);
  // The hide takes effect through the loop, so the case waits for it before showing again.
  ASSERT_TRUE(pump_until([] { return !overlay()->is_visible(); }));
  show_overlay(*g->app);
  EXPECT_EQ(overlay(), &w);
  ASSERT_TRUE(settles_at("overlay", {730, 8}, {460, 56}));
  EXPECT_TRUE(w.is_visible());
}

TEST_F(OverlayWindows, AnOverlayOffEveryMonitorMovesBackWhenShown) {
  show_new();
  struct Row {
    const char* name;
    Point at;
    Point after;
  };
  // Only where the centre (x + 230, y + 28) lands decides: x 1691 gives 1921, one pixel past the
  // monitor's right edge at 1920, so it moves back to the default.
  const Row rows[] = {
      // Centre (1830, 536): on the monitor though it hangs off the edge.
      {"centre on the monitor, hanging off", {1600, 508}, {1600, 508}},
      // Centre (2530, 528): on the screen, on no monitor.
      {"centre off every monitor", {2300, 500}, {730, 8}},
      {"centre just right of the monitor", {1691, 8}, {730, 8}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    move_overlay(row.at);
    hide_overlay(*g->app);
    // Hide and show back to back with no wait: the show is what checks the position.
    show_overlay(*g->app);
    EXPECT_TRUE(settles_at("overlay", row.after, {460, 56}));
  }
}

TEST_F(OverlayWindows, OrientationIsSavedAnnouncedAndKeepsTheCentre) {
  show_new();
  // The overlay page must have finished loading at its own path before a listener is added to it.
  ASSERT_TRUE(testing::eval_until(
      *g->app, "overlay",
      "return document.readyState === 'complete' && location.pathname === '/overlay.html'"));
  // window.got guards the subscription, so a retried evaluation does not subscribe twice and
  // record each event two times.
  ASSERT_TRUE(testing::eval_until(*g->app, "overlay",
                                  "if (!window.got) { window.got = [];"
                                  " await window.__MK__.listen('overlay-orientation-changed',"
                                  " e => window.got.push(e.payload)); } return true;"));

  // The command answers null at once; the resize and the event follow as queued work.
  EXPECT_EQ(run("overlay_set_orientation", {{"orientation", "vertical"}}), nullptr);
  // Read right after the command with no loop iteration, so the file is written by the command
  // itself, as exactly the orientation key in compact JSON.
  EXPECT_EQ(testing::read_text(prefs_file()), R"({"orientation":"vertical"})");
  // Reading back gives the saved value; the window then becomes 60 x 305 about centre (960, 36),
  // so x = 960 - 30 = 930 and y = 36 - 152.5, about -116.
  EXPECT_EQ(run("overlay_get_orientation"), "vertical");
  // Centre (960, 36) stays; the top may leave the screen, the centre decides.
  EXPECT_TRUE(settles_at("overlay", {930, -116}, {60, 305}));
  // Exactly one event arrived, and its payload is the new orientation string.
  EXPECT_TRUE(testing::eval_until(*g->app, "overlay",
                                  "return JSON.stringify(window.got) === '[\"vertical\"]'"));

  EXPECT_EQ(run("overlay_set_orientation", {{"orientation", "horizontal"}}), nullptr);
  // Back to 460 x 56 about centre (960, 36): x = 960 - 230 = 730 and y = 36 - 28 = 8, the default
  // place again.
  EXPECT_TRUE(settles_at("overlay", {730, 8}, {460, 56}));

  // A new overlay is built with the saved layout.
  run("overlay_set_orientation", {{"orientation", "vertical"}});
  // The work the set queued runs before the overlay is destroyed.
  drain();
  destroy_overlay(*g->app);
  ASSERT_TRUE(pump_until([] { return overlay() == nullptr; }));
  show_overlay(*g->app);
  // The rebuilt overlay is vertical from the start, centred at x 930 with the default top of 8
  // rather than the earlier -116.
  EXPECT_TRUE(settles_at("overlay", {930, 8}, {60, 305}));
}

TEST_F(OverlayWindows, TheCountdownWidensAroundTheCentreOnce) {
  show_new();
  // Widening from 460 to 610 keeps the centre at x 960: 960 - 305 = 655.
  run("overlay_set_countdown", {{"active", true}});
  EXPECT_TRUE(settles_at("overlay", {655, 8}, {610, 56}));
  // A repeated flag changes nothing, even after the window was moved.
  move_overlay({600, 100});
  // A repeated true is no change: the width stays 610 and the moved place (600, 100) stays too.
  run("overlay_set_countdown", {{"active", true}});
  drain();
  EXPECT_TRUE(settles_at("overlay", {600, 100}, {610, 56}));
  run("overlay_set_countdown", {{"active", false}});
  // Narrowing keeps the moved window's centre: 600 + 305 = 905, and 905 - 230 = 675.
  EXPECT_TRUE(settles_at("overlay", {675, 100}, {460, 56}));
}

TEST_F(OverlayWindows, TheMenuOpensBesideTheOverlay) {
  show_new();
  struct Row {
    const char* name;
    const char* orientation;
    Point overlay_at;
    Point menu_at;
    const char* page;  // the end of the menu's address
  };
  // The menu is 270 x 260 with a 6 pixel gap: below (730, 8) its top is 8 + 56 + 6 = 70 and x is
  // 960 - 135 = 825; at y 1000 there is no room below, so it goes above at 1000 - 6 - 260 = 734
  // with align=end; beside a vertical overlay it is at 100 + 60 + 6 = 166, or at 1800 - 6 - 270 =
  // 1524 when the right side would pass the monitor's edge at 1920.
  const Row rows[] = {
      {"below a wide overlay", "horizontal", {730, 8}, {825, 70}, "/overlay.html?menu=mic"},
      {"above near the bottom",
       "horizontal",
       {730, 1000},
       {825, 734},
       "/overlay.html?menu=mic&align=end"},
      {"right of a tall overlay", "vertical", {100, 300}, {166, 300}, "/overlay.html?menu=mic"},
      {"left near the right edge", "vertical", {1800, 300}, {1524, 300}, "/overlay.html?menu=mic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run("overlay_set_orientation", {{"orientation", row.orientation}});
    // The size to wait for comes from the module's own functions, using the saved orientation and
    // the countdown off.
    const Size size = overlay_size(load_orientation(g->state->data_dir), false);
    ASSERT_TRUE(pump_until([&] { return overlay()->outer_size_physical() == size; }));
    move_overlay(row.overlay_at);
    // The overlay is moved before the request, and the menu's place is checked against that moved
    // position.
    run("overlay_open_menu", {{"kind", "mic"}});
    ASSERT_TRUE(pump_until([] { return menu() != nullptr; }));
    EXPECT_TRUE(settles_at("overlay-menu", row.menu_at, {270, 260}));
    EXPECT_TRUE(menu()->url().ends_with(row.page)) << menu()->url();
    EXPECT_EQ(menu()->title(), "Mirekoda Recorder Overlay Menu");
    // menu_kind follows the open menu and is cleared once it closes.
    EXPECT_EQ(menu_kind(), "mic");
    run("overlay_close_menu");
    ASSERT_TRUE(pump_until([] { return menu() == nullptr; }));
    EXPECT_EQ(menu_kind(), std::nullopt);
  }
}

TEST_F(OverlayWindows, TheMenuTogglesAndReplaces) {
  show_new();
  // Each open is queued, and drain makes its effect visible before the checks.
  run("overlay_open_menu", {{"kind", "mic"}});
  drain();
  ASSERT_NE(menu(), nullptr);
  // A second open of the kind already shown closes the menu instead of reopening it.
  run("overlay_open_menu", {{"kind", "mic"}});
  drain();
  EXPECT_EQ(menu(), nullptr) << "a second request for the open kind closes it";
  EXPECT_EQ(menu_kind(), std::nullopt);

  run("overlay_open_menu", {{"kind", "mic"}});
  // Both are queued before one drain; the sys request replaces the mic menu rather than toggling,
  // leaving one sys menu.
  run("overlay_open_menu", {{"kind", "sys"}});
  drain();
  ASSERT_NE(menu(), nullptr);
  EXPECT_TRUE(menu()->url().ends_with("?menu=sys")) << menu()->url();
  EXPECT_EQ(menu_kind(), "sys");

  // The kind reaches the page as data, never as more of its address.
  run("overlay_open_menu", {{"kind", "x&align=end"}});
  drain();
  ASSERT_NE(menu(), nullptr);
  // The & and = arrive percent-encoded, so the kind cannot add an align parameter of its own.
  EXPECT_TRUE(menu()->url().ends_with("?menu=x%26align%3Dend")) << menu()->url();

  // Hiding the overlay closes the menu; destroying it leaves the menu alone.
  hide_overlay(*g->app);
  // No drain here: hide_overlay closes the menu and clears its kind within the call itself.
  EXPECT_EQ(menu(), nullptr);
  EXPECT_EQ(menu_kind(), std::nullopt);
  show_overlay(*g->app);
  run("overlay_open_menu", {{"kind", "mic"}});
  drain();
  ASSERT_NE(menu(), nullptr);
  // Destroy, unlike hide, leaves the open menu and its kind in place.
  destroy_overlay(*g->app);
  drain();
  EXPECT_NE(menu(), nullptr);
  EXPECT_EQ(menu_kind(), "mic");

  // Without an overlay nothing opens, but an open menu of another kind still closes.
  run("overlay_open_menu", {{"kind", "sys"}});
  // The sys request has no overlay to open beside, yet it still closes the open mic menu, leaving
  // none.
  drain();
  EXPECT_EQ(menu(), nullptr);
  EXPECT_EQ(menu_kind(), std::nullopt);
}

TEST_F(OverlayWindows, AMenuThatJustLostTheFocusIsNotReopened) {
  show_new();
  const auto now = std::chrono::steady_clock::now();
  struct Row {
    const char* name;
    const char* closed_kind;
    std::chrono::steady_clock::time_point closed_at;
    bool opens;
  };
  // The instants lie far from now, so the machine's speed cannot move a row across 350 ms.
  const Row rows[] = {
      {"the same kind, just closed", "mic", now + std::chrono::hours(1), false},
      {"the same kind, long ago", "mic", now - std::chrono::hours(1), true},
      {"another kind, just closed", "sys", now + std::chrono::hours(1), true},
  };
  // Each row sets a blur note by hand and then asks for a mic menu; the note's kind and instant
  // decide whether it opens.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MENU_BLUR_CLOSED.set(MenuBlurClosed{.kind = row.closed_kind, .at = row.closed_at});
    run("overlay_open_menu", {{"kind", "mic"}});
    drain();
    EXPECT_EQ(menu() != nullptr, row.opens);
    // Whether the menu opened or not, the request uses up the note, so the next row starts clean.
    EXPECT_EQ(menu_blur_closed(), std::nullopt) << "the note is used up";
    close_menu_window(*g->app);
  }

  // A real blur close notes the kind.
  run("overlay_open_menu", {{"kind", "sys"}});
  drain();
  ASSERT_NE(menu(), nullptr);
  // The blur close removes the menu at once and notes its kind.
  menu_blur_close(*g->app);
  EXPECT_EQ(menu(), nullptr);
  ASSERT_TRUE(menu_blur_closed().has_value());
  EXPECT_EQ(menu_blur_closed()->kind, "sys");
}

TEST_F(OverlayWindows, CommandsAnswerWithoutWindows) {
  // With no overlay or menu each command still answers null, and after drain none of their queued
  // work has made a window.
  EXPECT_EQ(run("overlay_open_menu", {{"kind", "mic"}}), nullptr);
  EXPECT_EQ(run("overlay_close_menu"), nullptr);
  EXPECT_EQ(run("overlay_set_countdown", {{"active", false}}), nullptr);
  EXPECT_EQ(run("overlay_set_orientation", {{"orientation", "horizontal"}}), nullptr);
  drain();
  EXPECT_EQ(overlay(), nullptr);
  EXPECT_EQ(menu(), nullptr);
}

TEST_F(OverlayWindows, ArgumentsAreCheckedBeforeAnythingHappens) {
  struct Row {
    const char* command;
    nlohmann::json args;
    const char* key;
    const char* detail;  // a part of the refusal's reason
  };
  // Every refusal starts with the key and command names, then carries a reason: an unknown or
  // differently cased variant, a wrong type or a missing key.
  const Row rows[] = {
      {"overlay_set_orientation",
       {{"orientation", "diagonal"}},
       "orientation",
       "unknown variant `diagonal`"},
      {"overlay_set_orientation",
       {{"orientation", "Vertical"}},
       "orientation",
       "unknown variant `Vertical`"},
      {"overlay_set_orientation",
       {{"orientation", {{"vertical", nullptr}}}},
       "orientation",
       "invalid type"},
      {"overlay_set_orientation", nlohmann::json::object(), "orientation", "missing required key"},
      {"overlay_open_menu", {{"kind", 5}}, "kind", "invalid type"},
      {"overlay_open_menu", nlohmann::json::object(), "kind", "missing required key"},
      {"overlay_set_countdown", {{"active", "yes"}}, "active", "invalid type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    const std::string text = refusal(row.command, row.args);
    // The prefix is checked exactly; only the detail may appear anywhere in the text.
    EXPECT_TRUE(text.starts_with(std::string("invalid args `") + row.key + "` for command `" +
                                 row.command + "`: "))
        << text;
    EXPECT_NE(text.find(row.detail), std::string::npos) << text;
  }
  // Refused calls must leave nothing behind: once the queue has run there is no saved file and no
  // menu.
  drain();
  EXPECT_FALSE(std::filesystem::exists(prefs_file())) << "nothing was saved";
  EXPECT_EQ(menu(), nullptr);
}

TEST_F(OverlayWindows, HideMainForRecordingWithoutAMainWindow) {
  // With 1 the overlay is created and shown; 0 then hides it and 2 shows it again, each read with
  // no loop iteration in between.
  hide_main_for_recording(*g->app, 1);
  ASSERT_NE(overlay(), nullptr);
  EXPECT_TRUE(pump_until([] { return overlay()->is_visible(); }));
  hide_main_for_recording(*g->app, 0);
  EXPECT_FALSE(overlay()->is_visible());
  hide_main_for_recording(*g->app, 2);
  EXPECT_TRUE(overlay()->is_visible());
}

}  // namespace
}  // namespace mk::overlay

// The environment is registered after gtest's own setup and before RUN_ALL_TESTS, which runs its
// SetUp before the first case; gtest owns it from then on.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::overlay::Environment);
  return RUN_ALL_TESTS();
}

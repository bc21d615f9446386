// The call prompt window in the real shell under a private Xvfb whose one monitor is 1920 x 1080
// at the left of a wider screen. The commands run on their own thread, as the dispatcher's tasks
// do, so their window work reaches the main thread through the shell's queue.
#include "callprompt/callprompt.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "calldetect/calldetect.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "rt/clock.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/x_monitors.hpp"
#include "support/xvfb.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::callprompt {
namespace {

using shell::Point;
using shell::Size;
using testing::pump_until;

// Serves the same small HTML page for every asset path it is asked for, so the prompt window has
// something to load.
class Page final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> serve(std::string_view) const override {
    return shell::Asset{.bytes = "<!doctype html><title>prompt</title><body></body>",
                        .mime_type = "text/html"};
  }
};

// Shared by every test in this binary: it is built once in Environment::SetUp and torn down in
// Environment::TearDown, with the app released before the monitor and desktop it runs on.
struct Fixture {
  std::unique_ptr<testing::PrivateDesktop> desktop;
  std::unique_ptr<testing::RandrMonitor> monitor;
  rt::ManualClock clock;
  std::unique_ptr<test::ManualExecutor> executor;
  std::unique_ptr<shell::Application> app;
  std::shared_ptr<calldetect::CallDetectorHandle> handle;
};

// Set in Environment::SetUp and never deleted; every helper below reaches the app, executor and
// handle through it.
Fixture* g = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Fixture();
    // The screen is 3200 pixels wide, but its one monitor covers only 0..1920. The expected x of
    // 1528 therefore places the window near the monitor's right edge, not the screen's.
    auto desktop = testing::PrivateDesktop::start("3200x1080x24");
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    auto monitor = testing::RandrMonitor::define({0, 0, 1920, 1080});
    ASSERT_TRUE(monitor.ok()) << monitor.error().message();
    g->monitor = std::move(monitor).value();
    // The executor runs off a manual clock, so nothing timed happens in these tests unless the
    // clock is moved.
    g->executor = std::make_unique<test::ManualExecutor>(g->clock);
    const std::filesystem::path data_dir = g->desktop->data_dir() / "ru.mirekoda.callprompt";
    std::filesystem::create_directories(data_dir);
    shell::ApplicationOptions o;
    o.info = {.name = "Prompt", .version = "0.13.0", .identifier = "ru.mirekoda.callprompt"};
    o.data_dir = data_dir;
    o.assets = std::make_shared<Page>();
    auto app = shell::Application::create(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().message();
    g->app = std::move(app).value();
    // A default handle; the injector in run hands this same object to every command, so
    // calldetect_get_pending reads what the prompt commands left in it.
    g->handle = std::make_shared<calldetect::CallDetectorHandle>();
    auto started = g->app->start([](shell::Application&, shell::RunEvent&) {});
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  void TearDown() override {
    // The app goes first, and then the main context is iterated until nothing is pending. This
    // lets the app's queued teardown work run while the private display still exists, before the
    // monitor and desktop are removed.
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g->monitor.reset();
    g->desktop.reset();
  }
};

// The row's answer to `args`, run on a thread of its own; the window work it queued has not run.
nlohmann::json run(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
  // Commands get no app state, and the shared handle as their call detector.
  const commands::Injector injector{.app_state = [](shell::Application*) { return nullptr; },
                                    .call_detector = [](shell::Application*) { return g->handle; }};
  // The first row whose name matches answers. If no row matches, the loop ends, a failure is
  // recorded, and null JSON is returned.
  for (const commands::CommandRow& row : commands::all_rows()) {
    if (row.name != command) continue;
    EXPECT_EQ(row.mode, commands::Mode::Task);
    std::optional<commands::Answer> answer;
    // The handler runs on its own thread, which is joined at once. Window work the handler posts
    // to the main thread stays queued until the test pumps the loop with drain or pump_until.
    std::thread task([&] {
      commands::Call call(std::string(command), std::move(args), g->app.get(), injector,
                          *g->executor);
      answer.emplace(row.handler(call));
    });
    task.join();
    EXPECT_TRUE(answer->is_value()) << command;
    // The answer's value is copied into nlohmann::json through its text form; an error answer
    // gives null JSON after the expectation above has failed.
    return answer->is_value() ? nlohmann::json::parse(answer->value().dump()) : nlohmann::json();
  }
  ADD_FAILURE() << "no row " << command;
  return nullptr;
}

// Null while no window with the label "call-prompt" exists.
shell::Window* prompt() { return g->app->window("call-prompt"); }

// Runs the queued window work; the closures queued before this one have run when it has.
void drain() {
  bool done = false;
  // This works because run_on_main closures run in the order they were queued: once this one has
  // set done, all closures queued before it have run.
  shell::run_on_main([&done] { done = true; });
  ASSERT_TRUE(pump_until([&done] { return done; }));
}

// Iterates the loop until the prompt is at `position` with `size` (scale 1: physical = logical).
bool settles_at(Point position, Size size) {
  // The window is looked up again on every pass, because a queued closure may build or destroy it
  // between iterations.
  return pump_until([&] {
    shell::Window* w = prompt();
    return w && w->outer_position_physical() == position && w->outer_size_physical() == size;
  });
}

bool settles_to(Size size) {
  return pump_until([&] {
    shell::Window* w = prompt();
    return w && w->outer_size_physical() == size;
  });
}

// No window, menu closed, not a Zoom call.
class CallPromptWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work queued by the previous test is drained first, so it cannot rebuild or resize the window
    // after it has been removed below.
    drain();
    if (shell::Window* w = prompt()) w->destroy();
    ASSERT_TRUE(pump_until([] { return prompt() == nullptr; }));
    // The menu flag and the Zoom flag are globals that show and the menu command read, so they are
    // reset for every test.
    MENU_OPEN = false;
    calldetect::ZOOM_ACTIVE = false;
  }
};

TEST_F(CallPromptWindow, ShowBuildsTheWindowInTheTopRightCorner) {
  testing::LogCapture logs;
  show(*g->app);
  ASSERT_NE(prompt(), nullptr);
  shell::Window& w = *prompt();
  // The window sits at the monitor's top-right corner: 16 pixels from the top, with x at 1528.
  ASSERT_TRUE(settles_at({1528, 16}, kShortSize));
  EXPECT_TRUE(w.is_visible());
  EXPECT_EQ(w.title(), "Mirekoda Recorder Call Prompt");
  EXPECT_TRUE(w.url().ends_with("/callprompt.html")) << w.url();
  EXPECT_FALSE(w.is_decorated());
  EXPECT_TRUE(w.is_always_on_top());
  EXPECT_FALSE(gtk_window_get_resizable(w.gtk_window()));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w.gtk_window()));
  EXPECT_FALSE(gtk_window_get_focus_on_map(w.gtk_window())) << "it never takes the focus";
  EXPECT_FALSE(w.is_focused());
  EXPECT_EQ(logs.messages_containing("callprompt: window shown").size(), 1u);

  // Hidden, not destroyed; shown again it is the same window, and the line is not repeated.
  hide(*g->app);
  EXPECT_FALSE(w.is_visible());
  EXPECT_EQ(prompt(), &w);
  show(*g->app);
  EXPECT_EQ(prompt(), &w);
  EXPECT_TRUE(w.is_visible());
  EXPECT_EQ(logs.messages_containing("callprompt: window shown").size(), 1u);
}

TEST_F(CallPromptWindow, AZoomCallPutsItLowerUntilTheFlagClears) {
  calldetect::ZOOM_ACTIVE = true;
  show(*g->app);
  // With a Zoom call active, the same corner moves 140 pixels lower: y goes from 16 to 156, and x
  // stays at 1528.
  ASSERT_TRUE(settles_at({1528, 156}, kShortSize));
  // An existing window is placed again on each showing.
  calldetect::ZOOM_ACTIVE = false;
  show(*g->app);
  EXPECT_TRUE(settles_at({1528, 16}, kShortSize));
  calldetect::ZOOM_ACTIVE = true;
  hide(*g->app);
  show(*g->app);
  EXPECT_TRUE(settles_at({1528, 156}, kShortSize));
}

TEST_F(CallPromptWindow, TheMenuResizesOncePerChange) {
  show(*g->app);
  ASSERT_TRUE(settles_at({1528, 16}, kShortSize));

  EXPECT_EQ(run("calldetect_prompt_menu", {{"open", true}}), nullptr);
  EXPECT_TRUE(MENU_OPEN);
  // Opening the menu makes the window taller but keeps its top-right corner where it was.
  ASSERT_TRUE(settles_at({1528, 16}, kTallSize)) << "the corner stays";
  // Sized by hand in between: a second "open" changes nothing, so it does not resize back.
  const Size by_hand{376, 150};
  prompt()->set_size(by_hand);
  ASSERT_TRUE(settles_to(by_hand));
  EXPECT_EQ(run("calldetect_prompt_menu", {{"open", true}}), nullptr);
  // The second "open" command queued its window work; draining runs that work before checking that
  // the hand-set size survived.
  drain();
  EXPECT_TRUE(settles_to(by_hand));

  EXPECT_EQ(run("calldetect_prompt_menu", {{"open", false}}), nullptr);
  EXPECT_FALSE(MENU_OPEN);
  EXPECT_TRUE(settles_at({1528, 16}, kShortSize));
}

TEST_F(CallPromptWindow, ShowingAgainClosesTheMenuWithoutShowingTwice) {
  show(*g->app);
  ASSERT_TRUE(settles_at({1528, 16}, kShortSize));
  shell::Window& w = *prompt();
  int shows = 0;
  // Counts GTK "show" emissions into a local variable. The handler is disconnected at the end by
  // matching that variable's address, so it cannot outlive it.
  g_signal_connect(w.gtk_window(), "show",
                   G_CALLBACK(+[](GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }), &shows);
  run("calldetect_prompt_menu", {{"open", true}});
  ASSERT_TRUE(settles_to(kTallSize));

  show(*g->app);
  EXPECT_FALSE(MENU_OPEN);
  EXPECT_TRUE(settles_at({1528, 16}, kShortSize));
  EXPECT_EQ(shows, 0) << "a visible prompt is not shown again";

  // Hidden, the next showing shows it.
  hide(*g->app);
  show(*g->app);
  EXPECT_EQ(shows, 1);
  g_signal_handlers_disconnect_matched(w.gtk_window(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &shows);
}

TEST_F(CallPromptWindow, BeforeTheWindowExistsTheCommandsChangeNothing) {
  // No window exists yet, so the command's queued work finds nothing to change, and MENU_OPEN
  // keeps the false value set in SetUp.
  EXPECT_EQ(run("calldetect_prompt_menu", {{"open", true}}), nullptr);
  drain();
  EXPECT_FALSE(MENU_OPEN) << "no window: the flag keeps its value";
  EXPECT_EQ(prompt(), nullptr);
  EXPECT_EQ(run("calldetect_prompt_closed"), nullptr);
  drain();
  EXPECT_EQ(prompt(), nullptr) << "closing does not build the window";
  EXPECT_EQ(run("calldetect_get_pending"), nullptr);
}

TEST_F(CallPromptWindow, ClosedHidesTheWindowAndEmptiesTheSlot) {
  show(*g->app);
  ASSERT_TRUE(settles_at({1528, 16}, kShortSize));
  shell::Window& w = *prompt();
  EXPECT_EQ(run("calldetect_prompt_closed"), nullptr);
  EXPECT_EQ(run("calldetect_get_pending"), nullptr);
  ASSERT_TRUE(pump_until([&] { return !w.is_visible(); }));
  EXPECT_EQ(prompt(), &w) << "hidden, not destroyed";
}

TEST_F(CallPromptWindow, AWindowClosedFromOutsideIsBuiltAgainShort) {
  show(*g->app);
  ASSERT_TRUE(settles_at({1528, 16}, kShortSize));
  run("calldetect_prompt_menu", {{"open", true}});
  ASSERT_TRUE(settles_to(kTallSize));
  // Closing from outside destroys the window, so prompt() becomes null, unlike hide, which keeps
  // the same window.
  prompt()->close();
  ASSERT_TRUE(pump_until([] { return prompt() == nullptr; }));

  show(*g->app);
  ASSERT_NE(prompt(), nullptr);
  EXPECT_TRUE(settles_at({1528, 16}, kShortSize));
  // A new window starts short, while the flag keeps what it had.
  EXPECT_TRUE(MENU_OPEN);
}

}  // namespace
}  // namespace mk::callprompt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::callprompt::Environment());
  return RUN_ALL_TESTS();
}

// The window-event handler against the real shell under a private Xvfb: the overlay menu closes
// before the handler returns, and closing "main" hides it into a tray icon when there is one and
// takes the tray's quit path when there is none.
#include "app/events.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "overlay/overlay.hpp"
#include "rt/clock.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "tray/tray.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::app {
namespace {

using testing::pump_until;

class Page final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> serve(std::string_view) const override {
    return shell::Asset{.bytes = "<!doctype html><title>events</title>", .mime_type = "text/html"};
  }
};

struct Fixture {
  std::unique_ptr<testing::PrivateDesktop> desktop;
  rt::ManualClock clock;
  std::unique_ptr<test::ManualExecutor> executor;
  std::unique_ptr<shell::Application> app;
  std::vector<shell::RunEventKind> run_events;  // main thread
};

Fixture* g = nullptr;

shell::WindowConfig config(std::string label) {
  shell::WindowConfig c;
  c.label = std::move(label);
  c.title = c.label;
  c.size = {320, 240};
  c.focus = false;
  return c;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Fixture();
    auto desktop = testing::PrivateDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    g->executor = std::make_unique<test::ManualExecutor>(g->clock);
    shell::ApplicationOptions o;
    o.info = {.name = "Events", .version = "0.13.0", .identifier = "ru.mirekoda.events"};
    o.data_dir = g->desktop->data_dir() / "ru.mirekoda.events";
    o.assets = std::make_shared<Page>();
    o.windows = {config("main")};
    o.on_window_event = window_event_handler(*g->executor);
    auto app = shell::Application::create(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().message();
    g->app = std::move(app).value();
    // Every exit request is recorded and vetoed, so the application outlives each case.
    auto started = g->app->start([](shell::Application&, shell::RunEvent& e) {
      g->run_events.push_back(e.kind);
      if (e.kind == shell::RunEventKind::ExitRequested) e.prevent_exit();
    });
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  void TearDown() override {
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g->desktop.reset();
  }
};

// What the window system sends when a window gains or loses the focus.
void send_focus(shell::Window& w, bool in) {
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in;
  gtk_widget_send_focus_change(widget, event);
  gdk_event_free(event);
}

bool shown(shell::Window& w) {
  w.show();
  return pump_until([&] { return gtk_widget_get_realized(GTK_WIDGET(w.gtk_window())) != 0; });
}

TEST(OverlayMenu, ClosesBeforeTheFocusEventReturns) {
  auto menu = g->app->create_window(config("overlay-menu"));
  ASSERT_TRUE(menu.ok()) << menu.error().message();
  ASSERT_TRUE(shown(*menu.value()));
  overlay::set_menu_kind("mic");
  send_focus(*menu.value(), true);
  ASSERT_NE(g->app->window("overlay-menu"), nullptr) << "gaining the focus keeps it";
  send_focus(*menu.value(), false);
  // No loop iteration in between: the close is not left for later.
  EXPECT_EQ(g->app->window("overlay-menu"), nullptr);
  auto closed = overlay::menu_blur_closed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, "mic");
  EXPECT_EQ(overlay::menu_kind(), std::nullopt);
}

TEST(CloseMain, HidesIntoATrayIconAndQuitsWithoutOne) {
  shell::Window* main = g->app->window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(shown(*main));
  mk::testing::TempDir tmp;
  auto state =
      AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, tmp.path(), nullptr);
  ASSERT_TRUE(g->app->manage(state));

  struct Row {
    const char* name;
    bool tray;
    std::uint8_t recording_status;
    bool hidden;          // the window was withdrawn
    bool exit_requested;  // the tray's quit asked the shell to exit
    const char* log;      // a line the case logs; empty: none looked for
  };
  const Row rows[] = {
      {"tray icon present", true, 0, true, false, ""},
      {"no tray, recording: held for confirmation", false, 1, false, false,
       "quit: held for confirmation (recording)"},
      {"no tray, idle: quits", false, 0, false, true,
       "main window closed with no tray icon: quitting through the tray's quit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tray::set_present(row.tray);
    state->recording_status = row.recording_status;
    main->show();
    g->run_events.clear();
    mk::testing::LogCapture logs;
    gtk_window_close(main->gtk_window());  // as the window manager's close button does
    auto asked = [] {
      return std::find(g->run_events.begin(), g->run_events.end(),
                       shell::RunEventKind::ExitRequested) != g->run_events.end();
    };
    // Each case's last step is what it waits for; the steps before it ran in the same handler.
    ASSERT_TRUE(pump_until([&] {
      if (row.exit_requested) return asked();
      if (*row.log) return logs.any_contains(row.log);
      return !main->is_visible();
    }));
    ASSERT_EQ(g->app->window("main"), main) << "never destroyed";
    EXPECT_EQ(!main->is_visible(), row.hidden);
    EXPECT_EQ(asked(), row.exit_requested);
    if (*row.log) {
      EXPECT_TRUE(logs.any_contains(row.log));
    }
  }
  tray::set_present(false);
  state->recording_status = 0;
  main->show();
}

}  // namespace
}  // namespace mk::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::app::Environment);
  return RUN_ALL_TESTS();
}

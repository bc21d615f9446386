// Desktop notifications against a real notification service: python-dbusmock's
// notification_daemon template on a private session bus, started for each case that wants it.
// What reached the service is read back from the mock's own call log.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/desktop.hpp"
#include "notify/notify.hpp"
#include "support/dbus_session.hpp"
#include "support/log_capture.hpp"

namespace mk::notify {
namespace {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

constexpr const char* kPython = "/usr/bin/python3";  // the one with dbusmock, not a PATH shim
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Only a bound on a start that went wrong; a healthy mock is there long before.
constexpr auto kStartLimit = std::chrono::seconds(60);

// One bus for the whole program: libnotify keeps its connection to the first bus it meets.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto missing = testing::missing_programs({"dbus-daemon"})) {
      skip_reason = *missing;
      return;
    }
    gint status = -1;
    const gchar* probe[] = {kPython, "-c", "import dbusmock", nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(probe), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
      skip_reason = "python3-dbusmock is not installed for /usr/bin/python3";
      return;
    }
    bus = std::make_unique<testing::DbusSession>();
    if (!bus->ok()) {
      error = "D-Bus session: " + bus->error();
      return;
    }
    bus->export_address();
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn == nullptr) {
      error = std::string("cannot connect to the bus: ") + err->message;
      g_clear_error(&err);
    }
  }
  void TearDown() override {
    g_clear_object(&conn);
    bus.reset();
  }

  std::string skip_reason;
  std::string error;
  std::unique_ptr<testing::DbusSession> bus;
  GDBusConnection* conn = nullptr;  // the test's own view of the bus
};

BusEnvironment* const g_env =
    static_cast<BusEnvironment*>(::testing::AddGlobalTestEnvironment(new BusEnvironment));

// Runs a private main context until the well-known name has an owner (`owned`) or none.
bool wait_for_name(GDBusConnection* conn, bool owned, GPid child) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct Seen {
    bool owned = false;
    bool known = false;
  } seen;
  const guint watch = g_bus_watch_name_on_connection(
      conn, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        *static_cast<Seen*>(data) = {true, true};
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        *static_cast<Seen*>(data) = {false, true};
      },
      &seen, nullptr);
  // A mock that dies at start would never own the name: watch the child as well.
  bool child_gone = false;
  if (child > 0) {
    GSource* exit_watch = g_child_watch_source_new(child);
    g_source_set_callback(exit_watch, G_SOURCE_FUNC(+[](GPid, gint, gpointer data) {
                            *static_cast<bool*>(data) = true;
                          }),
                          &child_gone, nullptr);
    g_source_attach(exit_watch, ctx);
    g_source_unref(exit_watch);
  }
  bool timed_out = false;
  GSource* limit = g_timeout_source_new_seconds(kStartLimit.count());
  g_source_set_callback(
      limit,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(limit, ctx);
  g_source_unref(limit);
  while (!(seen.known && seen.owned == owned) && !child_gone && !timed_out) {
    g_main_context_iteration(ctx, TRUE);
  }
  g_bus_unwatch_name(watch);
  g_source_destroy(limit);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return seen.known && seen.owned == owned;
}

// dbusmock's notification daemon on the program's bus, for one case.
class MockDaemon {
 public:
  MockDaemon() {
    const gchar* argv[] = {kPython, "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                       nullptr, nullptr, &pid_, &err)) {
      error_ = std::string("dbusmock did not start: ") + err->message;
      g_clear_error(&err);
      pid_ = 0;
      return;
    }
    if (!wait_for_name(g_env->conn, true, pid_)) error_ = "dbusmock never owned the name";
  }
  ~MockDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    // The next case must find the name free.
    (void)wait_for_name(g_env->conn, false, 0);
  }
  MockDaemon(const MockDaemon&) = delete;
  MockDaemon& operator=(const MockDaemon&) = delete;

  const std::string& error() const { return error_; }

  struct Call {
    std::string app_name;
    std::string summary;
    std::string body;
  };
  // Every Notify the mock answered, oldest first.
  std::vector<Call> notify_calls() const {
    std::vector<Call> out;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_env->conn, kName, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
        g_variant_new("(s)", "Notify"), G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &err);
    if (reply == nullptr) {
      ADD_FAILURE() << "GetMethodCalls: " << err->message;
      g_clear_error(&err);
      return out;
    }
    GVariantIter* calls = nullptr;
    g_variant_get(reply, "(a(tav))", &calls);
    guint64 when = 0;
    GVariantIter* args = nullptr;
    while (g_variant_iter_next(calls, "(tav)", &when, &args)) {
      std::vector<std::string> texts;  // app_name, replaces_id, app_icon, summary, body, ...
      GVariant* arg = nullptr;
      while (g_variant_iter_next(args, "v", &arg)) {
        texts.push_back(g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string(arg, nullptr)
                            : "");
        g_variant_unref(arg);
      }
      g_variant_iter_free(args);
      if (texts.size() >= 5) out.push_back({texts[0], texts[3], texts[4]});
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return out;
  }

 private:
  GPid pid_ = 0;
  std::string error_;
};

class DesktopNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_env->skip_reason.empty()) GTEST_SKIP() << g_env->skip_reason;
    ASSERT_TRUE(g_env->error.empty()) << g_env->error;
    OS_ENABLED.store(true);
  }

  // The observer's hooks as the program fills them, but for the window and the pages.
  Hooks hooks(std::string locale) {
    Hooks h;
    h.main_window = [] { return MainWindow{.visible = false, .focused = false}; };
    h.locale = [locale] { return std::optional<std::string>(locale); };
    h.show_desktop = [](const std::string& title, const std::string& body) {
      return show_desktop_notification("Mirekoda Recorder", title, body);
    };
    h.emit = [this](const nlohmann::ordered_json& payload) { events_.push_back(payload); };
    return h;
  }

  std::vector<nlohmann::ordered_json> events_;
};

TEST_F(DesktopNotifications, ReachTheServiceWithTheirTitleAndBody) {
  MockDaemon daemon;
  ASSERT_TRUE(daemon.error().empty()) << daemon.error();

  Draft ready;
  ready.id = "it-ready";
  ready.filename = "it-ready.mp3";
  ready.topic = " Weekly sync ";
  ready.duration_ms = 3 * 60000 + 59999;
  ready.status = DraftStatus::Completed;
  on_status_change(hooks("en"), DraftStatus::Processing, ready);

  Draft failed;
  failed.id = "it-failed";
  failed.filename = "Планёрка.mp3";
  failed.status = DraftStatus::Failed;
  failed.error_code = "minutes_not_enough";
  on_status_change(hooks("ru"), DraftStatus::Uploading, failed);

  // The service reads markup in bodies (the mock's default), so a title's "&" and "<" go escaped.
  Draft marked = ready;
  marked.id = "it-marked";
  marked.topic = "Q&A <b>x</b>";
  marked.duration_ms = 0;
  on_status_change(hooks("en"), DraftStatus::Processing, marked);

  // The desktop call returns once the service answered, so its log holds them all already.
  const auto calls = daemon.notify_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].app_name, "Mirekoda Recorder");
  EXPECT_EQ(calls[0].summary, "Transcript is ready");
  EXPECT_EQ(calls[0].body, "Weekly sync · 3 min");
  EXPECT_EQ(calls[1].summary, "Запись не обработана");
  EXPECT_EQ(calls[1].body, "Планёрка — не хватает минут. Откройте приложение, чтобы повторить");
  EXPECT_EQ(calls[2].body, "Q&amp;A &lt;b&gt;x&lt;/b&gt; · 1 min");

  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0]["os_shown"], true);
  EXPECT_EQ(events_[1]["os_shown"], true);
}

TEST_F(DesktopNotifications, WithNoServiceOnTheBusTheEventSaysNotShown) {
  testing::LogCapture logs;
  Draft d;
  d.id = "it-no-service";
  d.filename = "it-no-service.mp3";
  d.status = DraftStatus::Completed;
  on_status_change(hooks("en"), DraftStatus::Processing, d);

  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["kind"], "ready");
  EXPECT_EQ(events_[0]["os_shown"], false);
  EXPECT_EQ(logs.count_prefix("notify: system notification failed: "), 1u);
  EXPECT_EQ(logs.count_exact("notify: draft it-no-service → Ready (os_shown=false)"), 1u);
}

}  // namespace
}  // namespace mk::notify

// The resume watcher: the login manager's "PrepareForSleep" on the system bus, through GDBus on a
// thread of its own with its own main context (never the GTK one).
//
// Only a signal from the current owner of "org.freedesktop.login1", on its path and interface,
// with the body "(b)" counts: the bus routes unicast signals from any peer, and older GLib
// releases do not check a well-known sender themselves. When the bus goes away the listener
// reconnects with back-off (1 s doubling to 60 s), so a restarted bus daemon does not end resume
// notices for the rest of the run.
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "calldetect/watchers.hpp"
#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::calldetect {

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::calldetect";

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kMember = "PrepareForSleep";

constexpr guint kFirstRetrySeconds = 1;
constexpr guint kLastRetrySeconds = 60;

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// The listener's state. Lives on the listener thread and is touched only there, inside its main
// context; `shutdown` runs there too, after the loop has ended.
class Listener {
 public:
  Listener(std::string address, SignalSender signals, GMainContext* context)
      : address_(std::move(address)),
        signals_(std::move(signals)),
        context_(context),
        cancel_(g_cancellable_new()) {}

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ~Listener() { g_object_unref(cancel_); }

  void begin() { connect(); }

  // Releases the connection and the retry timer, and lets a connection attempt in flight finish
  // (cancelled) so that its callback never outlives this object.
  void shutdown() {
    g_cancellable_cancel(cancel_);
    if (retry_ != nullptr) {
      g_source_destroy(retry_);
      g_source_unref(retry_);
      retry_ = nullptr;
    }
    drop_connection();
    while (connecting_) g_main_context_iteration(context_, TRUE);
    drop_connection();
  }

 private:
  void connect() {
    std::string address = address_;
    if (address.empty()) {
      GError* error = nullptr;
      gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel_, &error);
      if (system == nullptr) {
        failed(error_text(error));
        g_clear_error(&error);
        return;
      }
      address = system;
      g_free(system);
    }
    connecting_ = true;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, &Listener::on_connected, this);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    self->connecting_ = false;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (connection == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      const std::string text = error_text(error);
      g_clear_error(&error);
      if (!cancelled) self->failed(text);
      return;
    }
    if (g_cancellable_is_cancelled(self->cancel_)) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      return;
    }
    self->attach(connection);
  }

  void attach(GDBusConnection* connection) {
    connection_ = connection;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closed_handler_ =
        g_signal_connect(connection_, "closed", G_CALLBACK(&Listener::on_closed), this);
    subscription_ = g_dbus_connection_signal_subscribe(connection_, kName, kInterface, kMember,
                                                       kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &Listener::on_signal, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(connection_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Listener::on_owner_appeared,
                                            &Listener::on_owner_vanished, this, nullptr);
    delay_s_ = kFirstRetrySeconds;
    if (lost_) {
      MK_LOG_INFO(kLog, "calldetect: login1 wake listener reconnected");
    } else {
      MK_LOG_DEBUG(kLog, "calldetect: login1 wake listener connected");
    }
    lost_ = false;
    connected_once_ = true;
  }

  void drop_connection() {
    if (connection_ == nullptr) return;
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
    watch_ = subscription_ = 0;
    closed_handler_ = 0;
    owner_.clear();
    GDBusConnection* connection = std::exchange(connection_, nullptr);
    // An open connection is kept alive by GDBus's worker; closing it lets the last unref free it.
    // Closing is local (and fails at once when the bus already closed it).
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }

  static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    MK_LOG_INFO(kLog, "calldetect: login1 wake listener lost the bus ({}); reconnecting",
                error != nullptr ? error_text(error) : std::string("closed"));
    self->lost_ = true;
    self->drop_connection();
    self->schedule_retry();
  }

  // A failed attempt. The first failure of a listener that never connected is worth a warning;
  // the retries after it, and those while the bus is away, stay quiet.
  void failed(const std::string& why) {
    if (!connected_once_ && !warned_) {
      MK_LOG_WARN(kLog, "calldetect: login1 wake listener stopped: {}", why);
      warned_ = true;
    } else {
      MK_LOG_DEBUG(kLog, "calldetect: login1 wake listener: no bus yet: {}", why);
    }
    schedule_retry();
  }

  void schedule_retry() {
    if (g_cancellable_is_cancelled(cancel_) || retry_ != nullptr) return;
    retry_ = g_timeout_source_new_seconds(delay_s_);
    g_source_set_callback(retry_, &Listener::on_retry, this, nullptr);
    g_source_attach(retry_, context_);
    delay_s_ = std::min(delay_s_ * 2, kLastRetrySeconds);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Listener*>(data);
    g_source_unref(self->retry_);
    self->retry_ = nullptr;
    self->connect();
    return G_SOURCE_REMOVE;
  }

  static void on_owner_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    self->owner_ = owner != nullptr ? owner : "";
    MK_LOG_INFO(kLog, "calldetect: login1 wake listener follows {}", self->owner_);
  }

  static void on_owner_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Listener*>(data)->owner_.clear();
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* member, GVariant* body,
                        gpointer data) {
    auto* self = static_cast<Listener*>(data);
    if (self->owner_.empty() || sender == nullptr || self->owner_ != sender) {
      MK_LOG_DEBUG(kLog, "calldetect: PrepareForSleep from {} ignored: not the login manager",
                   sender != nullptr ? sender : "(none)");
      return;
    }
    if (g_strcmp0(path, kPath) != 0 || g_strcmp0(interface, kInterface) != 0 ||
        g_strcmp0(member, kMember) != 0) {
      return;
    }
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
      MK_LOG_WARN(kLog, "calldetect: PrepareForSleep with body {} ignored",
                  body != nullptr ? g_variant_get_type_string(body) : "()");
      return;
    }
    gboolean sleeping = FALSE;
    g_variant_get(body, "(b)", &sleeping);
    if (!sleeping) (void)self->signals_.try_send(Wake{});
  }

  const std::string address_;
  SignalSender signals_;
  GMainContext* const context_;
  GCancellable* const cancel_;
  GDBusConnection* connection_ = nullptr;
  gulong closed_handler_ = 0;
  guint subscription_ = 0;
  guint watch_ = 0;
  GSource* retry_ = nullptr;
  std::string owner_;  // the unique name owning kName; empty while nobody does
  guint delay_s_ = kFirstRetrySeconds;
  bool connecting_ = false;
  bool connected_once_ = false;
  bool warned_ = false;
  bool lost_ = false;
};

class LinuxWakeWatcher final : public WakeWatcher {
 public:
  explicit LinuxWakeWatcher(std::string bus_address) : address_(std::move(bus_address)) {}
  ~LinuxWakeWatcher() override { stop(); }

  // A second start replaces the first listener: the old one is stopped, never left running
  // without a handle.
  Status start(SignalSender signals) override {
    stop();
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::lock_guard lock(mu_);
    context_ = context;
    loop_ = loop;
    thread_ = rt::spawn_named("calldetect-wake",
                              [address = address_, signals = std::move(signals), context, loop] {
                                g_main_context_push_thread_default(context);
                                {
                                  Listener listener(address, signals, context);
                                  listener.begin();
                                  g_main_loop_run(loop);
                                  listener.shutdown();
                                }
                                g_main_context_pop_thread_default(context);
                              });
    return ok_status();
  }

  void stop() override {
    std::thread thread;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    {
      std::lock_guard lock(mu_);
      thread = std::move(thread_);
      context = std::exchange(context_, nullptr);
      loop = std::exchange(loop_, nullptr);
    }
    if (loop == nullptr) return;
    // An idle source rather than g_main_loop_quit: a quit before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    if (thread.joinable()) thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

 private:
  const std::string address_;
  std::mutex mu_;
  std::thread thread_;               // guarded by mu_
  GMainContext* context_ = nullptr;  // guarded by mu_
  GMainLoop* loop_ = nullptr;        // guarded by mu_
};

}  // namespace

std::unique_ptr<WakeWatcher> make_linux_wake_watcher(std::string bus_address) {
  return std::make_unique<LinuxWakeWatcher>(std::move(bus_address));
}

}  // namespace mk::calldetect

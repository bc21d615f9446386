/*
 * Registers the program with the session manager over the session bus and turns the manager's
 * end-of-session signals into a single call of the end callback. The constructor starts an
 * asynchronous bus lookup. `on_bus` then subscribes to client signals and asks to register.
 * `on_registered` stores the returned object path, which `on_client_signal` uses to filter signals
 * and `respond` uses to answer. The destructor cancels pending calls, unsubscribes and
 * unregisters.
 */
#include "shell/session.hpp"

#include <string_view>

#include "core/logging.hpp"
#include "shell/gobject.hpp"

namespace mk::shell::detail {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";
constexpr const char* kManagerName = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";

// A null error counts as not cancelled, so the callbacks go on to check their own results.
bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

SessionWatch::SessionWatch(std::string app_id, std::function<void()> on_end)
    : app_id_(std::move(app_id)), on_end_(std::move(on_end)), cancel_(g_cancellable_new()) {
  // The callback receives `this` as user data, which is valid only while the destructor has not
  // yet cancelled `cancel_`.
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, &SessionWatch::on_bus, this);
}

SessionWatch::~SessionWatch() {
  // Cancelling first makes any pending bus lookup or registration finish with a cancellation
  // error, so its callback returns before touching `self`.
  g_cancellable_cancel(cancel_);
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (!client_path_.empty()) {
      // Unregistering passes no cancellable and no callback, because no reply is awaited while the
      // object is being torn down.
      g_dbus_connection_call(bus_, kManagerName, kManagerPath, kManagerName, "UnregisterClient",
                             g_variant_new("(o)", client_path_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }
  g_object_unref(cancel_);
}

void SessionWatch::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &raw);
  GErrorPtr error(raw);
  if (cancelled(error.get())) return;  // `data` is gone
  auto* self = static_cast<SessionWatch*>(data);
  if (!bus) {
    MK_LOG_DEBUG(kLog, "shell: no session bus, no end-of-session watch: {}", error->message);
    return;
  }
  self->bus_ = bus;
  // Subscribed before registering, so that no signal sent right after the registration is
  // missed; signals for other clients are dropped by path in the handler.
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kManagerName, kClientInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &SessionWatch::on_client_signal, self, nullptr);
  // The empty second argument is the startup id; `cancel_` lets the destructor stop a registration
  // still in flight.
  g_dbus_connection_call(bus, kManagerName, kManagerPath, kManagerName, "RegisterClient",
                         g_variant_new("(ss)", self->app_id_.c_str(), ""), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, self->cancel_,
                         &SessionWatch::on_registered, self);
}

void SessionWatch::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  GErrorPtr error(raw);
  if (cancelled(error.get())) return;
  auto* self = static_cast<SessionWatch*>(data);
  if (!answer) {
    MK_LOG_DEBUG(kLog, "shell: no session manager, no end-of-session watch: {}", error->message);
    return;
  }
  const char* path = nullptr;
  g_variant_get(answer, "(&o)", &path);
  // The "&o" format borrows the string from `answer`, so it is copied here before the unref below.
  self->client_path_ = path;
  g_variant_unref(answer);
  MK_LOG_DEBUG(kLog, "shell: registered with the session manager as {}", self->client_path_);
}

void SessionWatch::on_client_signal(GDBusConnection*, const char*, const char* path, const char*,
                                    const char* signal, GVariant*, gpointer data) {
  auto* self = static_cast<SessionWatch*>(data);
  // Signals that arrive before registration completes find `client_path_` empty and are dropped.
  if (self->client_path_.empty() || self->client_path_ != path) return;
  std::string_view name(signal);
  if (name == "QueryEndSession") {
    // Agree at once; the exit path itself decides what to keep.
    self->respond();
  } else if (name == "EndSession") {
    self->respond();
    self->end();
  } else if (name == "Stop") {
    self->end();
  }
}

void SessionWatch::respond() {
  if (!bus_ || client_path_.empty()) return;
  // The reply passes TRUE, meaning the session may end, with an empty reason.
  g_dbus_connection_call(bus_, kManagerName, client_path_.c_str(), kClientInterface,
                         "EndSessionResponse", g_variant_new("(bs)", TRUE, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void SessionWatch::end() {
  // `ended_` makes the callback run at most once, so EndSession followed by Stop calls it a single
  // time.
  if (std::exchange(ended_, true)) return;
  if (on_end_) on_end_();
}

}  // namespace mk::shell::detail

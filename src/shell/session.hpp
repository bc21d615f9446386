// shell/session.hpp: the end-of-session watch (internal to the shell).
//
// Registers the program as a client of the desktop's session manager (the
// org.gnome.SessionManager D-Bus interface, which GNOME, Cinnamon, MATE and Xfce's manager
// offer) and reports the session's end as an exit request. Without a session manager it does
// nothing; SIGTERM, which the session sends to whatever is left, is handled by the Application.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace mk::shell::detail {

class SessionWatch {
 public:
  // Main thread. `on_end` runs on the main thread when the session ends (at most once).
  SessionWatch(std::string app_id, std::function<void()> on_end);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_client_signal(GDBusConnection* bus, const char* sender, const char* path,
                               const char* interface, const char* signal, GVariant* params,
                               gpointer self);
  void respond();
  void end();

  std::string app_id_;
  std::function<void()> on_end_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string client_path_;
  guint subscription_ = 0;
  bool ended_ = false;
};

}  // namespace mk::shell::detail

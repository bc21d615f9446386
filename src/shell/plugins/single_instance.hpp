// shell/plugins/single_instance.hpp: one running instance per user.
//
// The first start of the program becomes the primary instance: it holds an exclusive lock and
// listens on a unix socket, both in "$XDG_RUNTIME_DIR/<app id>/" (a folder of mode 0700 that
// only this user can enter; the socket also refuses peers of other users). When XDG_RUNTIME_DIR
// is unset or names no folder, the user's cache folder takes its place, as GLib does, and the
// primary logs that once the program is ready. At most a few peers may be pending at once;
// further connections are closed as soon as they are accepted. A second start finds
// the lock held, connects, hands over its arguments and working folder, waits for the primary's
// acknowledgement and reports `Role::Secondary`: the caller then exits with status 0 before
// building anything. The primary runs its handler with what the second start sent (the
// application shows "main").
//
//   auto got = shell::plugins::SingleInstance::acquire(kAppId, args, cwd);
//   if (!got) return fail(got.error());
//   if (got->role == shell::plugins::SingleInstance::Role::Secondary) return 0;
//   got->instance->set_handler([](shell::Application& app, const SecondStart& s) { ... });
//   app->add_plugin(std::move(got->instance));   // starts listening when the loop starts
#pragma once

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "shell/plugin.hpp"

namespace mk::shell::plugins {

// What a second start hands over.
struct SecondStart {
  std::vector<std::string> args;  // its command line, program first (not-UTF-8 bytes as U+FFFD)
  std::string cwd;                // its working folder
};

// Main thread.
using SecondStartHandler = std::function<void(Application&, const SecondStart&)>;

class SingleInstance final : public Plugin {
 public:
  enum class Role : std::uint8_t { Invalid = 0, Primary, Secondary };

  struct Acquired {
    Role role = Role::Invalid;
    std::unique_ptr<SingleInstance> instance;  // the primary's plugin; null for Secondary
  };

  // Call before GTK is initialised. Blocks a second start for at most about 5 s while it waits
  // for the primary's answer. `runtime_dir` empty: $XDG_RUNTIME_DIR when it is a folder, else
  // the user's cache folder ($XDG_CACHE_HOME or ~/.cache, made when missing). Fails when the folder
  // is not private to this user, or when a primary holds the lock but does not answer.
  static Result<Acquired> acquire(std::string_view app_id, std::vector<std::string> args,
                                  std::string cwd, std::filesystem::path runtime_dir = {});

  ~SingleInstance() override;

  // The handler of second starts. Main thread, before the loop starts.
  void set_handler(SecondStartHandler handler) { handler_ = std::move(handler); }

  std::string_view name() const override { return "single-instance"; }
  void on_start(Application& app) override;
  void on_run_event(Application& app, const RunEvent& event) override;

  // Internal: one second start's connection.
  struct Connection;

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  static gboolean on_listen_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer connection);
  static gboolean on_timeout(gpointer connection);
  void accept_all();
  void finish(Connection* connection);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  guint listen_source_ = 0;
  Application* app_ = nullptr;
  SecondStartHandler handler_;
  std::vector<std::unique_ptr<Connection>> connections_;  // main thread
  bool saturated_ = false;                                // main thread
  std::string runtime_note_;  // why the runtime folder fell back; empty when it did not
};

}  // namespace mk::shell::plugins

// support/dbus_session.hpp: private D-Bus daemons for integration tests.
//
// `DbusSession` starts a session bus of its own (dbus-daemon with a minimal configuration: no
// service activation, so nothing starts behind the test's back) and stops it when destroyed.
// `GnomeKeyring` runs gnome-keyring-daemon's Secret Service on such a bus, with its keyrings in a
// temporary home, the login keyring unlocked; `pause` / `resume` stop and continue the daemon
// (SIGSTOP / SIGCONT) so that calls to it hang.
//
//   if (auto missing = testing::missing_programs({"dbus-daemon", "gnome-keyring-daemon"}))
//     GTEST_SKIP() << *missing;
//   testing::DbusSession bus;                 // check bus.ok(), bus.error()
//   bus.export_address();                     // DBUS_SESSION_BUS_ADDRESS for this process
//   testing::GnomeKeyring keyring(bus, dir);  // waits until the Secret Service answers
//
// Start-up blocks for at most ~10 s. Not thread-safe; one owner each.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace mk::testing {

// The full path of `name` in the absolute folders of PATH, if any.
std::optional<std::filesystem::path> find_program(std::string_view name);
// "not installed: a, b" for the programs of `names` that are missing, or nothing.
std::optional<std::string> missing_programs(std::initializer_list<std::string_view> names);

// The configuration of a private bus that listens on `listen` (a D-Bus address such as
// "unix:dir=/tmp/x"), where anyone may own a name, send anywhere and eavesdrop.
std::string private_bus_config(const std::string& listen);

// A started child process, stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void stop();

 private:
  friend class DbusSession;
  friend class GnomeKeyring;
  pid_t pid_ = -1;
};

class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  // "unix:path=/tmp/.../bus,guid=..."
  const std::string& address() const { return address_; }
  // Sets DBUS_SESSION_BUS_ADDRESS of this process to the bus.
  void export_address() const;

 private:
  std::filesystem::path dir_;
  ChildProcess daemon_;
  std::string address_;
  std::string error_;
};

class GnomeKeyring {
 public:
  // Starts the daemon on `bus` with its files under `home` and waits until its default
  // collection is there.
  GnomeKeyring(const DbusSession& bus, std::filesystem::path home);
  ~GnomeKeyring() = default;
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // SIGSTOP: every call to the Secret Service hangs until `resume`.
  void pause();
  // SIGCONT.
  void resume();

 private:
  ChildProcess daemon_;
  std::string error_;
};

}  // namespace mk::testing

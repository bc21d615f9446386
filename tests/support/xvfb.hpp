// support/xvfb.hpp: a private desktop for integration tests: Xvfb on a free display, a private
// D-Bus session bus (support/dbus_session.hpp) and private HOME and XDG folders.
//
//   auto desktop = testing::PrivateDesktop::start();   // before the first GTK or GLib call
//   ASSERT_TRUE(desktop.ok()) << desktop.error().message();
//   // DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG_* folders now point at it.
//
// Xvfb picks a free display number itself (-displayfd), listens on no TCP port (-nolisten tcp)
// and admits only clients that hold the random cookie of the private XAUTHORITY file. It gets
// SIGTERM when its owner is destroyed, and when the test process dies (parent-death signal), so
// a crashed test leaves no server behind. Start-up blocks for at most ~20 s. Not thread-safe:
// start and stop on the test's main thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "support/dbus_session.hpp"

namespace mk::testing {

class Xvfb {
 public:
  // Starts Xvfb with a fresh cookie file in `dir` (which must exist). `screen` is WxHxDEPTH.
  static Result<std::unique_ptr<Xvfb>> start(const std::filesystem::path& dir,
                                             const std::string& screen = "1280x800x24");
  // SIGTERM, then waits for the server (SIGKILL after 5 s).
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::filesystem::path& xauthority() const { return xauthority_; }
  // Sets DISPLAY, XAUTHORITY and GDK_BACKEND=x11 of this process and unsets WAYLAND_DISPLAY.
  void export_env() const;

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
  std::filesystem::path xauthority_;
};

// Xvfb, a session bus and private HOME / XDG folders in a fresh temporary folder, exported to
// this process's environment (children inherit them); also NO_AT_BRIDGE=1 and
// GSETTINGS_BACKEND=memory. The folder is removed at the end.
class PrivateDesktop {
 public:
  // `screen` is Xvfb's WxHxDEPTH.
  static Result<std::unique_ptr<PrivateDesktop>> start(const std::string& screen = "1280x800x24");
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }  // mode 0700
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  const Xvfb& xvfb() const { return *xvfb_; }
  const DbusSession& dbus() const { return *dbus_; }

 private:
  PrivateDesktop() = default;
  std::filesystem::path root_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<DbusSession> dbus_;
};

}  // namespace mk::testing

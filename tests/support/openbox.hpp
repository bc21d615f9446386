// support/openbox.hpp: openbox as the window manager of the test's X display (it keeps the root's
// _NET_CLIENT_LIST, as a desktop's window manager does), and a client connection that makes
// top-level windows with the name and pid properties a window scan reads.
//
//   auto wm = testing::Openbox::start();             // DISPLAY and XAUTHORITY already exported
//   auto x = testing::XcbClient::connect();
//   auto w = x->create_window({.net_wm_name = "Zoom Meeting", .pid = 42});
//   ASSERT_TRUE(x->wait_client_list([&](auto& list) { return contains(list, w); }));
//
// Not thread-safe: each XcbClient belongs to one thread.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace mk::testing {

class Openbox {
 public:
  // Whether an `openbox` program is on PATH.
  static bool installed();
  // Starts openbox on $DISPLAY and waits (at most ~60 s) until it has taken the screen. It gets
  // SIGTERM when its owner is destroyed and when the test process dies.
  static Result<std::unique_ptr<Openbox>> start();
  ~Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

 private:
  Openbox() = default;
  pid_t pid_ = -1;
};

struct WindowProps {
  // Each property is set only when given; `raw_pid` sets _NET_WM_PID with another format.
  std::optional<std::string> net_wm_name;  // UTF8_STRING
  std::optional<std::string> wm_name;      // STRING
  std::optional<std::uint32_t> pid;        // CARDINAL, format 32
  bool pid_as_16_bit = false;              // `pid` written with format 16 instead
};

class XcbClient {
 public:
  // A connection to $DISPLAY.
  static Result<std::unique_ptr<XcbClient>> connect();
  ~XcbClient();
  XcbClient(const XcbClient&) = delete;
  XcbClient& operator=(const XcbClient&) = delete;

  xcb_connection_t* connection() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(const std::string& name);

  // Creates and maps a small top-level window with `props`; flushed.
  xcb_window_t create_window(const WindowProps& props);
  void destroy_window(xcb_window_t window);
  // The root's _NET_CLIENT_LIST as it is now.
  std::vector<xcb_window_t> client_list();
  // Writes the root's _NET_CLIENT_LIST (the window manager writes it again on its next change).
  void set_client_list(const std::vector<xcb_window_t>& windows);
  // Waits for root property changes until `done(client_list())`; false after ~60 s without.
  bool wait_client_list(const std::function<bool(const std::vector<xcb_window_t>&)>& done);
  // A round trip: everything sent before it has reached the server.
  void sync();

 private:
  XcbClient() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace mk::testing

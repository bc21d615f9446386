#include "calldetect/x_scan.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mk::calldetect {
namespace {

// Every request below is the checked kind: its error comes back with its own reply, never
// through a process-wide handler, so a window that is gone only loses its own answer.

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// The whole value, in 32-bit units; the server sends what there is.
constexpr std::uint32_t kWholeLength = UINT32_MAX;

struct Atoms {
  xcb_atom_t client_list = XCB_ATOM_NONE;
  xcb_atom_t wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;
};

std::optional<Atoms> intern_atoms(xcb_connection_t* c) {
  constexpr std::array<std::string_view, 4> kNames = {"_NET_CLIENT_LIST", "_NET_WM_NAME",
                                                      "UTF8_STRING", "_NET_WM_PID"};
  std::array<xcb_intern_atom_cookie_t, 4> cookies{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    cookies[i] = xcb_intern_atom(c, /*only_if_exists=*/0,
                                 static_cast<std::uint16_t>(kNames[i].size()), kNames[i].data());
  }
  std::array<xcb_atom_t, 4> atoms{};
  bool ok = true;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(
        xcb_intern_atom_reply(c, cookies[i], &error));
    std::free(error);
    // Every reply is read, even after a failure, so none is left queued on the connection.
    if (!reply || reply->atom == XCB_ATOM_NONE) {
      ok = false;
    } else {
      atoms[i] = reply->atom;
    }
  }
  if (!ok) return std::nullopt;
  return Atoms{atoms[0], atoms[1], atoms[2], atoms[3]};
}

PropertyReply property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  PropertyReply reply(xcb_get_property_reply(c, cookie, &error));
  std::free(error);
  return reply;
}

xcb_get_property_cookie_t request(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                  xcb_atom_t type, std::uint32_t length) {
  return xcb_get_property(c, /*_delete=*/0, window, property, type, 0, length);
}

std::vector<xcb_window_t> client_list(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
  const auto reply =
      property_reply(c, request(c, root, atoms.client_list, XCB_ATOM_WINDOW, kWholeLength));
  if (!reply || reply->format != 32) return {};
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  return {ids, ids + reply->value_len};
}

std::optional<std::uint32_t> pid_of(const PropertyReply& reply) {
  if (!reply || reply->format != 32 || reply->value_len < 1) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::string value_of(const PropertyReply& reply) {
  if (!reply) return {};
  const int length = xcb_get_property_value_length(reply.get());
  if (length <= 0) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply.get())),
          static_cast<std::size_t>(length)};
}

// Whether process `pid` is a browser of `kind` by its "comm" and the built-in table alone.
bool comm_is_browser(std::uint32_t pid, BrowserKind kind) {
  // The number read from the server goes into the path as a number, never as its text.
  const std::string path = fmt::format("/proc/{}/comm", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 64> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view comm =
      utf8::trim_white_space(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  return classify(comm, {}, UserWhitelist{}).browser() == kind;
}

class Selector {
 public:
  Selector(std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser)
      : pid_(pid), browser_(browser) {}

  bool operator()(std::optional<std::uint32_t> window_pid) {
    if (!browser_) return !pid_ || window_pid == pid_;
    if (!window_pid) return false;
    if (window_pid == pid_) return true;
    // A browser shows many windows from few processes: read each "comm" once per scan.
    auto [it, fresh] = browser_pids_.try_emplace(*window_pid, false);
    if (fresh) it->second = comm_is_browser(*window_pid, *browser_);
    return it->second;
  }

 private:
  std::optional<std::uint32_t> pid_;
  std::optional<BrowserKind> browser_;
  std::map<std::uint32_t, bool> browser_pids_;
};

// Scans `windows` in three rounds (pids, then _NET_WM_NAME of the selected ones, then WM_NAME
// where that gave nothing), each round sent whole before its replies are read.
void scan_batch(xcb_connection_t* c, const Atoms& atoms, std::span<const xcb_window_t> windows,
                Selector& select, WindowScan& scan) {
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(windows.size());
  for (const auto w : windows) cookies.push_back(request(c, w, atoms.wm_pid, XCB_ATOM_CARDINAL, 1));
  std::vector<xcb_window_t> selected;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (select(pid_of(property_reply(c, cookies[i])))) selected.push_back(windows[i]);
  }

  cookies.clear();
  for (const auto w : selected) {
    cookies.push_back(request(c, w, atoms.wm_name, atoms.utf8_string, kWholeLength));
  }
  std::vector<std::string> names(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    names[i] = value_of(property_reply(c, cookies[i]));
  }

  cookies.clear();
  std::vector<std::size_t> fallback;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (!names[i].empty()) continue;
    fallback.push_back(i);
    cookies.push_back(request(c, selected[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kWholeLength));
  }
  for (std::size_t k = 0; k < fallback.size(); ++k) {
    names[fallback[k]] = value_of(property_reply(c, cookies[k]));
  }

  for (auto& name : names) {
    std::string title = utf8::decode_lossy(name);
    if (title.empty()) {
      ++scan.unnamed;
    } else {
      scan.titles.push_back(std::move(title));
    }
  }
}

}  // namespace

WindowScan scan_client_windows(std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser,
                               ScanPace pace) {
  WindowScan scan;
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  if (!c || xcb_connection_has_error(c.get())) return scan;

  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return scan;
  const xcb_window_t root = screens.data->root;

  const auto atoms = intern_atoms(c.get());
  if (!atoms) return scan;

  const std::vector<xcb_window_t> windows = client_list(c.get(), root, *atoms);
  Selector select(pid, browser);
  if (pace == ScanPace::Pipelined) {
    scan_batch(c.get(), *atoms, windows, select, scan);
  } else {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      scan_batch(c.get(), *atoms, std::span(windows).subspan(i, 1), select, scan);
    }
  }
  return scan;
}

}  // namespace mk::calldetect

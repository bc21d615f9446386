/*
 * Launches openbox as a child process and reports it ready only once it really manages windows,
 * plus a small xcb client that tests use to create windows and read the root's _NET_CLIENT_LIST.
 * Start first waits for the root's _NET_SUPPORTING_WM_CHECK to hold a window, then maps probe
 * windows until one is listed, destroys them and waits for the list to empty. Every wait goes
 * through wait_event, which wakes on root property changes, so those changes must be selected on
 * the root before anything is awaited. Each failure gives up after one shared 60 s deadline.
 */
#include "support/openbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace mk::testing {
namespace {

using Clock = std::chrono::steady_clock;
// A ceiling for a failed start, not a pace: the waits return as soon as the event comes.
constexpr auto kCeiling = std::chrono::seconds(60);

// xcb replies and events are allocated with malloc and must be released with free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Walks PATH one colon-separated entry at a time; empty entries are skipped, and the last entry is
// handled when find returns npos, e.g. "/bin::/usr/bin" checks /bin then /usr/bin.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// Waits for the next event on `c` until `deadline`; false when the time is up or the
// connection broke. Events are dropped: the caller reads the state again.
bool wait_event(xcb_connection_t* c, Clock::time_point deadline) {
  while (true) {
    // Non-blocking check first; only when nothing is queued does the loop poll the socket, each
    // poll lasting at most 1 s before the connection and the deadline are checked again.
    if (std::unique_ptr<xcb_generic_event_t, FreeDeleter> ev(xcb_poll_for_event(c)); ev) {
      // A burst of changes is read back once, not once per event.
      while (xcb_generic_event_t* more = xcb_poll_for_queued_event(c)) std::free(more);
      return true;
    }
    if (xcb_connection_has_error(c)) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

xcb_window_t root_of(xcb_connection_t* c, int screen) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen index xcb_connect reported; 0 when the setup has fewer screens.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data->root : 0;
}

// Without this mask the server sends no PropertyNotify for the root, so wait_event would only ever
// time out; the flush makes the mask take effect before any wait.
void select_property_changes(xcb_connection_t* c, xcb_window_t root) {
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
}

}  // namespace

bool Openbox::installed() { return on_path("openbox"); }

Result<std::unique_ptr<Openbox>> Openbox::start() {
  auto x = XcbClient::connect();
  if (!x) return x.error();
  XcbClient& client = **x;
  const xcb_atom_t check = client.atom("_NET_SUPPORTING_WM_CHECK");
  // Selected before fork, so a check property openbox sets at once still produces an event rather
  // than landing between the read and the wait.
  select_property_changes(client.connection(), client.root());

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return AppError::internal(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, the death signal would never come, so the child quits
    // instead of starting an orphan openbox.
    if (::getppid() != parent) _exit(127);
    // openbox's output goes to /dev/null; if that cannot be opened the inherited streams stay in
    // place.
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    // Reached only when exec failed; _exit keeps the forked copy from running the parent's exit
    // handlers.
    _exit(127);
  }
  auto wm = std::unique_ptr<Openbox>(new Openbox());
  // Set at once so the destructor of wm terminates openbox on every error return below.
  wm->pid_ = pid;

  const auto deadline = Clock::now() + kCeiling;
  while (true) {
    const auto cookie =
        xcb_get_property(client.connection(), 0, client.root(), check, XCB_ATOM_WINDOW, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(
        xcb_get_property_reply(client.connection(), cookie, nullptr));
    // Ready when the property holds exactly one 32-bit window id.
    if (reply && reply->format == 32 && reply->value_len == 1) break;
    // A child that already exited is reaped here, and pid_ is cleared so the destructor does not
    // signal a reaped pid.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      wm->pid_ = -1;
      return AppError::internal("openbox ended before it took the screen");
    }
    if (!wait_event(client.connection(), deadline)) {
      return AppError::internal("openbox did not take the screen");
    }
  }

  // openbox announces itself before its start-up is through, and a window mapped in between may
  // never be managed. It is ready once it lists a window: map probes, a new one each time the
  // wait for the last doubles, until one of them is listed.
  std::vector<xcb_window_t> probes;
  // The first probe is watched for up to 500 ms, the second for 1 s, then 2 s; earlier probes
  // still count if they are listed later.
  auto patience = std::chrono::milliseconds(500);
  bool listed = false;
  while (!listed) {
    if (Clock::now() >= deadline) return AppError::internal("openbox did not manage a window");
    probes.push_back(client.create_window({}));
    const auto until = std::min(deadline, Clock::now() + patience);
    patience *= 2;
    while (true) {
      const auto list = client.client_list();
      listed = std::any_of(probes.begin(), probes.end(), [&](xcb_window_t w) {
        return std::find(list.begin(), list.end(), w) != list.end();
      });
      // A timed-out wait leaves this loop, and the outer loop maps another probe.
      if (listed || !wait_event(client.connection(), until)) break;
    }
  }
  for (auto w : probes) client.destroy_window(w);
  // Waiting for an empty list leaves no probe behind in the client list a test reads next.
  if (!client.wait_client_list([](const auto& list) { return list.empty(); })) {
    return AppError::internal("openbox kept its probe windows");
  }
  return wm;
}

Openbox::~Openbox() {
  // pid_ is -1 when start never forked a running child or already reaped it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 500 polls of 10 ms, about 5 s, for a clean exit after SIGTERM; ECHILD means the child is
  // already reaped.
  for (int i = 0; i < 500; ++i) {
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Result<std::unique_ptr<XcbClient>> XcbClient::connect() {
  int screen = 0;
  // A null name uses $DISPLAY; a failed connect still returns a connection object that needs
  // xcb_disconnect.
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return AppError::internal("cannot connect to the X display");
  }
  auto client = std::unique_ptr<XcbClient>(new XcbClient());
  client->c_ = c;
  client->root_ = root_of(c, screen);
  return client;
}

XcbClient::~XcbClient() { xcb_disconnect(c_); }

xcb_atom_t XcbClient::atom(const std::string& name) {
  const auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data());
  std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(
      xcb_intern_atom_reply(c_, cookie, nullptr));
  // XCB_ATOM_NONE when the request produced no reply.
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t XcbClient::create_window(const WindowProps& props) {
  const xcb_window_t w = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 64, 48, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto put_text = [&](xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
  };
  if (props.net_wm_name) put_text(atom("_NET_WM_NAME"), atom("UTF8_STRING"), *props.net_wm_name);
  if (props.wm_name) put_text(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *props.wm_name);
  if (props.pid) {
    // Only the low 16 bits are kept, e.g. a pid of 70000 is written as 4464.
    if (props.pid_as_16_bit) {
      const std::uint16_t half = static_cast<std::uint16_t>(*props.pid);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 16,
                          1, &half);
    } else {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                          1, &*props.pid);
    }
  }
  xcb_map_window(c_, w);
  xcb_flush(c_);
  return w;
}

void XcbClient::destroy_window(xcb_window_t window) {
  xcb_destroy_window(c_, window);
  xcb_flush(c_);
}

std::vector<xcb_window_t> XcbClient::client_list() {
  // A length of UINT32_MAX units asks for the whole list in one reply.
  const auto cookie =
      xcb_get_property(c_, 0, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, UINT32_MAX);
  std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(
      xcb_get_property_reply(c_, cookie, nullptr));
  // A missing property or a format other than 32 reads as an empty list.
  if (!reply || reply->format != 32) return {};
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  // value_len counts items of the reply's format, here window ids.
  return {ids, ids + reply->value_len};
}

void XcbClient::set_client_list(const std::vector<xcb_window_t>& windows) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW,
                      32, static_cast<std::uint32_t>(windows.size()), windows.data());
  // The round trip makes sure the write reached the server before returning.
  sync();
}

bool XcbClient::wait_client_list(
    const std::function<bool(const std::vector<xcb_window_t>&)>& done) {
  select_property_changes(c_, root_);
  const auto deadline = Clock::now() + kCeiling;
  // The condition is tested before any wait, so one that already holds returns without an event.
  while (!done(client_list())) {
    if (!wait_event(c_, deadline)) return false;
  }
  return true;
}

void XcbClient::sync() {
  // GetInputFocus serves only as a round trip; its reply is freed unread.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace mk::testing

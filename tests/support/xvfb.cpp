/*
 * Runs Xvfb and a private desktop for tests. `spawn` forks the server with one pipe end kept open
 * for `-displayfd`. `read_line` waits for the display number Xvfb writes there.
 * `write_cookie_file` produces the Xauthority entry the server loads with -auth.
 * `PrivateDesktop::start` creates the folders and starts Xvfb, then the session bus, and only
 * after both succeed exports the environment. Destruction runs in reverse: bus, then server
 * through `stop_child`, then the folder.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace mk::testing {
namespace {

// Reads errno when called, so it must come straight after the failing call.
AppError errno_error(std::string_view what) {
  return AppError::io(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Starts `argv` with `keep_fd` left open in the child (every other descriptor of ours is
// close-on-exec). The child gets SIGTERM when this process dies.
Result<pid_t> spawn(const std::vector<std::string>& argv, int keep_fd) {
  // The pointers refer into `argv`'s strings, which stay alive until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before fork so the child can tell whether its parent already died before the death
  // signal was armed.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return errno_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // gives up.
    if (getppid() != parent) _exit(127);
    int flags = fcntl(keep_fd, F_GETFD);
    // Only `keep_fd` loses close-on-exec, so Xvfb inherits just that descriptor of ours.
    fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      // Daemons' chatter would drown the test's output; errors still reach stderr.
      dup2(devnull, STDOUT_FILENO);
    }
    execvp(args[0], args.data());
    // Reached only when exec failed; 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  return pid;
}

// Reads one line from `fd` (the daemon's ready line), waiting at most `timeout`.
Result<std::string> read_line(int fd, std::chrono::milliseconds timeout, std::string_view what) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return AppError::internal(fmt::format("{} did not start", what));
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or poll error goes back to the top, where the deadline check ends the wait.
    if (ready <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file means every write end is closed, which needs the parent's own copy closed first.
    if (n <= 0) return AppError::internal(fmt::format("{} ended before it was ready", what));
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the newline and any bytes after it; Xvfb writes the display number followed by a
  // newline.
  line.resize(line.find('\n'));
  return line;
}

void put_field(std::string& out, std::string_view bytes) {
  // Each field is a 16-bit big-endian length followed by the bytes; "MIT-MAGIC-COOKIE-1" has 18
  // bytes, giving 0x00 0x12.
  out.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(bytes.size() & 0xff));
  out.append(bytes);
}

// An Xauthority file with one MIT-MAGIC-COOKIE-1 entry for any address and display number
// (FamilyWild, empty number): the server loads it with -auth, clients find it via XAUTHORITY.
Status write_cookie_file(const std::filesystem::path& file) {
  char cookie[16];
  if (getrandom(cookie, sizeof(cookie), 0) != static_cast<ssize_t>(sizeof(cookie))) {
    return errno_error("getrandom");
  }
  std::string entry;
  entry.push_back(static_cast<char>(0xff));  // FamilyWild
  entry.push_back(static_cast<char>(0xff));
  put_field(entry, "");  // address
  put_field(entry, "");  // display number: any
  put_field(entry, "MIT-MAGIC-COOKIE-1");
  put_field(entry, std::string_view(cookie, sizeof(cookie)));
  // Mode 0600 keeps the cookie readable by this user only.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error("open cookie file");
  // A single write; a short write is treated as failure.
  bool ok = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  close(fd);
  if (!ok) return errno_error("write cookie file");
  return ok_status();
}

// Closes whichever ends are still open on every return path of `Xvfb::start`.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  ~Pipe() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
};

// SIGTERM, then SIGKILL after 5 s; reaps the child.
void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 500 polls of 10 ms give the 5 s grace before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped, so there is nothing left to wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::filesystem::path& dir,
                                          const std::string& screen) {
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  x->xauthority_ = dir / "Xauthority";
  MK_TRY_STATUS(write_cookie_file(x->xauthority_));
  Pipe ready;
  int fds[2];
  // Both ends are close-on-exec so no other child inherits them; `spawn` clears the flag on the
  // write end only.
  if (pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe");
  ready.read_fd = fds[0];
  ready.write_fd = fds[1];
  // -displayfd lets Xvfb pick a free display and write its number; -noreset stops the server from
  // resetting when its last client disconnects.
  MK_TRY(pid_t pid, spawn({"Xvfb", "-displayfd", std::to_string(ready.write_fd), "-nolisten", "tcp",
                           "-auth", x->xauthority_.string(), "-screen", "0", screen, "-noreset"},
                          ready.write_fd));
  // Stored before waiting, so if `read_line` fails, destroying `x` still stops the server.
  x->pid_ = pid;
  // Without closing the parent's write end, a server that died early would not produce end of
  // file, and the wait would last the full 20 s.
  close(std::exchange(ready.write_fd, -1));
  MK_TRY(std::string number, read_line(ready.read_fd, std::chrono::seconds(20), "Xvfb"));
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() { stop_child(pid_); }

void Xvfb::export_env() const {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("XAUTHORITY", xauthority_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
}

Result<std::unique_ptr<PrivateDesktop>> PrivateDesktop::start(const std::string& screen) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mk-desktop-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return errno_error("mkdtemp");
  auto d = std::unique_ptr<PrivateDesktop>(new PrivateDesktop());
  d->root_ = pattern;
  std::error_code ec;
  for (const char* sub : {"runtime", "config", "data", "cache", "home"}) {
    std::filesystem::create_directories(d->root_ / sub, ec);
    if (ec) return AppError::io(ec);
  }
  // The runtime folder must be private to its owner.
  chmod((d->root_ / "runtime").c_str(), 0700);
  // On any failure `d` is destroyed, which stops what has started and removes the folder.
  MK_TRY(d->xvfb_, Xvfb::start(d->root_, screen));
  d->dbus_ = std::make_unique<DbusSession>();
  if (!d->dbus_->ok()) return AppError::internal("dbus-daemon: " + d->dbus_->error());
  d->xvfb_->export_env();
  d->dbus_->export_address();
  setenv("HOME", (d->root_ / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", d->runtime_dir().c_str(), 1);
  setenv("XDG_CONFIG_HOME", d->config_dir().c_str(), 1);
  setenv("XDG_DATA_HOME", d->data_dir().c_str(), 1);
  setenv("XDG_CACHE_HOME", (d->root_ / "cache").c_str(), 1);
  // No accessibility bus and no dconf in a test desktop.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return d;
}

PrivateDesktop::~PrivateDesktop() {
  // The bus goes first, then the X server, and only then is the folder with the cookie file
  // removed.
  dbus_.reset();
  xvfb_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace mk::testing

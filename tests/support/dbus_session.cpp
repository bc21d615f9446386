/*
 * Gives integration tests their own D-Bus session bus and Secret Service. DbusSession writes a bus
 * configuration into a fresh temporary folder, spawns dbus-daemon on it and reads the bus address
 * that the daemon prints on a pipe. GnomeKeyring then spawns gnome-keyring-daemon with its home
 * and XDG folders redirected and that bus's address, and polls over GDBus until the default
 * collection resolves. Each daemon's pid is held by a ChildProcess, which DbusSession and
 * GnomeKeyring fill in as friends and which ends and reaps it. Start-up failures are recorded in
 * error_ instead of being thrown.
 */
#include "support/dbus_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(10);

fs::path make_temp_dir(std::string_view what) {
  // The process id plus this counter give each call its own name, e.g. mk-dbus-1234-0 and then
  // mk-dbus-1234-1. remove_all first clears a folder left by an earlier process that had the same
  // pid.
  static std::atomic<int> n{0};
  fs::path dir = fs::temp_directory_path() /
                 (std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// This process's environment with `overrides` (NAME=value) put in place.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The name keeps its '=', so an override "HOME=..." does not replace "HOMEDIR=...". For an
    // entry with no '=', find gives npos and npos + 1 wraps to 0, so the name is empty and any
    // override drops that entry.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  // Overrides go after the entries that were kept, so each name appears once.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Starts `argv` with `env`; its stdin reads `stdin_fd` and its stdout writes `stdout_fd` when
// those are not -1. The pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors given here are O_CLOEXEC, so they close on exec. The dup2'd copies on stdin
  // and stdout stay open, because dup2 does not carry the flag.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0]. It returns an error number rather than setting errno,
  // so only zero counts as started.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// One line from `fd`, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A timeout of at least 1 ms keeps poll blocking when under a millisecond remains. A poll that
    // times out or is interrupted goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    char c = 0;
    // The line is read one byte at a time, so nothing after the newline is taken from the pipe.
    // EOF or an error drops a partial line.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The object path of the Secret Service's default collection, or "" while it is not ready.
std::string default_collection(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return "";
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // ReadAlias answers "/" while no default alias exists, so "/" counts as not ready. NO_AUTO_START
  // and the 1000 ms limit keep each probe from starting a service or hanging.
  std::string out = path != nullptr && std::string_view(path) != "/" ? path : "";
  g_variant_unref(reply);
  return out;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  // This fallback is used when PATH is unset.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / std::string(name);
    // A relative entry (or an empty one, the working folder) names no fixed program.
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> missing_programs(std::initializer_list<std::string_view> names) {
  std::string missing;
  for (auto name : names) {
    if (find_program(name)) continue;
    // With names {"a", "b"} both missing, this gives "not installed: a, b".
    missing += missing.empty() ? "not installed: " : ", ";
    missing += name;
  }
  if (missing.empty()) return std::nullopt;
  return missing;
}

// The moved-from object holds -1, so its destructor's stop does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Any child this object already owns is ended before it takes the other's.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stopped process cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int status = 0;
  // This polls every 10 ms for up to 3 s, then sends SIGKILL and waits blocking. A waitpid error
  // also ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string private_bus_config(const std::string& listen) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" +
         listen +
         R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

DbusSession::DbusSession() : dir_(make_temp_dir("mk-dbus")) {
  const fs::path config = dir_ / "session.conf";
  // dir_ holds both the configuration and the sockets that the unix:dir address makes.
  std::ofstream(config) << private_bus_config("unix:dir=" + dir_.string());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The parent closes its copy of the write end right after the spawn. If the daemon exits without
  // printing, read_line then sees EOF and does not wait the full limit.
  daemon_.pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                        "--nopidfile", "--print-address"},
                       environment_with({}), -1, out[1]);
  ::close(out[1]);
  if (daemon_.pid_ <= 0) {
    ::close(out[0]);
    error_ = "dbus-daemon did not start";
    return;
  }
  auto line = read_line(out[0], std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  ::close(out[0]);
  if (!line || line->empty()) {
    error_ = "dbus-daemon printed no address";
    daemon_.stop();
    return;
  }
  // address_ is set only here, so ok() holds only after the daemon printed a non-empty address.
  address_ = *line;
}

DbusSession::~DbusSession() {
  daemon_.stop();
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder cannot be removed.
  fs::remove_all(dir_, ec);
}

void DbusSession::export_address() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

GnomeKeyring::GnomeKeyring(const DbusSession& bus, fs::path home) {
  if (!bus.ok()) {
    error_ = "no bus: " + bus.error();
    return;
  }
  // XDG_RUNTIME_DIR gets owner-only permissions, replacing what create_directories gave it.
  const fs::path runtime = home / "run";
  fs::create_directories(home / ".local" / "share");
  fs::create_directories(home / ".config");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The daemon inherits this process's environment with its home, XDG folders and bus address
  // replaced. The read end of the pipe becomes its stdin.
  daemon_.pid_ = spawn(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      environment_with(
          {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
           "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
           "DBUS_SESSION_BUS_ADDRESS=" + bus.address()}),
      in[0], -1);
  ::close(in[0]);
  // The password of the login keyring, which --unlock creates and unlocks; then end of input.
  (void)!::write(in[1], "test", 4);
  ::close(in[1]);
  if (daemon_.pid_ <= 0) {
    error_ = "gnome-keyring-daemon did not start";
    return;
  }

  GError* err = nullptr;
  // This is a separate connection to the private bus. MESSAGE_BUS_CONNECTION makes it register on
  // the bus, so it can call by well-known name.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (conn == nullptr) {
    error_ = std::string("cannot connect to the bus: ") + (err ? err->message : "?");
    g_clear_error(&err);
    return;
  }
  const auto deadline = Clock::now() + kStartLimit;
  // This probes every 20 ms for up to kStartLimit. On timeout the daemon is left running, and
  // daemon_ stops it when this object is destroyed.
  while (default_collection(conn).empty()) {
    if (Clock::now() > deadline) {
      error_ = "the Secret Service did not come up";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_object_unref(conn);
}

void GnomeKeyring::pause() { ::kill(daemon_.pid(), SIGSTOP); }
void GnomeKeyring::resume() { ::kill(daemon_.pid(), SIGCONT); }

}  // namespace mk::testing

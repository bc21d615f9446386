/*
 * Keeps one running instance per user and application id. The first start takes an exclusive flock
 * on a lock file in a private folder and listens on a Unix socket beside it. A later start sends
 * its arguments and working directory there as one JSON object and waits for the reply ok plus a
 * newline before acquire returns it as secondary. on_start puts the listening socket on the GLib
 * main loop, and accept_all and on_readable take each second start; each Connection owns its fd
 * plus a read source and a timeout source, which finish removes together. The destructor unlinks
 * the socket file and releases the lock by closing its descriptor.
 */
#include "shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::plugins {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";
// One message is at most 1 MiB; a peer that sends more is dropped without an answer.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Total time a second start spends retrying and waiting for the acknowledgement.
constexpr auto kSecondStartWait = std::chrono::seconds(5);
constexpr guint kConnectionTimeoutMs = 5000;
constexpr std::string_view kAck = "ok\n";
// Second starts hand over in one short message; more peers than this at once are not second
// starts, and each extra one is closed as soon as it is accepted.
constexpr std::size_t kMaxPendingConnections = 8;

// Reads errno, so it must run before anything else can change it.
AppError errno_error(std::string_view what) {
  return AppError::io(fmt::format("single instance: {}: {}", what, std::strerror(errno)));
}

// Falls back to $HOME/.cache, or to /tmp/.cache when HOME is unset or empty.
std::filesystem::path user_cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return cache;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".cache";
}

// $XDG_RUNTIME_DIR when it names a folder; else, as GLib does, the user's cache folder (made
// with mode 0700 when missing). `note` says why the fallback was taken.
Result<std::filesystem::path> default_runtime_dir(std::string& note) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (run && *run && std::filesystem::is_directory(run, ec)) return std::filesystem::path(run);
  std::filesystem::path cache = user_cache_dir();
  if (g_mkdir_with_parents(cache.c_str(), 0700) != 0) return errno_error("mkdir");
  // The note is set only on the fallback path and is logged later by on_run_event.
  note = run && *run ? fmt::format("XDG_RUNTIME_DIR {} is not a folder", run)
                     : std::string("XDG_RUNTIME_DIR is not set");
  note += fmt::format("; the instance lock and socket live under {} instead", cache.string());
  return cache;
}

// The folder must be ours and closed to everyone else; a folder of ours that is too open is
// closed, one of another user (or a link) is refused.
Status ensure_private_dir(const std::filesystem::path& dir) {
  // lstat, not stat, so a symbolic link fails the folder test instead of being followed.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("mkdir");
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errno_error("stat");
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return AppError::io(
        fmt::format("single instance: {} is not a folder of this user", dir.string()));
  }
  // Only group and other bits count: 0755 becomes 0700, while 0700 needs no chmod.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return errno_error("chmod");
  return ok_status();
}

// Kernel credentials of the connected process; a failed query counts as another user.
bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The path and its closing NUL must fit, hence >=: a path exactly sizeof(sun_path) long leaves
  // no room for the NUL.
  if (p.size() >= sizeof(addr.sun_path)) {
    return AppError::io(fmt::format("single instance: socket path too long: {}", p));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE; an error or a zero-byte send gives
// false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Second start: hands the message over and waits for the acknowledgement.
enum class Handover : std::uint8_t { Invalid = 0, Done, NoListener };

Result<Handover> hand_over(const sockaddr_un& addr, const std::string& message,
                           std::chrono::steady_clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("socket");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // No socket file or nobody listening: acquire retries, since the primary may still be starting
    // or may have died.
    if (errno == ENOENT || errno == ECONNREFUSED) return Handover::NoListener;
    return errno_error("connect");
  }
  if (!peer_is_us(fd)) {
    return AppError::io("single instance: the socket belongs to another user");
  }
  if (!write_all(fd, message)) return errno_error("send");
  // Closing the write side gives the primary end of file, which is how it knows the message is
  // complete.
  shutdown(fd, SHUT_WR);
  std::string answer;
  // Each poll waits only for the time left before the shared deadline, so acquire's retries never
  // run past it.
  while (answer.size() < kAck.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // A close or silence without the acknowledgement is an error rather than NoListener, which ends
  // acquire instead of retrying.
  if (answer.substr(0, kAck.size()) != kAck) {
    return AppError::io("single instance: the running instance did not answer");
  }
  return Handover::Done;
}

}  // namespace

// Source ids are zero once removed, so finish never removes a source twice.
struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  int fd = -1;
  std::string buffer;
  guint read_source = 0;
  guint timeout_source = 0;
};

Result<SingleInstance::Acquired> SingleInstance::acquire(std::string_view app_id,
                                                         std::vector<std::string> args,
                                                         std::string cwd,
                                                         std::filesystem::path runtime_dir) {
  // An id with a slash, or one equal to . or .., could leave the runtime folder.
  if (app_id.empty() || app_id.find('/') != std::string_view::npos || app_id == "." ||
      app_id == "..") {
    return AppError::internal("single instance: the application identifier is not valid");
  }
  std::string runtime_note;
  if (runtime_dir.empty()) {
    MK_TRY(runtime_dir, default_runtime_dir(runtime_note));
  }
  std::filesystem::path dir = runtime_dir / std::string(app_id);
  MK_TRY_STATUS(ensure_private_dir(dir));
  std::filesystem::path lock_path = dir / "instance.lock";
  std::filesystem::path socket_path = dir / "instance.sock";
  MK_TRY(sockaddr_un addr, socket_address(socket_path));

  nlohmann::json message_json = {{"args", std::move(args)}, {"cwd", std::move(cwd)}};
  // error_handler_t::replace sends arguments that are not valid UTF-8 with the bad bytes replaced,
  // instead of making dump throw.
  std::string message = message_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto deadline = std::chrono::steady_clock::now() + kSecondStartWait;
  // Take the lock and serve, or hand over to its holder; a holder that is not listening yet is
  // retried every 50 ms until the deadline.
  while (true) {
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return errno_error("open lock");
    // LOCK_NB turns a held lock into EWOULDBLOCK instead of a wait; the kernel drops the lock when
    // the holder's descriptor closes, even after a crash.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Primary: the socket left by an earlier primary that died is ours to replace.
      unlink(socket_path.c_str());
      int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd < 0) {
        close(lock_fd);
        return errno_error("socket");
      }
      // umask 0177 gives the socket file mode 0600 from the moment bind creates it.
      mode_t old_mask = umask(0177);
      int bound = bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      umask(old_mask);
      if (bound != 0 || listen(listen_fd, 16) != 0) {
        auto error = errno_error("listen");
        close(listen_fd);
        close(lock_fd);
        return error;
      }
      Acquired out;
      out.role = Role::Primary;
      out.instance.reset(new SingleInstance(lock_fd, listen_fd, socket_path));
      out.instance->runtime_note_ = std::move(runtime_note);
      return out;
    }
    // Saved before close can overwrite errno.
    int lock_errno = errno;
    close(lock_fd);
    if (lock_errno != EWOULDBLOCK) {
      errno = lock_errno;
      return errno_error("lock");
    }
    MK_TRY(Handover done, hand_over(addr, message, deadline));
    if (done == Handover::Done) return Acquired{.role = Role::Secondary};
    // The primary holds the lock but does not listen yet (or has just died): try again.
    if (std::chrono::steady_clock::now() >= deadline) {
      return AppError::io("single instance: the running instance did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// finish erases the connection it is given, so the loop always takes the new last one.
SingleInstance::~SingleInstance() {
  while (!connections_.empty()) finish(connections_.back().get());
  if (listen_source_) g_source_remove(listen_source_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

void SingleInstance::on_start(Application& app) {
  MK_ASSERT_MAIN_THREAD();
  app_ = &app;
  // Registered once, so a repeated on_start adds no second watch on the same socket.
  if (!listen_source_) {
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::on_listen_ready, this);
  }
}

void SingleInstance::on_run_event(Application&, const RunEvent& event) {
  // Logged once logging runs: the folder was chosen before anything else started.
  if (event.kind == RunEventKind::Ready && !runtime_note_.empty()) {
    MK_LOG_WARN(kLog, "single instance: {}", runtime_note_);
  }
}

gboolean SingleInstance::on_listen_ready(gint, GIOCondition, gpointer self) {
  static_cast<SingleInstance*>(self)->accept_all();
  return G_SOURCE_CONTINUE;
}

// Accepts until the nonblocking socket has nothing left, so one wakeup takes every waiting peer;
// the limit warning is logged once, until finish brings the count below the limit again.
void SingleInstance::accept_all() {
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: all taken
    }
    if (!peer_is_us(fd)) {
      MK_LOG_WARN(kLog, "single instance: refused a peer of another user");
      close(fd);
      continue;
    }
    if (connections_.size() >= kMaxPendingConnections) {
      if (!saturated_) {
        MK_LOG_WARN(kLog, "single instance: {} connections pending, closing further ones",
                    connections_.size());
        saturated_ = true;
      }
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = fd;
    Connection* c = connection.get();
    // The read watch and the timeout both carry the Connection; whichever fires first finishes it,
    // which removes the other.
    c->read_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &SingleInstance::on_readable, c);
    c->timeout_source = g_timeout_add(kConnectionTimeoutMs, &SingleInstance::on_timeout, c);
    connections_.push_back(std::move(connection));
  }
}

gboolean SingleInstance::on_timeout(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  // Cleared first so finish does not remove the source that is already returning G_SOURCE_REMOVE.
  c->timeout_source = 0;
  MK_LOG_WARN(kLog, "single instance: a second start sent nothing in time");
  c->owner->finish(c);
  return G_SOURCE_REMOVE;
}

gboolean SingleInstance::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  SingleInstance* self = c->owner;
  char chunk[4096];
  while (true) {
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more yet: the watch stays in place to wait for the rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // A read error, or a total past 1 MiB, drops the connection with no answer, so the second
    // start reports that the instance did not answer.
    if (n < 0 || c->buffer.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) {
      c->read_source = 0;
      self->finish(c);
      return G_SOURCE_REMOVE;
    }
    if (n == 0) break;  // the second start has sent everything
    c->buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Unparsable input becomes null and fails the shape check; non-string entries of args are
  // skipped.
  auto parsed = detail::parse_untrusted_json(c->buffer).value_or(nlohmann::json());
  SecondStart second;
  bool valid = parsed.is_object() && parsed.contains("args") && parsed["args"].is_array() &&
               parsed.contains("cwd") && parsed["cwd"].is_string();
  if (valid) {
    for (const auto& a : parsed["args"]) {
      if (a.is_string()) second.args.push_back(a.get<std::string>());
    }
    second.cwd = parsed["cwd"].get<std::string>();
    // Only a well-formed message is acknowledged.
    write_all(fd, kAck);
  } else {
    MK_LOG_WARN(kLog, "single instance: a second start sent a message that does not parse");
  }
  c->read_source = 0;
  // finish frees c, so self was read out of it first, and the handler runs after the connection is
  // gone.
  self->finish(c);
  if (valid) {
    MK_LOG_INFO(kLog, "single instance: second start handed over");
    if (self->handler_ && self->app_) self->handler_(*self->app_, second);
  }
  return G_SOURCE_REMOVE;
}

// c is freed by the erase and must not be used afterwards; dropping below the limit re-arms the
// saturation warning.
void SingleInstance::finish(Connection* c) {
  if (c->read_source) g_source_remove(c->read_source);
  if (c->timeout_source) g_source_remove(c->timeout_source);
  close(c->fd);
  std::erase_if(connections_, [c](const auto& p) { return p.get() == c; });
  if (connections_.size() < kMaxPendingConnections) saturated_ = false;
}

}  // namespace mk::shell::plugins

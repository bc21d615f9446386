// A TCP connection on loopback made by another local user: a child process that drops to the user
// `nobody`, connects, sends a request and reads the answer until the other end closes. Needs root
// (callers skip otherwise).
//
//   OtherUserConnection peer(address, "GET / HTTP/1.1\r\n\r\n");
//   ASSERT_TRUE(peer.connected());
//   ... the listener accepts and judges the connection ...
//   OtherUserConnection::Answer got = peer.answer();   // waits for the child
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace mk::testing {

inline constexpr uid_t kNobody = 65534;

class OtherUserConnection {
 public:
  struct Answer {
    bool closed_by_peer = false;  // false: the child's own 30 s read limit ended it
    std::string bytes;
  };

  // Starts the child; `address` is where it connects (127.0.0.1 or ::1 and a port).
  OtherUserConnection(const sockaddr_storage& address, socklen_t length, std::string request)
      : request_(std::move(request)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      child(fds[1], address, length);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    from_child_ = fds[0];
  }
  ~OtherUserConnection() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)answer();
    }
    if (from_child_ >= 0) ::close(from_child_);
  }
  OtherUserConnection(const OtherUserConnection&) = delete;
  OtherUserConnection& operator=(const OtherUserConnection&) = delete;

  // Waits until the child is connected as `nobody` and has sent its request; false when it failed.
  bool connected() {
    char c = 0;
    return read_some(&c, 1) == 1 && c == 'C';
  }

  // Waits for the child's end: whether the other end closed the connection, and what it sent.
  Answer answer() {
    Answer got;
    char status = 0;
    if (read_some(&status, 1) == 1) got.closed_by_peer = status == 'E';
    char buffer[4096];
    for (ssize_t n; (n = read_some(buffer, sizeof buffer)) > 0;) {
      got.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (pid_ > 0) {
      int ignored = 0;
      while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return got;
  }

 private:
  ssize_t read_some(char* out, std::size_t size) {
    if (from_child_ < 0) return -1;
    for (;;) {
      const ssize_t n = ::read(from_child_, out, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // Runs in the child: only calls that are safe after fork in a threaded process.
  [[noreturn]] void child(int to_parent, const sockaddr_storage& address, socklen_t length) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Copies of the parent's sockets (a listener among them) must not outlive the parent's close.
    if (to_parent > 3) ::close_range(3, to_parent - 1, 0);
    ::close_range(to_parent + 1, ~0U, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      (void)::write(to_parent, "F", 1);
      _exit(1);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request_.size())) {
      (void)::write(to_parent, "F", 1);
      _exit(1);
    }
    (void)::write(to_parent, "C", 1);
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    ssize_t n;
    // Bytes go to the parent only after the status, so they are collected first and sent after.
    static char received[1 << 16];
    std::size_t total = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      const std::size_t take = std::min(static_cast<std::size_t>(n), sizeof received - total);
      std::memcpy(received + total, buffer, take);
      total += take;
    }
    const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    (void)::write(to_parent, timed_out ? "T" : "E", 1);
    for (std::size_t sent = 0; sent < total;) {
      const ssize_t w = ::write(to_parent, received + sent, total - sent);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    _exit(0);
  }

  std::string request_;
  pid_t pid_ = -1;
  int from_child_ = -1;
};

}  // namespace mk::testing

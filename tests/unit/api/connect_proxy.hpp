// A tiny HTTP CONNECT proxy on loopback: tunnels each CONNECT to its target and counts them.
// Stopping it closes the listener and every tunnel, so the port then refuses connections; it can
// be started again on the same port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mk::testing {

// One accept thread hands each connection to its own tunnel thread. The fd list and the thread
// list are shared under mu_. start() must come before stop(); the destructor calls stop().
class ConnectProxy {
 public:
  ConnectProxy() = default;
  ~ConnectProxy() { stop(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free one). False when it cannot bind.
  bool start(int port = 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose one, and it is read back below.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // stop() writes a byte to this pipe so that the blocking poll in accept_loop returns even when
    // no client connects.
    if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
    // Reset so that a restarted proxy runs again and counts connections from zero.
    stopping_ = false;
    connects_ = 0;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    // Does nothing if the proxy was never started or is already stopped, so the destructor after
    // an explicit stop() is harmless.
    if (listen_fd_ < 0) return;
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    accept_thread_.join();
    std::vector<std::thread> tunnels;
    {
      std::lock_guard lock(mu_);
      // Shutting down every fd wakes tunnel threads blocked in poll or recv. The threads are
      // swapped out and joined outside the lock, because tunnel() takes mu_ itself.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
    {
      std::lock_guard lock(mu_);
      // Closed only after every tunnel has been joined, so no thread can use an fd number that is
      // already closed.
      for (int fd : open_fds_) ::close(fd);
      open_fds_.clear();
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_fd_ = -1;
  }

  int port() const { return port_; }
  int connects() const { return connects_; }
  std::string last_authorization() {
    std::lock_guard lock(mu_);
    return last_authorization_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A wake byte or a poll failure loops back to recheck stopping_, which stop() sets before
      // writing.
      if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      open_fds_.push_back(client);
      tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers. If the client closes first, the tunnel is
    // abandoned.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // Anything other than a CONNECT request line is dropped without a reply.
    if (head.compare(0, sp1, "CONNECT") != 0 || sp2 == std::string::npos) return;
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto colon = target.rfind(':');
    {
      std::lock_guard lock(mu_);
      // The header value starts after the 21 characters of "Proxy-Authorization: " and ends at
      // CRLF. It is empty when the header is absent.
      const auto auth = head.find("Proxy-Authorization: ");
      last_authorization_ = auth == std::string::npos
                                ? ""
                                : head.substr(auth + 21, head.find("\r\n", auth) - auth - 21);
    }
    // Counted before the upstream connect, so a CONNECT answered with 502 still counts.
    ++connects_;

    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
    ::inet_pton(
        AF_INET,
        target.substr(0, colon) == "localhost" ? "127.0.0.1" : target.substr(0, colon).c_str(),
        &addr.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(client, kBad, sizeof kBad - 1, MSG_NOSIGNAL);
      ::close(upstream);
      return;
    }
    {
      std::lock_guard lock(mu_);
      open_fds_.push_back(upstream);
    }
    const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::send(client, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    // Relays both directions. The 200 ms poll timeout lets the loop notice stopping_.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          // A closed peer, a read error or a short send ends the tunnel.
          if (n <= 0 ||
              ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
            closed = true;
          }
        }
      }
      if (closed) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Atomic because tunnel threads increment it while the test thread reads it.
  std::atomic<int> connects_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> open_fds_;         // guarded by mu_; closed when the proxy is destroyed
  std::vector<std::thread> tunnels_;  // guarded by mu_
  std::string last_authorization_;    // guarded by mu_
};

}  // namespace mk::testing

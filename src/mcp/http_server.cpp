#include "mcp/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/peer_owner.hpp"
#include "rt/thread.hpp"

namespace mk::mcp::http {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::http";
constexpr int kListenBacklog = 128;
constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
constexpr std::uint64_t kFirstConnectionId = 2;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Room kept in a connection's reply buffer between replies; a big reply's is given back.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// What a closing connection may still send before it is cut off.
constexpr std::size_t kMaxLingerBytes = std::size_t{1} << 20;

using SteadyTime = std::chrono::steady_clock::time_point;

std::string errno_text(int err) {
  return os_error_text(std::error_code(err, std::system_category()));
}

// What a connection waits for, which decides its deadline and whether a newcomer may take its
// place. A connection that a thread is serving has none of these.
enum class Wait : std::uint8_t {
  Invalid = 0,
  FirstByte,  // accepted, nothing received yet
  Head,       // part of a head received
  Body,       // a head let through, its body coming
  Idle,       // kept alive between requests
  Write,      // a reply the client has not taken yet
  Linger,     // the last reply sent, the write side shut
};

// Lower goes first when a newcomer needs a place; -1: never. A connection that never had a
// request let through (no valid token so far) goes before any that had: whoever can open
// connections without a token then only ever pushes out its own kind. Among those, one whose last
// reply is going out before the close is done with. A trusted connection in the middle of a
// request or of its reply keeps its place.
int eviction_rank(Wait wait, bool trusted) {
  if (wait == Wait::Linger) return 0;
  if (!trusted) {
    switch (wait) {
      case Wait::Write:  // only a refusal or a failure, which ends the connection
        return 0;
      case Wait::FirstByte:
      case Wait::Head:
      case Wait::Idle:
        return 1;
      default:
        return -1;
    }
  }
  return wait == Wait::Idle ? 2 : -1;
}

// Who has a connection. A thread takes a waiting one (Waiting to Served) when its event comes and
// lets it wait again; the sweeper and a newcomer looking for room take only a waiting one
// (Waiting to Removed). An event that comes while a thread still serves the connection is left
// to that thread (ServedWithEvent), which serves it again before it lets it wait.
enum class Hold : std::uint8_t { Invalid = 0, Waiting, Served, ServedWithEvent, Removed };

std::int64_t ticks(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Connection {
  Connection(std::uint64_t id_, fs::UniqueFd fd_, std::string peer_, const Limits& limits)
      : id(id_), fd(std::move(fd_)), peer(std::move(peer_)), reader(limits) {}

  const std::uint64_t id;
  fs::UniqueFd fd;
  const std::string peer;  // the address bytes

  std::atomic<Hold> hold{Hold::Waiting};
  // Written by the thread that serves it; read by the sweeper and by newcomers.
  std::atomic<Wait> wait{Wait::FirstByte};
  std::atomic<std::int64_t> deadline{0};  // steady clock ticks
  std::atomic<std::int64_t> since{0};     // when `wait` began
  std::atomic<bool> trusted{false};       // a request of it was let through by `check`

  // Touched only by the thread that serves the connection.
  RequestReader reader;
  std::string out;
  std::size_t out_sent = 0;
  bool close_after_write = false;
  bool served_any = false;
  std::size_t lingered_bytes = 0;
};

// What the thread that served a connection leaves it waiting for.
struct Left {
  Wait wait = Wait::Invalid;  // Invalid: close it
  bool restart_clock = true;  // false: the wait goes on under its old deadline
};

// Who counts against the per-peer cap: the address bytes, except that every loopback address is
// one peer. Any local process may use all of 127.0.0.0/8, so a cap per address would be none.
std::string peer_key(const sockaddr_storage& address) {
  static const std::string kLoopback = "loopback";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) return kLoopback;
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = in6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) ||
        (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && bytes[12] == 127)) {
      return kLoopback;
    }
    return std::string(reinterpret_cast<const char*>(bytes), sizeof in6.sin6_addr);
  }
  return {};
}

}  // namespace

struct Server::Core {
  Core(std::shared_ptr<Service> service_, ServerOptions options_)
      : service(std::move(service_)), options(std::move(options_)) {}

  // --- Threads ---------------------------------------------------------------------------------

  void serve_loop() {
    epoll_event event{};
    while (!stopping.load()) {
      const int n = ::epoll_wait(epoll.get(), &event, 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        MK_LOG_ERROR(kLog, "MCP server stopped with error: {}", errno_text(errno));
        break;
      }
      if (n == 0 || stopping.load()) continue;
      if (event.data.u64 == kWakeId) continue;
      if (event.data.u64 == kListenId) {
        accept_all();
        continue;
      }
      serve(event.data.u64);
    }
  }

  void sweep_loop() {
    std::unique_lock lock(sweep_mu);
    while (!stopping.load()) {
      if (open.load() == 0) {
        sweep_cv.wait(lock, [this] { return stopping.load() || open.load() > 0; });
      } else {
        sweep_cv.wait_for(lock, options.sweep_every);
      }
      if (stopping.load()) break;
      lock.unlock();
      sweep();
      lock.lock();
    }
  }

  // --- Connections -----------------------------------------------------------------------------

  void accept_all() {
    while (!stopping.load()) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && shed_one()) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          MK_LOG_WARN(kLog, "MCP server: accept failed: {}", errno_text(errno));
        }
        break;
      }
      // Only the user's own programs: another local user's connection is closed unread.
      if (!peer_owner::is_own_user(fd)) {
        fs::UniqueFd refused(fd);
        MK_LOG_DEBUG(kLog, "MCP server: connection of another user refused");
        continue;
      }
      admit(fs::UniqueFd(fd), peer_key(address));
    }
    if (!stopping.load()) arm(listener.get(), kListenId, EPOLLIN);
  }

  // Out of descriptors: the spare one makes room to take the newcomer off the queue and close it.
  bool shed_one() {
    if (spare.get() < 0) return false;
    spare = fs::UniqueFd();
    fs::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    spare = fs::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return spare.get() >= 0;
  }

  void admit(fs::UniqueFd fd, std::string peer) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const SteadyTime now = options.clock->steady_now();
    std::vector<fs::UniqueFd> to_close;
    {
      std::lock_guard lock(mu);
      if (stopping.load()) return;
      std::size_t& of_peer = per_peer[peer];
      Connection* victim = nullptr;
      bool full = false;
      if (of_peer >= options.max_connections_per_peer) {
        full = true;
        victim = pick_victim(&peer);
      } else if (connections.size() >= options.max_connections) {
        full = true;
        victim = pick_victim(nullptr);
      }
      if (full && victim == nullptr) {
        if (of_peer == 0) per_peer.erase(peer);
        to_close.push_back(std::move(fd));
      } else {
        if (victim != nullptr) to_close.push_back(remove_locked(victim->id));
        auto c = std::make_shared<Connection>(next_id++, std::move(fd), peer, options.limits);
        c->since = ticks(now);
        c->deadline = ticks(now + options.first_byte_timeout);
        ++per_peer[peer];
        const int conn_fd = c->fd.get();
        const std::uint64_t id = c->id;
        connections.emplace(id, std::move(c));
        arm(conn_fd, id, events_of(Wait::FirstByte), EPOLL_CTL_ADD);
        if (open.fetch_add(1) == 0) wake_sweeper();
      }
    }
  }

  // Takes the connection waiting longest among those a newcomer may replace (of `peer` only,
  // when given) from the epoll set; null when there is none. mu held.
  Connection* pick_victim(const std::string* peer) {
    while (true) {
      Connection* best = nullptr;
      int best_rank = 0;
      std::int64_t best_since = 0;
      for (auto& [id, c] : connections) {
        if (c->hold.load() != Hold::Waiting || (peer != nullptr && c->peer != *peer)) continue;
        const int rank = eviction_rank(c->wait.load(), c->trusted.load());
        if (rank < 0) continue;
        const std::int64_t since = c->since.load();
        if (best == nullptr || rank < best_rank || (rank == best_rank && since < best_since)) {
          best = c.get();
          best_rank = rank;
          best_since = since;
        }
      }
      if (best == nullptr || take_waiting(*best)) return best;
      // A thread took it in between: look again.
    }
  }

  // Takes a waiting connection for closing; false when a thread has it.
  static bool take_waiting(Connection& c) {
    Hold waiting = Hold::Waiting;
    return c.hold.compare_exchange_strong(waiting, Hold::Removed);
  }

  // Takes a connection out; its socket is closed when the returned owner goes. mu held.
  fs::UniqueFd remove_locked(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return fs::UniqueFd();
    std::shared_ptr<Connection> c = std::move(it->second);
    connections.erase(it);
    if (auto peer = per_peer.find(c->peer); peer != per_peer.end() && --peer->second == 0) {
      per_peer.erase(peer);
    }
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    open.fetch_sub(1);
    return std::move(c->fd);
  }

  // One event wakes one thread, and nothing more comes until the thread arms it again: the
  // listener when it has accepted what waits, a connection when its thread lets it wait.
  void arm(int fd, std::uint64_t id, std::uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll.get(), op, fd, &event) != 0) {
      MK_LOG_WARN(kLog, "MCP server: epoll_ctl failed: {}", errno_text(errno));
    }
  }

  static std::uint32_t events_of(Wait wait) {
    return wait == Wait::Write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  }

  void wake_sweeper() {
    std::lock_guard lock(sweep_mu);
    sweep_cv.notify_all();
  }

  void sweep() {
    const SteadyTime now = options.clock->steady_now();
    std::vector<fs::UniqueFd> to_close;
    std::lock_guard lock(mu);
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : connections) {
      if (c->hold.load() == Hold::Waiting && ticks(now) >= c->deadline.load() && take_waiting(*c)) {
        expired.push_back(id);
      }
    }
    for (const auto id : expired) to_close.push_back(remove_locked(id));
  }

  // Serves the connection whose event `id` names, unless another thread has it or it is gone.
  void serve(std::uint64_t id) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      const auto it = connections.find(id);
      if (it == connections.end()) return;
      c = it->second;
    }
    Hold hold = c->hold.load();
    while (true) {
      if (hold == Hold::Waiting) {
        if (c->hold.compare_exchange_weak(hold, Hold::Served)) break;
      } else if (hold == Hold::Served) {
        if (c->hold.compare_exchange_weak(hold, Hold::ServedWithEvent)) return;
      } else {
        return;
      }
    }
    bool again = true;
    while (again) {
      const Wait was = c->wait.load();
      Left left;
      try {
        left = was == Wait::Write ? finish_write(*c) : was == Wait::Linger ? linger(*c) : read(*c);
      } catch (const std::exception& e) {
        MK_LOG_ERROR(kLog, "MCP server: a connection failed: {}", e.what());
        left = {};
      }
      again = release(*c, left, was);
    }
  }

  // Lets the connection wait for its next event, or closes it. True when an event came while it
  // was served: the caller serves it again.
  bool release(Connection& c, Left left, Wait was) {
    if (left.wait == Wait::Invalid || stopping.load()) {
      c.hold = Hold::Removed;
      fs::UniqueFd to_close;
      std::lock_guard lock(mu);
      to_close = remove_locked(c.id);
      return false;
    }
    if (left.restart_clock || left.wait != was) {
      const SteadyTime now = options.clock->steady_now();
      c.since = ticks(now);
      c.deadline = ticks(now + timeout_of(left.wait));
    }
    c.wait = left.wait;
    // Armed while still served, so that nobody closes it (and frees its number) first; an event
    // that comes before it is let go finds it served and is left to this thread.
    arm(c.fd.get(), c.id, events_of(left.wait));
    Hold served = Hold::Served;
    if (c.hold.compare_exchange_strong(served, Hold::Waiting)) return false;
    c.hold = Hold::Served;
    return true;
  }

  std::chrono::milliseconds timeout_of(Wait wait) const {
    switch (wait) {
      case Wait::FirstByte:
        return options.first_byte_timeout;
      case Wait::Head:
        return options.head_timeout;
      case Wait::Body:
        return options.body_timeout;
      case Wait::Idle:
        return options.idle_timeout;
      case Wait::Write:
        return options.write_timeout;
      case Wait::Linger:
        return options.linger_timeout;
      default:
        return {};
    }
  }

  // --- One connection's exchanges (the owning thread) ------------------------------------------

  // What the connection waits for when its socket has no more bytes for now.
  static Wait waiting_for_bytes(const Connection& c) {
    if (c.reader.reading_body()) return Wait::Body;
    if (c.reader.idle()) return c.served_any ? Wait::Idle : Wait::FirstByte;
    return Wait::Head;
  }

  // Reads and answers requests until the socket has no more bytes or cannot take the reply.
  Left read(Connection& c) {
    // A head let through or a reply sent starts a new wait with a clock of its own; without
    // either, a wait that goes on keeps its deadline (a head's clock runs from its first byte).
    bool new_wait = false;
    while (true) {
      switch (c.reader.advance()) {
        case RequestReader::Step::NeedMore: {
          char buffer[kReadChunkBytes];
          const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
          if (n > 0) {
            c.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return {waiting_for_bytes(c), new_wait};
          }
          return {};  // the peer's end, or a failed socket
        }
        case RequestReader::Step::HeadReady: {
          new_wait = true;
          std::optional<Response> refusal = check(c.reader.head());
          if (refusal) {
            // A refusal ends the connection: a body left unread cannot be told from the next
            // request, and a peer without a token gets one answer per connection, not a stream
            // of them pipelined on one.
            refusal->close = true;
            const bool head_only = is_head(c.reader.head());
            c.reader.next();
            if (!respond(c, std::move(*refusal), head_only)) return {};
            return c.out.empty() ? start_linger(c) : Left{Wait::Write};
          }
          c.trusted = true;
          if (c.reader.head().expects_continue && c.reader.head().has_body() &&
              c.reader.buffered() == 0) {
            c.close_after_write = false;
            c.out.append(kContinue);
            if (!flush(c)) return {};
            if (!c.out.empty()) return {Wait::Write};
          }
          continue;
        }
        case RequestReader::Step::BodyReady: {
          Response response = answer(c.reader.head(), c.reader.take_body());
          response.close = response.close || !c.reader.head().keep_alive;
          const bool head_only = is_head(c.reader.head());
          c.reader.next();
          new_wait = true;
          if (!respond(c, std::move(response), head_only)) return {};
          if (c.close_after_write) return c.out.empty() ? start_linger(c) : Left{Wait::Write};
          if (!c.out.empty()) return {Wait::Write};
          if (c.reader.buffered() == 0 && !next_comes_soon(c)) return {Wait::Idle};
          continue;
        }
        case RequestReader::Step::Failed:
        case RequestReader::Step::Invalid: {
          Response response = text_response(c.reader.failure_status());
          response.close = true;
          if (!respond(c, std::move(response))) return {};
          return c.out.empty() ? start_linger(c) : Left{Wait::Write};
        }
      }
    }
  }

  // A client that has just been answered often sends its next request at once: the thread waits
  // for it a moment on this connection alone, as a thread of its own would, which keeps client
  // and server on the same processors; then the connection goes back to the epoll set. At most
  // three threads in four wait like this, so that the others are free for other connections.
  bool next_comes_soon(Connection& c) {
    if (stopping.load() || waiting_threads.fetch_add(1) >= options.threads - options.threads / 4) {
      waiting_threads.fetch_sub(1);
      return false;
    }
    pollfd ready{c.fd.get(), POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&ready, 1, static_cast<int>(options.next_request_wait.count()));
    } while (n < 0 && errno == EINTR);
    waiting_threads.fetch_sub(1);
    return n > 0;
  }

  std::optional<Response> check(const Head& head) {
    try {
      std::optional<Response> refusal = service->check(head);
      if (!refusal && head.framing == Framing::Length &&
          head.content_length > options.limits.max_body_bytes) {
        refusal = text_response(413, "Payload Too Large");
      }
      return refusal;
    } catch (const std::exception& e) {
      MK_LOG_ERROR(kLog, "MCP server: checking a request failed: {}", e.what());
      return Response{.status = 500, .close = true};
    }
  }

  Response answer(const Head& head, std::string body) {
    try {
      return service->answer(head, std::move(body));
    } catch (const std::exception& e) {
      MK_LOG_ERROR(kLog, "MCP server: answering a request failed: {}", e.what());
      return Response{.status = 500};
    }
  }

  static bool is_head(const Head& head) { return head.request.method == "HEAD"; }

  // Queues the reply (its head alone for HEAD: the length stays the one GET would have) and sends
  // what the socket takes now; false when the socket failed.
  bool respond(Connection& c, Response response, bool head_only = false) {
    const bool keep_alive = !response.close && !stopping.load();
    c.close_after_write = !keep_alive;
    c.out += write_response(response, keep_alive, static_cast<int>(idle_secs()));
    if (head_only) c.out.resize(c.out.size() - response.body.size());
    c.served_any = true;
    return flush(c);
  }

  long idle_secs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count();
  }

  // Sends queued bytes until the socket is full; false when it failed.
  static bool flush(Connection& c) {
    while (c.out_sent < c.out.size()) {
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    if (c.out.capacity() > kKeptBufferBytes) {
      std::string().swap(c.out);
    } else {
      c.out.clear();
    }
    c.out_sent = 0;
    return true;
  }

  Left finish_write(Connection& c) {
    if (!flush(c)) return {};
    if (!c.out.empty()) return {Wait::Write, false};
    if (c.close_after_write) return start_linger(c);
    return read(c);
  }

  // The reply has gone: shut the write side so the client sees the end, and read what it still
  // sends for a moment, so that closing with unread bytes does not reset the reply away.
  Left start_linger(Connection& c) {
    ::shutdown(c.fd.get(), SHUT_WR);
    return linger(c);
  }

  Left linger(Connection& c) {
    char buffer[kReadChunkBytes];
    while (true) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        c.lingered_bytes += static_cast<std::size_t>(n);
        if (c.lingered_bytes > kMaxLingerBytes) return {};
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Wait::Linger, false};
      return {};
    }
  }

  // --- State -----------------------------------------------------------------------------------

  const std::shared_ptr<Service> service;
  const ServerOptions options;
  fs::UniqueFd listener;
  std::uint16_t port = 0;
  fs::UniqueFd epoll;
  fs::UniqueFd wake;
  fs::UniqueFd spare;  // touched only by the thread that accepts
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> live_threads{0};
  std::atomic<std::size_t> waiting_threads{0};

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;  // guarded by mu
  std::map<std::string, std::size_t> per_peer;                                 // guarded by mu
  std::uint64_t next_id = kFirstConnectionId;                                  // guarded by mu

  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
};

Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, std::shared_ptr<Service> service,
                                               ServerOptions options) {
  auto core = std::make_shared<Core>(std::move(service), std::move(options));
  const auto failed = [](int err) -> Result<std::unique_ptr<Server>> {
    return AppError::internal(errno_text(err));
  };

  core->listener = fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (core->listener.get() < 0) return failed(errno);
  // SO_REUSEADDR alone: a port left in TIME_WAIT can be bound again, one that another socket
  // listens on cannot (SO_REUSEPORT would let a second server share it).
  int one = 1;
  ::setsockopt(core->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(core->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(core->listener.get(), kListenBacklog) != 0) {
    return failed(errno);
  }
  socklen_t length = sizeof address;
  ::getsockname(core->listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  core->port = ntohs(address.sin_port);

  core->epoll = fs::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  core->wake = fs::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (core->epoll.get() < 0 || core->wake.get() < 0) return failed(errno);
  core->spare = fs::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;  // level-triggered and never read: once set, it wakes every thread
  wake_event.data.u64 = kWakeId;
  if (::epoll_ctl(core->epoll.get(), EPOLL_CTL_ADD, core->wake.get(), &wake_event) != 0) {
    return failed(errno);
  }
  core->arm(core->listener.get(), kListenId, EPOLLIN, EPOLL_CTL_ADD);

  const std::size_t threads = std::max<std::size_t>(core->options.threads, 1);
  core->live_threads = threads + 1;
  for (std::size_t i = 0; i < threads; ++i) {
    rt::spawn_named("mk-mcp-serve", [core] {
      core->serve_loop();
      core->live_threads.fetch_sub(1);
    }).detach();
  }
  rt::spawn_named("mk-mcp-sweep", [core] {
    core->sweep_loop();
    core->live_threads.fetch_sub(1);
  }).detach();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { stop(); }

void Server::stop() {
  if (core_->stopping.exchange(true)) return;
  // The port is released now: the socket stays open (a thread may be about to accept on it) but
  // no longer listens, and a new server can bind the port at once.
  ::shutdown(core_->listener.get(), SHUT_RDWR);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(core_->wake.get(), &one, sizeof one);
  core_->wake_sweeper();
  std::vector<fs::UniqueFd> to_close;
  std::lock_guard lock(core_->mu);
  std::vector<std::uint64_t> waiting;
  for (const auto& [id, c] : core_->connections) {
    if (Core::take_waiting(*c)) waiting.push_back(id);
  }
  for (const auto id : waiting) to_close.push_back(core_->remove_locked(id));
}

bool Server::ended() const { return core_->live_threads.load() == 0; }

std::uint16_t Server::port() const { return core_->port; }

Server::Census Server::census() const {
  Census census;
  std::lock_guard lock(core_->mu);
  for (const auto& [id, c] : core_->connections) {
    if (c->hold.load() != Hold::Waiting) {
      ++census.served;
      continue;
    }
    switch (c->wait.load()) {
      case Wait::FirstByte:
        ++census.first_byte;
        break;
      case Wait::Head:
        ++census.head;
        break;
      case Wait::Body:
        ++census.body;
        break;
      case Wait::Idle:
        ++census.idle;
        break;
      case Wait::Write:
        ++census.write;
        break;
      case Wait::Linger:
        ++census.linger;
        break;
      case Wait::Invalid:
        break;
    }
  }
  return census;
}

void Server::sweep() { core_->sweep(); }

}  // namespace mk::mcp::http

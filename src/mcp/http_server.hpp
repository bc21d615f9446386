// mcp/http_server.hpp: a small HTTP/1.1 server on a loopback port, for the local MCP endpoint.
//
// Connections are not tied to threads. A pool of threads waits on one epoll set, and a
// connection is served by whichever thread its bytes wake, only while it has something to do: a
// silent connection costs a socket and its buffers, never a thread, and a thread that has
// answered a request waits on that connection for the next one only `next_request_wait` (and
// only while a quarter of the threads stay free). What a peer can hold is bounded: a connection
// that sends nothing is closed after `first_byte_timeout`, one whose head is not complete after
// `head_timeout`, one whose body stops coming after `body_timeout`, an idle kept-alive one after
// `idle_timeout`, one that does not take its reply after `write_timeout` (counted per reply, not
// restarted by what it does take). The next request of a connection is read only once the reply
// before it has gone. At most `max_connections` are open, at most `max_connections_per_peer` of
// one peer (every loopback address is one peer); a connection beyond either cap takes the place
// of another: first one that is closing or never had a request let through (the oldest first),
// then a trusted one idle between requests. It is closed at once only when every other is a
// trusted one in the middle of a request or of its reply.
//
// The `Service` sees each request twice: its head, before the body is read (a refusal then
// ends the connection), and the whole request. A reply to HEAD is sent without its body. A reply
// that ends the connection is followed by a close that lets the reply arrive: the write side is
// shut at once, what the client still sends is read and dropped for a moment, then the socket is
// closed.
//
//   auto server = http::Server::listen(port, service, {});
//   if (!server.ok()) log(server.error().text());   // "Address already in use (os error 98)"
//   ...
//   (*server)->stop();                               // the port is free when this returns
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "mcp/http.hpp"
#include "rt/clock.hpp"

namespace mk::mcp::http {

// What answers the requests of a server. Called on the server's threads, several at once.
class Service {
 public:
  virtual ~Service() = default;
  // A refusal from the head alone, or none to read the body and `answer`.
  virtual std::optional<Response> check(const Head& head) = 0;
  // The reply to a whole request whose head `check` let through.
  virtual Response answer(const Head& head, std::string body) = 0;
};

struct ServerOptions {
  std::size_t threads = 32;  // requests answered at once; a tool call may wait on the backend
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 128;  // all of loopback is one peer
  std::chrono::milliseconds first_byte_timeout{2000};
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{15000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds linger_timeout{2000};  // reading what follows a closing reply
  // How long a thread that has answered a request waits on that connection for the next one
  // before it lets the connection wait in the epoll set.
  std::chrono::milliseconds next_request_wait{20};
  Limits limits;
  // Deadlines are read on this clock, every `sweep_every` of real time.
  rt::Clock* clock = &rt::system_clock();
  std::chrono::milliseconds sweep_every{250};
};

class Server {
 public:
  // Binds 127.0.0.1:`port` (SO_REUSEADDR only: a port that another socket listens on is refused;
  // 0 takes a free one) and starts the threads. The error's text is the system's reason.
  static Result<std::unique_ptr<Server>> listen(std::uint16_t port,
                                                std::shared_ptr<Service> service,
                                                ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server.
  ~Server();

  // Stops accepting: the port is free for another bind when this returns. Requests being
  // answered finish, then every connection is closed; nothing here waits for them. Idempotent.
  void stop();
  // True once every thread of the server has ended.
  bool ended() const;
  std::uint16_t port() const;

  // How many connections wait for what, and how many a thread serves now.
  struct Census {
    std::size_t first_byte = 0, head = 0, body = 0, idle = 0, write = 0, linger = 0, served = 0;
    std::size_t total() const { return first_byte + head + body + idle + write + linger + served; }
  };
  Census census() const;
  // Closes every connection whose deadline has passed. The server does this on its own every
  // `sweep_every`; a test that moves a manual clock calls it to see the outcome at once.
  void sweep();

 private:
  struct Core;
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace mk::mcp::http

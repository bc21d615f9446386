// The loopback HTTP server of the local MCP endpoint over real sockets, with a manual clock for
// its deadlines: what a peer that sends nothing, too little or too slowly can hold, which
// connections make room for a newcomer, replies larger than the socket takes at once, pipelined
// requests, the close after a closing reply or a refusal, and HEAD.
#include "mcp/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rt/clock.hpp"

namespace mk::mcp::http {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBigReplyBytes = std::size_t{8} << 20;

// Answers with the body it was sent; "/refuse" is refused from its head, "/forbid" too with a
// text, "/big" answers 8 MiB, "/hold" waits until the test lets it go.
class EchoService final : public Service {
 public:
  std::optional<Response> check(const Head& head) override {
    if (head.request.path == "/refuse") return Response{.status = 401};
    if (head.request.path == "/forbid") return text_response(403, "Forbidden here");
    return std::nullopt;
  }
  Response answer(const Head& head, std::string body) override {
    if (head.request.path == "/big")
      return {.status = 200, .body = std::string(kBigReplyBytes, 'b')};
    if (head.request.path == "/hold") {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return {.status = 200, .content_type = "text/plain", .body = std::move(body)};
  }

  void wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// Connects the socket `fd` from loopback address `from` to the server's `port`.
bool connect_from(int fd, const char* from, std::uint16_t port) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A client socket; reads give up after a minute so that a server that never answers fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    connected_ = connect_from(fd_, from, port);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One reply's status and body; status 0 when the connection ended first.
  std::pair<int, std::string> reply() {
    std::size_t head_end = std::string::npos;
    while (true) {
      head_end = data_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = data_.find("Content-Length: ");
        const std::size_t length = std::stoul(data_.substr(at + 16));
        if (data_.size() >= head_end + 4 + length) {
          const int status = std::stoi(data_.substr(9, 3));
          std::string body = data_.substr(head_end + 4, length);
          data_.erase(0, head_end + 4 + length);
          return {status, std::move(body)};
        }
      }
      if (!fill()) return {0, {}};
    }
  }
  // True when the server ended the connection (after whatever it had sent).
  bool closed_by_server() {
    while (fill()) data_.clear();
    return ended_;
  }
  // Everything the server sends until it ends the connection; empty when it does not end it.
  std::string all_until_closed() {
    while (fill()) {
    }
    return ended_ ? std::move(data_) : std::string();
  }

 private:
  bool fill() {
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      data_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    ended_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::string data_;
};

// A peer that pipelines refused requests from a thread of its own and reads none of the replies,
// through a 4 KiB receive buffer: left alone, the server's replies fill its socket.
class Flooder {
 public:
  Flooder(std::uint16_t port, const char* from, int requests)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int receive_buffer = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!connect_from(fd_, from, port)) return;
    std::string pipeline;
    for (int i = 0; i < requests; ++i) pipeline += "GET /refuse HTTP/1.1\r\nHost: a\r\n\r\n";
    // Ends when all is sent, when the server ends the connection, or at the shutdown below.
    sender_ = std::thread([fd = fd_, pipeline = std::move(pipeline)] {
      for (std::size_t sent = 0; sent < pipeline.size();) {
        const auto n = ::send(fd, pipeline.data() + sent, pipeline.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
  }
  ~Flooder() {
    ::shutdown(fd_, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
    ::close(fd_);
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  // Waits until the server has answered it or closed it; false after a minute without either.
  bool heard() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 60000) == 1;
  }

 private:
  int fd_;
  std::thread sender_;
};

std::string post(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", path,
                     body.size(), body);
}

// Waits, as long as it takes, until the server's connections stand as `holds` wants.
template <class F>
void wait_for(const Server& server, F&& holds) {
  while (!holds(server.census())) std::this_thread::sleep_for(1ms);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    if (server_) server_->stop();
    options.clock = &clock_;
    options.threads = 4;
    options.sweep_every = 1h;  // the test sweeps when it has moved the clock
    auto listening = Server::listen(0, service_, options);
    ASSERT_TRUE(listening.ok()) << listening.error().text();
    server_ = std::move(listening).value();
    port_ = server_->port();
  }
  void TearDown() override {
    service_->release();
    if (server_) server_->stop();
  }
  // Answers one request on a new connection; 0 when the connection ended first.
  int ping() {
    Client client(port_);
    client.send(post("/", "ping"));
    return client.reply().first;
  }

  rt::ManualClock clock_;
  std::shared_ptr<EchoService> service_ = std::make_shared<EchoService>();
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

using Census = Server::Census;

// Each wait has its own deadline: just before it the connection is still served, at it the
// connection is closed.
TEST_F(HttpServerTest, DeadlinesOfWhatAPeerHolds) {
  struct Row {
    const char* name;
    std::string first;             // sent before the clock moves
    bool answered;                 // `first` is a whole request
    std::size_t Census::*waiting;  // where both connections then stand
    std::chrono::milliseconds deadline;
    std::string rest;  // finishes a request on the connection kept
  };
  const std::vector<Row> rows = {
      {"nothing sent", "", false, &Census::first_byte, 2000ms, post("/", "a")},
      {"part of a head", "POST / HTTP/1.1\r\nHo", false, &Census::head, 10000ms,
       "st: h\r\nContent-Length: 1\r\n\r\na"},
      {"a head, part of its body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\na",
       false, &Census::body, 30000ms, "a"},
      {"kept alive after a request", post("/", "a"), true, &Census::idle, 15000ms, post("/", "b")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    Client early(port_), late(port_);
    for (Client* client : {&early, &late}) {
      client->send(row.first);
      if (row.answered) {
        EXPECT_EQ(client->reply().first, 200);
      }
    }
    wait_for(*server_, [&](const Census& c) { return c.*row.waiting == 2; });
    clock_.advance(row.deadline - 1ms);
    server_->sweep();
    // Still there: finishing what it began is answered.
    early.send(row.rest);
    EXPECT_EQ(early.reply().first, 200);
    clock_.advance(1ms);
    server_->sweep();
    EXPECT_TRUE(late.closed_by_server());
  }
}

// A newcomer beyond a cap takes the place of the connection that has waited longest for a
// request, silent ones first; a connection in the middle of a request is never taken.
TEST_F(HttpServerTest, CapsMakeRoomByClosingWhatWaitsLongest) {
  start({.max_connections = 5, .max_connections_per_peer = 3});
  Client idle(port_);
  idle.send(post("/", "a"));
  ASSERT_EQ(idle.reply().first, 200);
  clock_.advance(1ms);
  Client body(port_);
  body.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  clock_.advance(1ms);
  Client silent(port_);
  wait_for(*server_,
           [](const Census& c) { return c.idle == 1 && c.body == 1 && c.first_byte == 1; });

  // The fourth of one address: the silent one goes, before the idle one.
  Client fourth(port_);
  EXPECT_TRUE(silent.closed_by_server());
  clock_.advance(1ms);
  fourth.send(post("/", "d"));
  ASSERT_EQ(fourth.reply().first, 200);
  wait_for(*server_, [](const Census& c) { return c.idle == 2; });
  // The fifth: the one idle longest goes; the one in the middle of its body stays.
  Client fifth(port_);
  EXPECT_TRUE(idle.closed_by_server());
  body.send("cd");
  EXPECT_EQ(body.reply(), (std::pair<int, std::string>{200, "abcd"}));

  // Every loopback address is the same peer: one from 127.0.0.2 takes the silent fifth's place.
  Client other(port_, "127.0.0.2");
  EXPECT_TRUE(fifth.closed_by_server());
  other.send(post("/", "x"));
  EXPECT_EQ(other.reply().first, 200);
  EXPECT_LE(server_->census().total(), 3u);
}

// Connections that never had a request let through make room first, however young: a trusted
// one in the middle of its next head stays.
TEST_F(HttpServerTest, ConnectionsNeverLetThroughMakeRoomFirst) {
  start({.max_connections_per_peer = 2});
  Client trusted(port_);
  trusted.send(post("/", "a"));
  ASSERT_EQ(trusted.reply().first, 200);
  trusted.send("POST / HTTP/1.1\r\nHo");
  wait_for(*server_, [](const Census& c) { return c.head == 1; });
  clock_.advance(1ms);
  Client silent(port_);
  wait_for(*server_, [](const Census& c) { return c.head == 1 && c.first_byte == 1; });

  Client newcomer(port_);
  EXPECT_TRUE(silent.closed_by_server());
  trusted.send("st: h\r\nContent-Length: 1\r\n\r\nb");
  EXPECT_EQ(trusted.reply(), (std::pair<int, std::string>{200, "b"}));
  newcomer.send(post("/", "c"));
  EXPECT_EQ(newcomer.reply().first, 200);
}

// Peers refused from the head that pipeline without reading, from two loopback addresses, more
// than the server takes, lock no client out: a request on a new connection is answered while they
// all still hold on. Their requests outnumber what the sockets hold of the replies.
TEST_F(HttpServerTest, PipeliningRefusedPeersThatDoNotReadLockNoClientOut) {
  start({.max_connections = 4});
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < 12; ++i) {
    flooders.push_back(
        std::make_unique<Flooder>(port_, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", 60000));
  }
  for (const auto& flooder : flooders) ASSERT_TRUE(flooder->heard());
  // None in the middle of a request any more: each waits to write, lingers, or is gone.
  wait_for(*server_, [](const Census& c) {
    return c.served == 0 && c.first_byte == 0 && c.head == 0 && c.body == 0 && c.idle == 0;
  });
  EXPECT_EQ(ping(), 200);
  EXPECT_LE(server_->census().total(), 4u);
}

TEST_F(HttpServerTest, ANewcomerIsClosedWhenNothingCanMakeRoom) {
  start({.max_connections_per_peer = 2});
  Client held(port_);
  held.send(post("/hold", "h"));
  service_->wait_until_held();
  Client body(port_);
  body.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  wait_for(*server_, [](const Census& c) { return c.body == 1 && c.served == 1; });
  EXPECT_EQ(ping(), 0);  // closed at once: both are in the middle of a request
  service_->release();
  EXPECT_EQ(held.reply().first, 200);
  body.send("cd");
  EXPECT_EQ(body.reply().first, 200);
}

TEST_F(HttpServerTest, RepliesLargerThanTheSocketTakesAndPipelinedRequests) {
  start();
  Client client(port_);
  client.send(post("/big", "") + post("/", "after") + post("/", "last"));
  const auto big = client.reply();
  EXPECT_EQ(big.first, 200);
  EXPECT_EQ(big.second.size(), kBigReplyBytes);
  EXPECT_EQ(client.reply(), (std::pair<int, std::string>{200, "after"}));
  EXPECT_EQ(client.reply(), (std::pair<int, std::string>{200, "last"}));
}

// A reply that ends the connection reaches the client, and the connection ends right after it,
// even while the client keeps sending.
TEST_F(HttpServerTest, AClosingReplyIsFollowedByTheClose) {
  start();
  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
      {"refused with its body unread",
       "POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
           std::string(5000, 'x'),
       401},
      {"no HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"the client asked for it", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
      // A refusal ends the connection: whatever is pipelined behind it is not answered.
      {"refused, more requests behind it",
       "GET /refuse HTTP/1.1\r\nHost: h\r\n\r\n" + post("/", "next"), 401},
      {"refused, the client asked for the close",
       "GET /refuse HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 401},
      {"refused, HTTP/1.0", "GET /refuse HTTP/1.0\r\n\r\n", 401},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(port_);
    client.send(row.request);
    EXPECT_EQ(client.reply().first, row.status);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// A reply to HEAD is its head alone, with the length that GET would have: what follows it is the
// next reply, if any.
TEST_F(HttpServerTest, HeadIsAnsweredWithoutABody) {
  start();
  const std::string last =
      "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast";
  struct Row {
    const char* name;
    const char* path;
    std::string head;  // how the reply to HEAD begins
    bool answered;     // the request after it is answered
  };
  const std::vector<Row> rows = {
      {"answered", "/big", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", kBigReplyBytes),
       true},
      {"refused", "/forbid",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 14\r\n",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(port_);
    client.send(fmt::format("HEAD {} HTTP/1.1\r\nHost: h\r\n\r\n", row.path) + last);
    const std::string all = client.all_until_closed();
    EXPECT_TRUE(all.starts_with(row.head)) << all.substr(0, 200);
    const std::string after = all.substr(std::min(all.size(), all.find("\r\n\r\n") + 4));
    if (row.answered) {
      EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK\r\n")) << after.substr(0, 200);
      EXPECT_TRUE(after.ends_with("\r\n\r\nlast")) << after.size();
    } else {
      EXPECT_EQ(after, "");
    }
  }
}

TEST_F(HttpServerTest, StopFreesThePortAtOnce) {
  start();
  Client kept(port_);
  kept.send(post("/", "a"));
  ASSERT_EQ(kept.reply().first, 200);
  wait_for(*server_, [](const Census& c) { return c.idle == 1; });
  server_->stop();
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_TRUE(kept.closed_by_server());
  auto again = Server::listen(port_, service_, {});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(ping(), 200);
  (*again)->stop();
}

}  // namespace
}  // namespace mk::mcp::http

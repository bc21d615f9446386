// The loopback HTTP server of the local MCP endpoint over real sockets, with a manual clock for
// its deadlines: what a peer that sends nothing, too little or too slowly can hold, which
// connections make room for a newcomer, replies larger than the socket takes at once, pipelined
// requests, and the close after a closing reply.
#include "mcp/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// Answers with the body it was sent; "/refuse" is refused from its head, "/big" answers 8 MiB,
// "/hold" waits until the test lets it go.
class EchoService final : public Service {
 public:
  std::optional<Response> check(const Head& head) override {
    if (head.request.path == "/refuse") return Response{.status = 401};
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

// A client socket; reads give up after a minute so that a server that never answers fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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

  // Another address has room of its own, up to the server's cap.
  Client other(port_, "127.0.0.2");
  other.send(post("/", "x"));
  EXPECT_EQ(other.reply().first, 200);
  Client third_address(port_, "127.0.0.3");
  third_address.send(post("/", "y"));
  EXPECT_EQ(third_address.reply().first, 200);
  // Full: a newcomer from yet another address takes the place of the oldest silent one.
  Client fourth_address(port_, "127.0.0.4");
  EXPECT_TRUE(fifth.closed_by_server());
  EXPECT_LE(server_->census().total(), 5u);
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(port_);
    client.send(row.request);
    EXPECT_EQ(client.reply().first, row.status);
    EXPECT_TRUE(client.closed_by_server());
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

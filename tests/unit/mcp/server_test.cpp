// The local MCP endpoint over real loopback sockets: the bearer check before anything else, the
// Host and Origin checks, the body limit, the paths and methods, and the server's lifecycle
// (start, the same port again, a held port, stop, start again) with its status and log lines.
#include "mcp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace mk::mcp {
namespace {

using nlohmann::json;

constexpr std::int64_t kUser = 7;
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class FakeHandler final : public ToolHandler {
 public:
  explicit FakeHandler(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}
  json get_info() const override {
    return {{"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "test"}, {"version", "1.0"}}},
            {"instructions", "read only"}};
  }
  json list_tools() const override { return json::array(); }
  CallAnswer call_tool(std::string_view name, const json&, const RequestHead& head) override {
    const std::string* authorization = head.header("Authorization");
    seen_->push_back(authorization != nullptr ? *authorization : std::string());
    return {json{{"content", json::array({{{"type", "text"}, {"text", std::string(name)}}})},
                 {"isError", false}},
            std::nullopt};
  }
  std::optional<json> get_tool(std::string_view) const override { return std::nullopt; }

 private:
  std::shared_ptr<std::vector<std::string>> seen_;
};

// A socket of our own, closed with the object.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that nothing listened on a moment ago.
std::uint16_t free_port() {
  Socket socket;
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

// Holds `port` the way another program would: bound and listening, with SO_REUSEPORT set as
// well, which a server of our own must not share.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    int one = 1;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    auto address = loopback(port);
    if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.fd(), 4) != 0) {
      throw std::runtime_error("cannot hold the port");
    }
  }

 private:
  Socket socket_;
};

bool accepts_connections(std::uint16_t port) {
  Socket socket;
  auto address = loopback(port);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  bool has_header(std::string_view line) const {
    return head.find(fmt::format("\r\n{}\r\n", line)) != std::string::npos;
  }
};

// Sends `request` as it stands on one new connection and reads one reply. Never sends more than
// it is given, so a body announced but not sent stays unsent.
Reply send_request(std::uint16_t port, const std::string& request) {
  Socket socket;
  auto address = loopback(port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  while (true) {
    if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = data.find("Content-Length: ");
      length = at != std::string::npos && at < head_end ? std::stoul(data.substr(at + 16)) : 0;
      if (data.size() >= head_end + 4 + length) break;
    }
    const auto n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Reply reply;
  if (data.size() < 12 || head_end == std::string::npos) return reply;
  reply.status = std::stoi(data.substr(9, 3));
  reply.head = data.substr(0, head_end + 2);
  reply.body = data.substr(head_end + 4, length);
  return reply;
}

class McpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.client_registry()->switch_user(kUser);
    auto created = server_.client_registry()->create("Test assistant", "cursor");
    ASSERT_TRUE(created.ok()) << created.error().debug();
    token_ = created->token;
    client_id_ = created->client.id;
    port_ = free_port();
    ASSERT_TRUE(server_.set_settings(port_, true).ok());
    ASSERT_TRUE(server_.start(factory()).ok());
  }
  void TearDown() override { server_.stop(); }

  HandlerFactory factory() {
    return [seen = seen_] { return std::make_unique<FakeHandler>(seen); };
  }

  // A POST as an assistant sends it; `extra` lines go after the standard headers.
  std::string post(std::string_view path, std::string_view body,
                   const std::vector<std::string>& extra = {}, bool with_token = true) const {
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n",
        path, port_, body.size());
    if (with_token) request += fmt::format("Authorization: Bearer {}\r\n", token_);
    for (const auto& line : extra) request += line + "\r\n";
    return request + "\r\n" + std::string(body);
  }

  testing::TempDir dir_;
  McpServer server_{dir_.path()};
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  std::string token_;
  std::string client_id_;
  std::uint16_t port_ = 0;
};

TEST_F(McpEndpoint, RefusesEveryRequestWithoutAKnownBearerToken) {
  struct Row {
    const char* name;
    std::string method_and_path;
    std::string authorization;  // whole header line, empty for none
  };
  const std::vector<Row> rows = {
      {"no header", "POST /mcp", ""},
      {"lower-case scheme", "POST /mcp", "Authorization: bearer " + token_},
      {"two spaces", "POST /mcp", "Authorization: Bearer  " + token_},
      {"another scheme", "POST /mcp", "Authorization: Basic " + token_},
      {"unknown token", "POST /mcp", "Authorization: Bearer mkr_unknownunknownunknown"},
      {"token and more", "POST /mcp", "Authorization: Bearer " + token_ + " x"},
      {"scheme only", "POST /mcp", "Authorization: Bearer "},
      {"byte beyond ASCII", "POST /mcp", "Authorization: Bearer " + token_ + "\xC3\xA9"},
      {"outside /mcp", "POST /other", ""},
      {"GET outside /mcp", "GET /", ""},
      {"GET /mcp", "GET /mcp", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string request = fmt::format(
        "{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n",
        row.method_and_path, port_, std::strlen(kPing));
    if (!row.authorization.empty()) request += row.authorization + "\r\n";
    const Reply reply = send_request(port_, request + "\r\n" + kPing);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.head.find("WWW-Authenticate"), std::string::npos);
    EXPECT_EQ(reply.head.find("Access-Control"), std::string::npos);
  }
  EXPECT_TRUE(seen_->empty());
}

TEST_F(McpEndpoint, TheFirstAuthorizationHeaderCounts) {
  const std::string known = fmt::format("Authorization: Bearer {}", token_);
  const std::string unknown = "Authorization: Bearer mkr_unknown";
  EXPECT_EQ(send_request(port_, post("/mcp", kPing, {unknown, known}, false)).status, 401);
  EXPECT_EQ(send_request(port_, post("/mcp", kPing, {known, unknown}, false)).status, 200);
}

TEST_F(McpEndpoint, PathsWithAKnownToken) {
  struct Row {
    const char* path;
    int status;
  };
  const Row rows[] = {{"/mcp", 200},   {"/mcp/", 200}, {"/mcp/a/b?x=1", 200}, {"/", 404},
                      {"/other", 404}, {"/mcpx", 404}, {"/MCP", 404},         {"/x/mcp", 404}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Reply reply = send_request(port_, post(row.path, kPing));
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    } else {
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST_F(McpEndpoint, HostAndOriginMustBeTheServersOwn) {
  struct Row {
    const char* name;
    std::string host;
    std::string origin;  // empty: no Origin header
    int status;
  };
  const std::string p = std::to_string(port_);
  const std::vector<Row> rows = {
      {"127.0.0.1 with port", "127.0.0.1:" + p, "", 200},
      {"127.0.0.1 bare", "127.0.0.1", "", 200},
      {"localhost with port", "localhost:" + p, "", 200},
      {"localhost upper case", "LOCALHOST:" + p, "", 200},
      {"IPv6 loopback", "[::1]:" + p, "", 200},
      {"another site", "evil.example:" + p, "", 403},
      {"another site, bare", "evil.example", "", 403},
      {"loopback with another port", "localhost:1", "", 403},
      {"a name that begins like localhost", "localhost.evil.example", "", 403},
      {"own origin, localhost", "localhost:" + p, "http://localhost:" + p, 200},
      {"own origin, 127.0.0.1", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"origin of another site", "127.0.0.1:" + p, "http://evil.example", 403},
      {"origin with another port", "127.0.0.1:" + p, "http://localhost:1", 403},
      {"origin over https", "127.0.0.1:" + p, "https://localhost:" + p, 403},
      {"null origin", "127.0.0.1:" + p, "null", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer {}\r\nContent-Length: {}\r\n",
        row.host, token_, std::strlen(kPing));
    if (!row.origin.empty()) request += "Origin: " + row.origin + "\r\n";
    const Reply reply = send_request(port_, request + "\r\n" + kPing);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.head.find("Access-Control"), std::string::npos);
  }
}

TEST_F(McpEndpoint, BodiesAreLimitedToOneMebibyte) {
  constexpr std::size_t kLimit = 1 << 20;
  // A ping padded to exactly the limit is still read.
  const std::string prefix = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string suffix = R"("}})";
  const std::string at_limit =
      prefix + std::string(kLimit - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(at_limit.size(), kLimit);
  EXPECT_EQ(send_request(port_, post("/mcp", at_limit)).status, 200);

  // One byte more, announced but never sent: refused from the headers alone.
  std::string announced = post("/mcp", "");
  announced.replace(announced.find("Content-Length: 0"), 17,
                    fmt::format("Content-Length: {}", kLimit + 1));
  const Reply refused = send_request(port_, announced);
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(refused.has_header("Connection: close"));

  // Chunked, with no length to judge by: refused once the limit is passed.
  std::string chunked = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer {}\r\nTransfer-Encoding: chunked\r\n\r\n",
      port_, token_);
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent <= kLimit; sent += chunk.size()) {
    chunked += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  }
  chunked += "0\r\n\r\n";
  EXPECT_EQ(send_request(port_, chunked).status, 413);
}

TEST_F(McpEndpoint, ARefusalBeforeTheBodyClosesTheConnection) {
  // The body is announced but never sent: the reply must come from the headers alone.
  std::string request = post("/mcp", "", {}, false);
  request.replace(request.find("Content-Length: 0"), 17, "Content-Length: 100");
  const Reply reply = send_request(port_, request);
  EXPECT_EQ(reply.status, 401);
  EXPECT_TRUE(reply.has_header("Connection: close"));
}

TEST_F(McpEndpoint, AClientWaitingToSendItsBodyIsRefusedFirst) {
  struct Row {
    const char* name;
    bool with_token;
    std::size_t length;
    int status;
  };
  const Row rows[] = {{"no token", false, 100, 401},
                      {"too large", true, (1 << 20) + 1, 413},
                      {"admitted", true, 100, 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string request = post("/mcp", "", {"Expect: 100-continue"}, row.with_token);
    request.replace(request.find("Content-Length: 0"), 17,
                    fmt::format("Content-Length: {}", row.length));
    EXPECT_EQ(send_request(port_, request).status, row.status);
  }
}

// Sends `request` on a new connection, reads one reply, then whether the server ends the
// connection (reads give up after a minute, so a server that keeps it fails instead of hanging).
std::pair<int, bool> status_and_close(std::uint16_t port, const std::string& request) {
  Socket socket;
  const timeval guard{60, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  auto address = loopback(port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {0, false};
  }
  ::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buffer[4096];
  while (true) {
    const auto n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0) return {data.size() >= 12 ? std::stoi(data.substr(9, 3)) : 0, false};
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return {data.size() >= 12 ? std::stoi(data.substr(9, 3)) : 0, true};
}

// Connections that never send a byte, held open while they live.
class SilentPeers {
 public:
  SilentPeers(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto socket = std::make_unique<Socket>();
      auto address = loopback(port);
      if (::connect(socket->fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        sockets_.push_back(std::move(socket));
      }
    }
  }
  std::size_t size() const { return sockets_.size(); }

 private:
  std::vector<std::unique_ptr<Socket>> sockets_;
};

TEST_F(McpEndpoint, HostileBodiesAreRefusedAndTheServerLivesOn) {
  const auto deep = [](std::string_view before, int levels, std::string_view after) {
    return std::string(before) + std::string(levels, '[') + std::string(levels, ']') +
           std::string(after);
  };
  std::string batch = "[";
  for (int i = 0; i < 20000; ++i) {
    batch += (i > 0 ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  }
  batch += "]";
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string invalid =
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  struct Row {
    const char* name;
    std::string body;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"params nested 150000 levels",
       deep(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)", 150000, "}}"),
       parse_error},
      {"tool arguments nested 150000 levels",
       deep(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":)"
            R"({"a":)",
            150000, "}}}"),
       parse_error},
      {"a batch of 20000 listings", batch, invalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LE(row.body.size(), std::size_t{1} << 20);
    const Reply reply = send_request(port_, post("/mcp", row.body));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, row.reply);
    EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
  }
  EXPECT_TRUE(seen_->empty());
}

TEST_F(McpEndpoint, IdsComeBackAsSent) {
  for (const char* id : {"123456789012345678901234567890", "18446744073709551616", "1e2"}) {
    SCOPED_TRACE(id);
    const Reply reply = send_request(
        port_, post("/mcp", fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id));
  }
}

// Only the user's own programs reach the endpoint: another local user's connection, even with the
// right token, is closed before anything of it is read; the user's own calls go on.
TEST_F(McpEndpoint, ConnectionsOfAnotherUserAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string ping = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  sockaddr_storage address{};
  const sockaddr_in v4 = loopback(port_);
  std::memcpy(&address, &v4, sizeof v4);
  testing::OtherUserConnection other(address, sizeof v4, ping);
  ASSERT_TRUE(other.connected());
  const auto answer = other.answer();
  EXPECT_TRUE(answer.closed_by_peer);
  EXPECT_EQ(answer.bytes, "");
  EXPECT_EQ(send_request(port_, ping).status, 200);
}

// The header's value is compared byte for byte once its outer white space is gone: nothing in it
// is decoded.
TEST_F(McpEndpoint, TheTokenIsComparedAsSent) {
  std::string encoded;
  for (char c : token_) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  std::string one_encoded = token_;
  one_encoded.replace(4, 1, fmt::format("%{:02X}", static_cast<unsigned char>(token_[4])));
  struct Row {
    const char* name;
    std::string line;
    int status;
  };
  const std::vector<Row> rows = {
      {"as issued", "Authorization: Bearer " + token_, 200},
      {"white space around the value", "Authorization: \t Bearer " + token_ + " \t", 200},
      {"percent-encoded", "Authorization: Bearer " + encoded, 401},
      {"one byte percent-encoded", "Authorization: Bearer " + one_encoded, 401},
      {"encoded space", "Authorization: Bearer%20" + token_, 401},
      {"a tab for the space", "Authorization: Bearer\t" + token_, 401},
      {"plus for the space", "Authorization: Bearer+" + token_, 401},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(send_request(port_, post("/mcp", kPing, {row.line}, false)).status, row.status);
  }
}

// A refusal that leaves the body unread ends the connection, and the server closes it at once.
TEST_F(McpEndpoint, ARefusalThatEndsTheConnectionClosesIt) {
  std::string unauthorized = post("/mcp", "", {}, false);
  unauthorized.replace(unauthorized.find("Content-Length: 0"), 17, "Content-Length: 100");
  std::string too_large = post("/mcp", "");
  too_large.replace(too_large.find("Content-Length: 0"), 17,
                    fmt::format("Content-Length: {}", (1 << 20) + 1));
  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
      {"no token, body announced", unauthorized, 401},
      {"too large", too_large, 413},
      {"no HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_and_close(port_, row.request), (std::pair<int, bool>{row.status, true}));
  }
}

// Connections held open by any local program, without a token, never keep a request waiting:
// it is answered while they are all still open.
TEST_F(McpEndpoint, SilentAndIdleConnectionsStarveNoRequest) {
  {
    SilentPeers silent(port_, 500);
    ASSERT_GT(silent.size(), 0u);
    EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
  }
  // One client's kept-alive connections, each idle after a request.
  std::vector<std::unique_ptr<Socket>> kept;
  for (int i = 0; i < 40; ++i) {
    kept.push_back(std::make_unique<Socket>());
    auto address = loopback(port_);
    ASSERT_EQ(::connect(kept.back()->fd(), reinterpret_cast<sockaddr*>(&address), sizeof address),
              0);
    const std::string request = post("/mcp", kPing);
    ::send(kept.back()->fd(), request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ASSERT_GT(::recv(kept.back()->fd(), buffer, sizeof buffer, 0), 0);
  }
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
}

// Everything the server sends to `request` on a new connection until it ends the connection;
// reads give up after a minute (then what came so far, which no test expects).
std::string everything_until_closed(std::uint16_t port, const std::string& request) {
  Socket socket;
  const timeval guard{60, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  auto address = loopback(port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  ::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buffer[4096];
  while (true) {
    const auto n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return data;
    if (n < 0) return data + "\n(not closed)";
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// A refusal ends its connection: a peer without a token gets one per connection however many
// requests it pipelines, and one that asked for the close or spoke HTTP/1.0 is not kept waiting.
// A reply to HEAD is its head alone.
TEST_F(McpEndpoint, ARefusalEndsItsConnection) {
  const std::string get = fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_);
  std::string pipelined;
  for (int i = 0; i < 10; ++i) pipelined += get;
  const std::string unauthorized =
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Row {
    const char* name;
    std::string request;
    std::string reply;  // all that comes back before the close
  };
  const std::vector<Row> rows = {
      {"10 pipelined without a token", pipelined, unauthorized},
      {"without a token, Connection: close",
       fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port_),
       unauthorized},
      {"without a token, HTTP/1.0", "GET /mcp HTTP/1.0\r\n\r\n", unauthorized},
      {"HEAD with a token",
       fmt::format("HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                   port_, token_),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 18\r\nAllow: POST\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(everything_until_closed(port_, row.request), row.reply);
  }
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
}

TEST_F(McpEndpoint, OnlyPostIsServed) {
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    const Reply reply = send_request(
        port_, fmt::format("{} /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
                           "{}\r\nAccept: text/event-stream\r\n\r\n",
                           method, port_, token_));
    EXPECT_EQ(reply.status, 405);
    EXPECT_TRUE(reply.has_header("Allow: POST"));
  }
}

TEST_F(McpEndpoint, ProtocolThroughHttp) {
  const Reply init =
      send_request(port_, post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                       R"({"protocolVersion":"2025-03-26","capabilities":{},)"
                                       R"("clientInfo":{"name":"c","version":"1"}}})"));
  ASSERT_EQ(init.status, 200);
  EXPECT_TRUE(init.has_header("Content-Type: application/json"));
  EXPECT_EQ(init.head.find("Mcp-Session-Id"), std::string::npos);  // stateless
  const json result = json::parse(init.body)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-03-26");
  EXPECT_EQ(result["serverInfo"]["name"], "test");

  const Reply note = send_request(
      port_, post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  const Reply call =
      send_request(port_, post("/mcp/", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                                        R"({"name":"list_workspaces","arguments":{}}})"));
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(json::parse(call.body)["result"]["content"][0]["text"], "list_workspaces");
  // The handler sees the request's token, to check it again.
  ASSERT_EQ(seen_->size(), 1u);
  EXPECT_EQ(seen_->at(0), "Bearer " + token_);

  EXPECT_EQ(send_request(port_, post("/mcp", "{")).status, 400);
}

TEST_F(McpEndpoint, SignOutAndRevocationRefuseAtOnce) {
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
  ASSERT_TRUE(server_.client_registry()->revoke(client_id_).ok());
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 401);

  auto again = server_.client_registry()->create("Second", "other");
  ASSERT_TRUE(again.ok());
  token_ = again->token;
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
  server_.client_registry()->unload();
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 401);
  EXPECT_TRUE(server_.status().running);
}

TEST_F(McpEndpoint, StatusWhileRunning) {
  const McpStatus status = server_.status();
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.port, port_);
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.url, fmt::format("http://127.0.0.1:{}/mcp", port_));
  ASSERT_EQ(status.clients.size(), 1u);
  EXPECT_EQ(status.clients[0].id, client_id_);
}

TEST_F(McpEndpoint, StartingOnTheSamePortChangesNothing) {
  testing::LogCapture logs;
  bool second_factory_used = false;
  ASSERT_TRUE(server_
                  .start([&second_factory_used]() -> std::unique_ptr<ToolHandler> {
                    second_factory_used = true;
                    return nullptr;
                  })
                  .ok());
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
  EXPECT_FALSE(second_factory_used);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(McpEndpoint, StopClosesThePortAndAStartOpensItAgain) {
  testing::LogCapture logs;
  server_.stop();
  EXPECT_FALSE(server_.status().running);
  EXPECT_FALSE(accepts_connections(port_));
  EXPECT_EQ(logs.count_exact(fmt::format("MCP server stopped (port {})", port_)), 1u);

  server_.stop();  // nothing runs: nothing is logged
  EXPECT_EQ(logs.count_prefix("MCP server stopped"), 1u);

  ASSERT_TRUE(server_.start(factory()).ok());
  EXPECT_TRUE(server_.status().running);
  EXPECT_EQ(send_request(port_, post("/mcp", kPing)).status, 200);
  EXPECT_EQ(logs.count_exact(fmt::format("MCP server listening on http://127.0.0.1:{}/mcp", port_)),
            1u);
}

TEST_F(McpEndpoint, AnotherServerCannotShareThePort) {
  // Two programs (or two objects) on one port: the second must fail, not share it.
  testing::TempDir other_dir;
  McpServer other(other_dir.path());
  ASSERT_TRUE(other.set_settings(port_, true).ok());
  const Status started = other.start(factory());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().debug(), AppError::api(ApiErrorCode("mcp.port_busy")).debug());
  EXPECT_EQ(other.status().error, "port_busy");
  EXPECT_FALSE(other.status().running);
}

TEST_F(McpEndpoint, MovingToAHeldPortLeavesTheServerStopped) {
  const std::uint16_t old_port = port_;
  const std::uint16_t held_port = free_port();
  PortHolder holder(held_port);
  testing::LogCapture logs;

  ASSERT_TRUE(server_.set_settings(held_port, true).ok());
  const Status started = server_.start(factory());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().debug(), AppError::api(ApiErrorCode("mcp.port_busy")).debug());
  EXPECT_EQ(logs.count_exact(fmt::format("MCP: port {} unavailable: Address already in use (os "
                                         "error 98)",
                                         held_port)),
            1u);

  const McpStatus status = server_.status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, "port_busy");
  EXPECT_EQ(status.port, held_port);
  EXPECT_EQ(status.url, fmt::format("http://127.0.0.1:{}/mcp", held_port));
  EXPECT_FALSE(accepts_connections(old_port));

  // A stop clears the error; so does a start that binds.
  server_.stop();
  EXPECT_EQ(server_.status().error, std::nullopt);
  EXPECT_FALSE(server_.start(factory()).ok());
  EXPECT_EQ(server_.status().error, "port_busy");
  ASSERT_TRUE(server_.set_settings(old_port, true).ok());
  ASSERT_TRUE(server_.start(factory()).ok());
  EXPECT_EQ(server_.status().error, std::nullopt);
  EXPECT_TRUE(server_.status().running);
}

TEST_F(McpEndpoint, NoTokenReachesTheLog) {
  testing::LogCapture logs;
  send_request(port_, post("/mcp", kPing));
  send_request(port_, post("/mcp", kPing, {"Origin: http://evil.example"}));
  send_request(port_, post("/other", kPing));
  server_.stop();
  ASSERT_TRUE(server_.start(factory()).ok());
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(token_), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("Authorization"), std::string::npos) << record.message;
  }
}

TEST(McpServerSettings, ACreatedServerListensOnNothing) {
  testing::TempDir dir;
  const std::uint16_t port = free_port();
  std::ofstream(dir.path() / "mcp_settings.json")
      << fmt::format("{{\n  \"enabled\": true,\n  \"port\": {}\n}}", port);
  McpServer server(dir.path());
  const McpStatus status = server.status();
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.port, port);
  EXPECT_TRUE(status.clients.empty());
  EXPECT_FALSE(accepts_connections(port));
}

TEST(McpServerSettings, SetSettingsKeepsMemoryWhenTheSaveFails) {
  testing::TempDir dir;
  McpServer server(dir.path());
  ASSERT_TRUE(server.set_settings(50000, true).ok());
  EXPECT_EQ(server.settings(), (settings::McpSettings{.enabled = true, .port = 50000}));
  EXPECT_EQ(settings::McpSettings::load(dir.path() / "mcp_settings.json"), server.settings());

  // The file's place is taken by a folder: the save fails and nothing changes in memory.
  std::filesystem::remove(dir.path() / "mcp_settings.json");
  std::filesystem::create_directory(dir.path() / "mcp_settings.json");
  EXPECT_FALSE(server.set_settings(50001, false).ok());
  EXPECT_EQ(server.settings(), (settings::McpSettings{.enabled = true, .port = 50000}));
}

TEST(McpServerSettings, PortZeroIsNotListenedOn) {
  testing::TempDir dir;
  McpServer server(dir.path());
  ASSERT_TRUE(server.set_settings(0, true).ok());
  EXPECT_FALSE(server.start([] { return std::unique_ptr<ToolHandler>(); }).ok());
  EXPECT_EQ(server.status().error, "port_busy");
}

TEST(McpServerSettings, CopiesShareOneServer) {
  testing::TempDir dir;
  McpServer server(dir.path());
  const McpServer copy = server;
  const std::uint16_t port = free_port();
  ASSERT_TRUE(server.set_settings(port, true).ok());
  ASSERT_TRUE(server.start([] { return std::unique_ptr<ToolHandler>(); }).ok());
  EXPECT_TRUE(copy.status().running);
  EXPECT_EQ(copy.client_registry(), server.client_registry());
  server.stop();
  EXPECT_FALSE(copy.status().running);
}

}  // namespace
}  // namespace mk::mcp

// mcp_protocol_bench: the local MCP endpoint with a handler that does no work, so what is measured
// is the HTTP server, the bearer check and the JSON-RPC layer. 8 and 16 clients, each on one
// kept-alive connection, send "ping" and "tools/list" as fast as the answers come; prints requests
// per second and p50/p99 latency. Then the latency of a new client's ping while 500 connections
// that never send a byte are held open, as any local program could without a token. Then
// resident memory (VmRSS, the whole process: server and clients) before and after 100000 requests.
//
//   build/bench/mcp_protocol/mcp_protocol_bench [requests per run]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "common/proc_stats.hpp"
#include "mcp/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint16_t kPort = 47899;
constexpr int kMemoryRequests = 100000;
constexpr int kSilentConnections = 500;
constexpr int kRequestsBesideSilent = 200;
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";

// Answers the protocol with fixed values; nine small definitions, like the real catalogue.
class TrivialHandler final : public mk::mcp::ToolHandler {
 public:
  json get_info() const override {
    return {{"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "bench"}, {"version", "1"}}},
            {"instructions", "bench"}};
  }
  json list_tools() const override {
    json tools = json::array();
    for (int i = 0; i < 9; ++i) {
      tools.push_back({{"name", fmt::format("tool_{}", i)},
                       {"description", "A tool that reads something of the user's library."},
                       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
    }
    return tools;
  }
  mk::mcp::CallAnswer call_tool(std::string_view, const json&,
                                const mk::mcp::RequestHead&) override {
    return {json{{"content", json::array()}, {"isError", false}}, std::nullopt};
  }
  std::optional<json> get_tool(std::string_view) const override { return std::nullopt; }
};

struct Figures {
  double seconds = 0;
  int ok = 0;
  std::vector<double> latencies_us;
};

// `clients` threads, each with its own kept-alive connection, share `requests` requests.
Figures run(std::uint16_t port, const std::string& token, int clients, int requests,
            const char* body) {
  std::atomic<int> next{0};
  std::atomic<int> ok{0};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      const httplib::Headers headers = {{"Authorization", "Bearer " + token},
                                        {"Accept", "application/json, text/event-stream"}};
      while (next.fetch_add(1) < requests) {
        const auto sent = Clock::now();
        auto reply = client.Post("/mcp", headers, body, "application/json");
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (reply && reply->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.ok = ok.load();
  for (auto& l : latencies) f.latencies_us.insert(f.latencies_us.end(), l.begin(), l.end());
  std::sort(f.latencies_us.begin(), f.latencies_us.end());
  return f;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

void print(const char* method, int clients, int requests, const Figures& f) {
  std::printf("%-10s %2d clients %7d requests %7d ok %9.0f req/s  p50 %7.0f us  p99 %7.0f us\n",
              method, clients, requests, f.ok, f.seconds > 0 ? requests / f.seconds : 0.0,
              percentile(f.latencies_us, 0.50), percentile(f.latencies_us, 0.99));
}

// Connections that never send a byte; -1 for one that could not connect.
std::vector<int> open_silent(std::uint16_t port, int count) {
  std::vector<int> fds;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fds.push_back(-1);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Each request on a connection of its own, as an assistant's first request comes.
void print_beside_silent(std::uint16_t port, const std::string& token, const char* body) {
  const std::vector<int> silent = open_silent(port, kSilentConnections);
  const auto held = std::count_if(silent.begin(), silent.end(), [](int fd) { return fd >= 0; });
  std::vector<double> latencies_us;
  int ok = 0;
  const httplib::Headers headers = {{"Authorization", "Bearer " + token},
                                    {"Accept", "application/json, text/event-stream"}};
  for (int i = 0; i < kRequestsBesideSilent; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    const auto sent = Clock::now();
    auto reply = client.Post("/mcp", headers, body, "application/json");
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (reply && reply->status == 200) ++ok;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  std::printf(
      "silent     %ld connections held open (%d asked): %d new-client pings, %d ok, p50 %.0f us  "
      "p99 %.0f us  max %.0f us\n",
      static_cast<long>(held), kSilentConnections, kRequestsBesideSilent, ok,
      percentile(latencies_us, 0.50), percentile(latencies_us, 0.99), latencies_us.back());
  for (int fd : silent) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  char dir_template[] = "/tmp/mcp-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path dir = dir_template;

  int status = 0;
  {
    mk::mcp::McpServer server(dir);
    server.client_registry()->switch_user(1);
    auto created = server.client_registry()->create("bench", "other");
    if (!created.ok()) {
      std::fprintf(stderr, "cannot create a client: %s\n", created.error().debug().c_str());
      return 1;
    }
    const std::string token = created->token;
    if (!server.set_settings(kPort, true).ok() ||
        !server.start([] { return std::make_unique<TrivialHandler>(); }).ok()) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", kPort);
      std::filesystem::remove_all(dir);
      return 1;
    }

    run(kPort, token, 8, 1000, kPing);  // warm-up: threads, connections, allocator
    for (int clients : {8, 16}) {
      for (const auto& [method, body] :
           {std::pair{"ping", kPing}, std::pair{"tools/list", kList}}) {
        print(method, clients, requests, run(kPort, token, clients, requests, body));
      }
    }

    print_beside_silent(kPort, token, kPing);

    const double rss_before_kib = mk::bench::status_kib(::getpid(), "VmRSS");
    const Figures f = run(kPort, token, 16, kMemoryRequests, kList);
    const double rss_after_kib = mk::bench::status_kib(::getpid(), "VmRSS");
    std::printf(
        "memory     %d tools/list requests (%d ok): VmRSS %.0f KiB before, %.0f KiB after "
        "(%+.0f KiB)\n",
        kMemoryRequests, f.ok, rss_before_kib, rss_after_kib, rss_after_kib - rss_before_kib);
    if (f.ok != kMemoryRequests) status = 1;
    server.stop();
  }
  std::filesystem::remove_all(dir);
  return status;
}

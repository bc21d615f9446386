// mcp_tools_bench: what a tool call of the local MCP server adds to the backend's own answer. The
// backend test server holds a workspace on a plan with MCP, recordings, a transcript and a report;
// the real `McpServer` serves the real tools for a registered client on loopback.
//
// For list_recordings, get_transcript and get_report, interleaved, one after another:
//   backend  the same backend reads made straight through the tools' ApiClient;
//   handler  the tool run in this process, without HTTP (frame, backend reads, rendering);
//   tool     the tool call over HTTP through the endpoint, on one kept-alive connection.
// Prints p50/p99 of each and of tool - backend, paired per iteration (what a tool call adds).
// Then resident memory (VmRSS, the whole process: backend, server and clients) before, during and
// after 100000 tool calls (list_recordings and get_report) from 8 kept-alive connections.
//
//   build/bench/mcp_tools/mcp_tools_bench [iterations per tool] [memory tool calls]
//                                         [transcript minutes]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/conferences.hpp"
#include "api/proxy.hpp"
#include "api/reports.hpp"
#include "api/transcripts.hpp"
#include "auth/token_store.hpp"
#include "common/proc_stats.hpp"
#include "core/rw_cell.hpp"
#include "fake_backend/fake_backend.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "storage/drafts.hpp"
#include "support/backend_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kWarmUp = 50;
constexpr int kRecordings = 60;
constexpr int kMemoryThreads = 8;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Counts what the tools report; a failed call fails the run.
class CountingEvents final : public mk::mcp::McpEvents {
 public:
  void status_changed() override {}
  void tool_called(std::string_view tool, bool ok,
                   std::optional<std::string_view> error_code) override {
    if (ok) {
      ++ok_;
    } else if (failed_.fetch_add(1) < 5) {
      std::fprintf(stderr, "tool %.*s failed: %.*s\n", static_cast<int>(tool.size()), tool.data(),
                   error_code ? static_cast<int>(error_code->size()) : 0,
                   error_code ? error_code->data() : "");
    }
  }
  int failed() const { return failed_.load(); }

 private:
  std::atomic<int> ok_{0};
  std::atomic<int> failed_{0};
};

// An assistant's side of the endpoint: one kept-alive connection, JSON-RPC "tools/call".
class Assistant {
 public:
  Assistant(std::uint16_t port, const std::string& token) : http_("127.0.0.1", port) {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);
    headers_ = {{"Authorization", "Bearer " + token},
                {"Accept", "application/json, text/event-stream"}};
  }

  // The latency of the call in microseconds, or none when it failed or its result is an error.
  std::optional<double> call(const std::string& tool, const json& arguments) {
    const std::string body = json{{"jsonrpc", "2.0"},
                                  {"id", ++id_},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}}
                                 .dump();
    const auto sent = Clock::now();
    auto reply = http_.Post("/mcp", headers_, body, "application/json");
    const double us = micros_since(sent);
    if (!reply || reply->status != 200) return std::nullopt;
    last_bytes_ = reply->body.size();
    const json answer = json::parse(reply->body, nullptr, false);
    if (!answer.contains("result") || answer["result"].value("isError", true)) return std::nullopt;
    return us;
  }
  std::size_t last_bytes() const { return last_bytes_; }

 private:
  httplib::Client http_;
  httplib::Headers headers_;
  long id_ = 0;
  std::size_t last_bytes_ = 0;
};

// One tool and the backend reads it makes, done directly.
struct Case {
  std::string tool;
  json arguments;
  std::function<bool()> backend;
};

struct Samples {
  std::vector<double> backend, handler, tool, added;
  std::size_t reply_bytes = 0;
  int failed = 0;
};

void print_row(const char* what, const std::vector<double>& v) {
  std::printf("  %-16s p50 %8.0f us   p99 %8.0f us\n", what, percentile(v, 0.50),
              percentile(v, 0.99));
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 500;
  const int memory_calls = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int transcript_minutes = argc > 3 ? std::atoi(argv[3]) : 30;
  char dir_template[] = "/tmp/mcp-tools-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;

  int status = 0;
  {
    // --- The backend's data: a workspace on a plan with MCP, a page of recordings, a 30-minute
    // transcript among three speakers, a finished report.
    mk::testing::FakeBackend backend;
    const std::int64_t user = backend.add_user("bench@example.com", "Bench User");
    const mk::testing::TokenPair pair = backend.issue_tokens(user, std::chrono::hours(24));
    const std::string personal = "personal-" + std::to_string(user);
    if (!backend.start_subscription(personal, "pro")) {
      std::fprintf(stderr, "the backend test server has no plan \"pro\"\n");
      return 1;
    }
    std::string meeting;
    for (int i = 0; i < kRecordings; ++i) {
      meeting = backend.add_library_recording(personal,
                                              json{{"topic", "Weekly sync " + std::to_string(i)},
                                                   {"duration", 1800.0},
                                                   {"create_datetime", "2026-03-14T09:30:00"},
                                                   {"language", "en"},
                                                   {"speakers_count", 3}}
                                                  .dump());
    }
    backend.seed_transcript(meeting, std::chrono::minutes(transcript_minutes), 3);
    backend.set_report(meeting, "rep-1",
                       json{{"guid", "rep-1"},
                            {"status", "completed"},
                            {"report_template_name", "Summary"},
                            {"output_payload",
                             {{"markdown", "## Key points\n" + std::string(40, '-') +
                                               "\n- Ship the release on Friday\n- Hire two "
                                               "engineers\n- Move the planning to Tuesday\n"}}}}
                           .dump());

    // --- The application side: a signed-in client, drafts, the server with a registered client.
    auto tokens = std::make_shared<mk::auth::TokenStore>();
    tokens->set_tokens(pair.access_token, pair.refresh_token);
    mk::api::ApiClient api(tokens, mk::testing::backend_client_options(backend.url()));

    auto drafts = std::make_shared<mk::storage::drafts::DraftStore>(dir / "recordings");
    if (auto s = drafts->switch_user(user, dir / "recordings", {dir / "recordings"}); !s.ok()) {
      std::fprintf(stderr, "drafts: %s\n", s.error().debug().c_str());
      return 1;
    }
    fs::create_directories(dir / "data");
    mk::mcp::McpServer server(dir / "data");
    server.client_registry()->switch_user(user);
    auto created = server.client_registry()->create("bench", "other");
    if (!created.ok()) {
      std::fprintf(stderr, "cannot create a client: %s\n", created.error().debug().c_str());
      return 1;
    }
    const std::string token = created->token;

    auto locale = std::make_shared<mk::RwCell<std::string>>("locale lock poisoned", "en");
    auto target = std::make_shared<mk::RwCell<std::optional<std::string>>>(
        "default target lock poisoned", personal);
    auto events = std::make_shared<CountingEvents>();
    // The real dependencies, but a rate limit no benchmark reaches: the client's own (60 calls,
    // then one a second) would refuse all but the first minute's calls. The bucket is still
    // checked on every call.
    auto deps = std::make_shared<mk::mcp::tools::McpDeps>(
        *mk::mcp::server::make_deps(api, tokens, drafts, locale, target, server, events));
    deps->limiter = std::make_shared<mk::mcp::ratelimit::RateLimiter>(1e12, 1e12);

    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const std::uint16_t candidate = free_port();
      if (candidate != 0 && server.set_settings(candidate, true).ok() &&
          server.start(mk::mcp::server::handler_factory(deps)).ok()) {
        port = candidate;
      }
    }
    if (port == 0) {
      std::fprintf(stderr, "the MCP server did not start\n");
      return 1;
    }

    const mk::api::ApiClient& client = *deps->api_client;
    const std::vector<Case> cases = {
        {"list_recordings", json{{"workspace_id", personal}},
         [&] {
           return mk::api::get_conferences(client, personal, mk::api::ConferencesQuery{}).ok();
         }},
        {"get_transcript", json{{"workspace_id", personal}, {"recording_id", meeting}},
         [&] {
           auto r = mk::api::read_transcript_group(client, meeting);
           return r.conference.ok() && r.speeches.ok() && r.speakers.ok();
         }},
        {"get_report",
         json{{"workspace_id", personal}, {"recording_id", meeting}, {"report_id", "rep-1"}},
         [&] { return mk::api::get_report(client, meeting, "rep-1").ok(); }},
    };

    // The tool in this process, as the endpoint runs it for a request.
    mk::mcp::tools::MirekodaMcp handler(deps);
    mk::mcp::RequestHead head{
        .method = "POST", .path = "/mcp", .headers = {{"Authorization", "Bearer " + token}}};
    const auto run_handler = [&](const Case& c) -> std::optional<double> {
      const auto start = Clock::now();
      auto answer = handler.call_tool(c.tool, c.arguments, head);
      const double us = micros_since(start);
      if (answer.error || answer.result.value("isError", true)) return std::nullopt;
      return us;
    };
    const auto run_backend = [](const Case& c) -> std::optional<double> {
      const auto start = Clock::now();
      const bool ok = c.backend();
      const double us = micros_since(start);
      return ok ? std::optional(us) : std::nullopt;
    };

    // --- Latency: the three ways in turns, the order rotating so that none always runs on the
    // connections the one before warmed.
    Assistant assistant(port, token);
    std::vector<Samples> samples(cases.size());
    std::printf("%d iterations per tool, %d recordings in the list, report and transcript of one\n",
                iterations, kRecordings);
    for (int i = -kWarmUp; i < iterations; ++i) {
      for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        Samples& s = samples[k];
        std::optional<double> backend_us, handler_us, tool_us;
        for (int step = 0; step < 3; ++step) {
          switch ((step + i + 3 * kWarmUp) % 3) {
            case 0:
              backend_us = run_backend(c);
              break;
            case 1:
              handler_us = run_handler(c);
              break;
            default:
              tool_us = assistant.call(c.tool, c.arguments);
              break;
          }
        }
        if (!backend_us || !handler_us || !tool_us) {
          ++s.failed;
          continue;
        }
        if (i < 0) continue;
        s.backend.push_back(*backend_us);
        s.handler.push_back(*handler_us);
        s.tool.push_back(*tool_us);
        s.added.push_back(*tool_us - *backend_us);
        s.reply_bytes = assistant.last_bytes();
      }
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Samples& s = samples[k];
      std::printf("%s (%zu bytes of reply, %d failed)\n", cases[k].tool.c_str(), s.reply_bytes,
                  s.failed);
      print_row("backend", s.backend);
      print_row("handler", s.handler);
      print_row("tool over HTTP", s.tool);
      print_row("tool - backend", s.added);
      if (s.failed != 0) status = 1;
    }

    // --- Memory: tool calls from several kept-alive connections, list_recordings and get_report
    // in turn (a transcript call costs too much for 100000 of them in a minute; the latency runs
    // above made thousands). Figures after each quarter, so that the start-up of the threads and
    // connections shows apart from a steady growth.
    const Case* memory_cases[] = {&cases[0], &cases[2]};
    backend.reset_observations();
    const double rss_before_kib = mk::bench::status_kib(::getpid(), "VmRSS");
    std::printf(
        "memory %d tool calls (list_recordings, get_report) from %d connections: VmRSS "
        "%.0f KiB before\n",
        memory_calls, kMemoryThreads, rss_before_kib);
    std::atomic<int> ok{0};
    const auto memory_start = Clock::now();
    for (int quarter = 1; quarter <= 4; ++quarter) {
      const int calls = memory_calls * quarter / 4 - memory_calls * (quarter - 1) / 4;
      std::atomic<int> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kMemoryThreads; ++t) {
        threads.emplace_back([&] {
          Assistant a(port, token);
          for (int n = next.fetch_add(1); n < calls; n = next.fetch_add(1)) {
            const Case& c = *memory_cases[n % 2];
            if (a.call(c.tool, c.arguments)) ++ok;
            // The backend test server keeps every request it saw; that record is not ours.
            if (n % 1000 == 0) backend.reset_observations();
          }
        });
      }
      for (auto& t : threads) t.join();
      const double rss_kib = mk::bench::status_kib(::getpid(), "VmRSS");
      std::printf("  after %6d calls (%6d ok, %5.1f s): VmRSS %.0f KiB (%+.0f KiB)\n",
                  memory_calls * quarter / 4, ok.load(),
                  std::chrono::duration<double>(Clock::now() - memory_start).count(), rss_kib,
                  rss_kib - rss_before_kib);
    }
    if (ok.load() != memory_calls || events->failed() != 0) status = 1;
    server.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

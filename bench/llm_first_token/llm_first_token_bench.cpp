// llm_first_token_bench: what the chat adds to the backend's first-token time. The backend test
// server on loopback writes the first line of each answer at a moment it records; the run measures
// from that write to the "llm-chunk" event of that line reaching the page's emitter, through the
// real `llm_ask` (backend client, stream pool, line reader, record writer). Prints the median,
// p95 and p99 over many answers, and the whole answer's time for scale.
//
//   build/bench/llm_first_token/llm_first_token_bench [answers]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/llm.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// `llm_ask` starts no background work; the call only needs an executor to hold.
class NoExecutor final : public mk::rt::Executor {
 public:
  void spawn_blocking(std::function<void()> fn) override { fn(); }
  void spawn_long(std::string, std::function<void()> fn) override { fn(); }
  void after(std::chrono::steady_clock::duration, std::function<void()>) override {}
  const mk::rt::Clock& clock() const override { return mk::rt::system_clock(); }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const char* name, const std::vector<double>& us) {
  std::printf("%-40s median %8.1f us  p95 %8.1f us  p99 %8.1f us  max %8.1f us  (%zu runs)\n", name,
              percentile(us, 0.5), percentile(us, 0.95), percentile(us, 0.99), percentile(us, 1.0),
              us.size());
}

std::string line(const nlohmann::json& piece) { return "data: " + piece.dump() + "\n"; }

}  // namespace

int main(int argc, char** argv) {
  const int answers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  mk::testing::FakeBackend backend;
  const auto user = backend.add_user("bench@example.com", "Bench");
  const auto pair = backend.issue_tokens(user);
  backend.set_chat("conf-1", "{}");

  mk::api::ApiClientOptions options;
  options.base_url = backend.url();
  options.proxy = std::make_shared<mk::api::SystemProxy>(
      [] { return mk::api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
  auto tokens = std::make_shared<mk::auth::TokenStore>();
  tokens->set_tokens(pair.access_token, pair.refresh_token);
  auto state = mk::AppState::create(std::make_shared<mk::api::ApiClient>(tokens, options), tokens,
                                    nullptr, std::filesystem::temp_directory_path(), nullptr);
  const mk::commands::Injector injector{
      .app_state = [&](mk::shell::Application*) { return state; },
      .call_detector = [](mk::shell::Application*) { return nullptr; }};
  NoExecutor executor;

  // A realistic answer: the first piece, then forty more text pieces and the end.
  std::vector<std::string> pieces = {line({{"text", "The"}})};
  for (int i = 0; i < 40; ++i) pieces.push_back(line({{"text", " word" + std::to_string(i)}}));
  pieces.push_back(line({{"text", ""}, {"done", true}}));

  std::vector<double> first_token_us;
  std::vector<double> whole_us;
  int failed = 0;
  for (int run = 0; run <= answers; ++run) {
    std::atomic<Clock::rep> first_sent{0};
    Clock::time_point first_seen{};
    bool seen = false;
    backend.queue_chat_stream({.pieces = pieces, .on_piece = [&first_sent](std::size_t i) {
                                 if (i == 0)
                                   first_sent.store(Clock::now().time_since_epoch().count());
                               }});
    const nlohmann::json args = {{"confId", "conf-1"},
                                 {"question", "What was decided?"},
                                 {"regenerate", false},
                                 {"requestId", "r-" + std::to_string(run)}};
    mk::commands::Call call("llm_ask", args, nullptr, injector, executor);
    const auto started = Clock::now();
    mk::commands::Answer answer = mk::commands::llm::Ask::run_with(
        call, mk::commands::llm::Emit([&](std::string_view, const nlohmann::ordered_json&) {
          if (!seen) {
            first_seen = Clock::now();
            seen = true;
          }
        }));
    const auto ended = Clock::now();
    if (!answer.is_value() || !seen) {
      ++failed;
      continue;
    }
    if (run == 0) continue;  // warm-up: the first connection and libcurl's start-up
    const Clock::time_point sent{Clock::duration(first_sent.load())};
    first_token_us.push_back(std::chrono::duration<double, std::micro>(first_seen - sent).count());
    whole_us.push_back(std::chrono::duration<double, std::micro>(ended - started).count());
  }

  std::printf("llm_first_token_bench: %d answers of %zu lines over loopback\n", answers,
              pieces.size());
  print("first line written -> llm-chunk emitted", first_token_us);
  print("whole llm_ask call", whole_us);
  if (failed > 0) std::printf("FAILED runs: %d\n", failed);
  return failed > 0 ? 1 : 0;
}

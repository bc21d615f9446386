// api_endless_bench: answers without an end, each kind read by 8 calls at once against the backend
// test server on loopback: a recording's record, a recordings page announced as 1 TiB, an error
// answer, the chat stream's error answer and a chunk upload's reply. Prints how each call ended,
// how long the 8 took, and the process's peak resident memory after each kind (the server runs in
// the same process, so its share is in the figure too). A chunk's calls also ask whether the
// backend holds the chunk, and those questions may draw some of the endless answers.
//
//   build/bench/api_endless/api_endless_bench [calls]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/conferences.hpp"
#include "api/llm.hpp"
#include "api/upload.hpp"
#include "auth/token_store.hpp"
#include "common/proc_stats.hpp"
#include "fake_backend/fake_backend.hpp"
#include "support/backend_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Kind {
  const char* name;
  int status;
  const char* path_prefix;
  bool announce_length;
  std::function<std::string(const mk::api::ApiClient&)> call;
};

template <class T>
std::string outcome(const mk::Result<T>& r) {
  return r.ok() ? "ok" : r.error().debug();
}

double peak_mib() { return mk::bench::status_kib(getpid(), "VmHWM") / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 8;
  mk::testing::FakeBackend backend;
  const auto user = backend.add_user("anna@example.com", "Anna");
  const auto pair = backend.issue_tokens(user);
  auto tokens = std::make_shared<mk::auth::TokenStore>();
  tokens->set_tokens(pair.access_token, pair.refresh_token);
  mk::api::ApiClient client(tokens, mk::testing::backend_client_options(backend.url()));

  const Kind kinds[] = {
      {"a recording (200, chunked)", 200, "/get-conference", false,
       [](const auto& c) { return outcome(mk::api::get_conference(c, "c1")); }},
      {"a page announced as 1 TiB", 200, "/organizations", true,
       [](const auto& c) {
         return outcome(mk::api::get_conferences(c, "org", mk::api::ConferencesQuery{}));
       }},
      {"an error answer (502)", 502, "/get-conference", false,
       [](const auto& c) { return outcome(mk::api::get_conference(c, "c1")); }},
      {"the chat stream's error (500)", 500, "/llm/ask-stream", false,
       [](const auto& c) {
         return outcome(mk::api::llm_ask_stream(
             c, mk::api::models::LlmAskRequest{.guid = "c1", .question = "q"},
             mk::rt::CancellationToken(), {}));
       }},
      {"a chunk's reply (500)", 500, "/conference_order/upload_file", false,
       [](const auto& c) {
         mk::rt::CancellationToken cancel;
         cancel.cancel();  // no second try: the figure is for one endless reply
         return outcome(
             mk::api::upload_chunk(c, std::string(1000, 'a'), 1, 1, "d1", "a.mp3", cancel));
       }},
  };
  std::printf("peak resident memory at start: %.1f MiB\n", peak_mib());
  for (const Kind& kind : kinds) {
    backend.endless_next(kind.status, calls, kind.path_prefix, kind.announce_length);
    std::vector<std::string> outcomes(static_cast<std::size_t>(calls));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&, i] { outcomes[static_cast<std::size_t>(i)] = kind.call(client); });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::map<std::string, int> tally;
    for (const auto& o : outcomes) ++tally[o];
    std::printf("%-32s %d calls in %6.3f s  peak %7.1f MiB\n", kind.name, calls, seconds,
                peak_mib());
    for (const auto& [o, n] : tally) std::printf("    %d x %s\n", n, o.c_str());
  }
  return 0;
}

// api_client_bench: small GETs through the backend client against the backend test server on
// loopback, 1000 one after another and 1000 from 16 threads, beside the curl program doing the
// same sequential requests over one kept-alive connection. Prints requests per second and how many
// TCP connections the server saw.
//
//   build/bench/api_client/api_client_bench [requests]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "fake_backend/fake_backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Number of worker threads in the concurrent run; they share one client and one request counter,
// so the total number of requests stays at `requests` whatever this is.
constexpr int kThreads = 16;

// One run's results: wall time, successful requests, and the TCP connections the server counted
// since its last reset.
struct Figures {
  double seconds = 0;
  int ok = 0;
  std::size_t connections = 0;
};

void print(const char* name, int requests, const Figures& f) {
  // The rate divides the requested count, not the successes, by the time, and prints 0 when no
  // time was measured.
  std::printf("%-34s %6d requests  %6d ok  %9.0f req/s  %4zu TCP connections\n", name, requests,
              f.ok, f.seconds > 0 ? requests / f.seconds : 0.0, f.connections);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0, which gives zero requests.
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  mk::testing::FakeBackend backend;
  mk::api::ApiClientOptions options;
  options.base_url = backend.url();
  options.payment_base_url = backend.url();
  options.proxy = std::make_shared<mk::api::SystemProxy>(
      [] { return mk::api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
  mk::api::ApiClient client(nullptr, options);
  // One GET of /health, sent once, reduced to whether it succeeded; every thread calls this same
  // lambda.
  auto get = [&] { return client.send_once(client.get("/health")).ok(); };

  get();  // warm-up: the first connection and libcurl's start-up
  // Clears the server's counters so the warm-up connection is not counted in the sequential
  // figure.
  backend.reset_observations();

  Figures sequential;
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) sequential.ok += get() ? 1 : 0;
  sequential.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sequential.connections = backend.connections_seen();
  backend.reset_observations();

  Figures concurrent;
  std::atomic<int> next{0};
  std::atomic<int> ok{0};
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < requests) ok += get() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  concurrent.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  concurrent.ok = ok.load();
  concurrent.connections = backend.connections_seen();
  backend.reset_observations();

  Figures curl;
  // The doubled braces keep curl's %{http_code} out of fmt's hands; the [1-N] range makes one curl
  // process fetch N URLs, and grep -c counts the 200 lines.
  const std::string command = fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}\\n' '{}/health?i=[1-{}]' | grep -c '^200$'",
      backend.url(), requests);
  start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe != nullptr) {
    // If the pipe yields no number, the curl success count is 0; the time includes starting the
    // shell and curl.
    if (std::fscanf(pipe, "%d", &curl.ok) != 1) curl.ok = 0;
    ::pclose(pipe);
  }
  curl.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl.connections = backend.connections_seen();

  std::printf("backend client against the backend test server on %s\n", backend.url().c_str());
  print("ApiClient, sequential", requests, sequential);
  print(fmt::format("ApiClient, {} threads", kThreads).c_str(), requests, concurrent);
  print("curl program, sequential keep-alive", requests, curl);
  std::printf("connection reuse (sequential, at most 8 per host): %s\n",
              sequential.connections <= 8 ? "yes" : "NO");
  // The exit status is 0 only when every ApiClient request in both runs succeeded; the curl
  // figures do not affect it.
  return sequential.ok == requests && concurrent.ok == requests ? 0 : 1;
}

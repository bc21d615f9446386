// What the two page round-trip benchmarks share: a one-page asset provider, a main-loop pump, a
// script evaluation in the page (both as the tests have them, with longer waits), the intervals
// between recorded arrivals and the printed figures. Main thread only (GTK).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/application.hpp"
#include "support/main_loop.hpp"

namespace mk::bench {

using Clock = std::chrono::steady_clock;

// A small page that loads "/bench.js", which holds `script`.
class BenchPages final : public shell::AssetProvider {
 public:
  explicit BenchPages(std::string script) : script_(std::move(script)) {}
  std::optional<shell::Asset> serve(std::string_view path) const override {
    if (path == "bench.js") return shell::Asset{.bytes = script_, .mime_type = "text/javascript"};
    return shell::Asset{
        .bytes = kPage, .mime_type = "text/html", .content_security_policy = "default-src 'self'"};
  }

 private:
  static constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/bench.js"></script></head><body>bench</body></html>)";
  std::string script_;
};

// Runs the main loop until `done` holds, at most 120 s; whether it holds.
inline bool pump_until(const std::function<bool()>& done) {
  return testing::pump_until(done, std::chrono::seconds(120));
}

// The value of `script` (a function body) in the "main" window's page.
inline Result<nlohmann::json> eval(shell::Application& app, const std::string& script) {
  return testing::evaluate(app, "main", script, std::chrono::seconds(120));
}

// Milliseconds between consecutive `arrivals`: each one full round trip.
inline std::vector<double> intervals_ms(const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> ms;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  return ms;
}

// One line: `what` padded to `width`, then the count, median, 90th and 99th percentile.
inline void print_stats(const std::string& what, std::vector<double> ms, int width) {
  if (ms.empty()) {
    std::printf("%-*s no samples\n", width, what.c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("%-*s n=%zu  median %.3f ms  p90 %.3f ms  p99 %.3f ms\n", width, what.c_str(),
              ms.size(), at(0.5), at(0.9), at(0.99));
}

}  // namespace mk::bench

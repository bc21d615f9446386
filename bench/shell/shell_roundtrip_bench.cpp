// Round trips of page commands through the real web view, and a window's time to first paint.
//
// Under a private Xvfb: one window with a small page; the page makes N sequential calls of a
// command answered at once on the main thread and of one answered from another thread (as the
// dispatcher's tasks are). The time between two calls arriving here is one full round trip (the
// answer back into the page, the page's next call back here); the page's own clock is too coarse.
// Also: an event sent to the page until its listener calls back, and a window's time to its
// first frame. Prints median, 90th and 99th percentile in milliseconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "common/shell_roundtrip.hpp"
#include "rt/thread.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace mk;
using bench::Clock;
using bench::eval;
using bench::print_stats;
using bench::pump_until;
using nlohmann::json;

constexpr int kCalls = 2000;

constexpr const char* kScript = R"(
requestAnimationFrame(function () { window.__MK__.invoke('painted'); });
window.timeCalls = async function (cmd, n) {
  for (let i = 0; i < n; i++) await window.__MK__.invoke(cmd, { i: i });
  return n;
};
)";

// One worker thread that answers the "task" calls, as the runtime's workers would.
class Worker {
 public:
  Worker() : thread_(rt::spawn_named("bench-worker", [this] { run(); })) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;
};

}  // namespace

int main() {
  auto desktop = testing::PrivateDesktop::start();
  if (!desktop.ok()) {
    std::fprintf(stderr, "no test desktop: %s\n", desktop.error().message().c_str());
    return 1;
  }
  setenv("MK_TEST_AUTOMATION", "1", 1);
  Worker worker;
  std::optional<Clock::time_point> painted;
  std::optional<Clock::time_point> event_seen;
  std::vector<Clock::time_point> arrivals;

  shell::ApplicationOptions o;
  o.info = {.name = "Bench", .version = "0", .identifier = "ru.mirekoda.bench"};
  o.data_dir = desktop.value()->data_dir() / "bench";
  o.assets = std::make_shared<bench::BenchPages>(kScript);
  o.command_sink = [&](shell::CommandCall call) {
    if (call.cmd == "at_once") {
      arrivals.push_back(Clock::now());
      call.reply.resolve(nullptr);
    } else if (call.cmd == "task") {
      arrivals.push_back(Clock::now());
      worker.post([reply = call.reply] { reply.resolve(nullptr); });
    } else if (call.cmd == "event_seen") {
      event_seen = Clock::now();
      call.reply.resolve(nullptr);
    } else if (call.cmd == "painted") {
      if (!painted) painted = Clock::now();
      call.reply.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  o.capability_check = [](const shell::CallOrigin&, std::string_view key) {
    return key == "plugin:event|listen" ? std::optional<shell::CommandScope>(shell::CommandScope{})
                                        : std::nullopt;
  };
  auto app = shell::Application::create(std::move(o));
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().message().c_str());
    return 1;
  }
  if (!app.value()->start({}).ok()) return 1;

  shell::WindowConfig main{
      .label = "main", .url = "index.html", .title = "Bench", .size = {1100, 720}};
  auto created_at = Clock::now();
  if (!app.value()->create_window(main).ok()) return 1;
  if (!pump_until([&] { return painted.has_value(); })) return 1;
  std::printf("%-34s %.1f ms\n", "window created -> first frame",
              std::chrono::duration<double, std::milli>(*painted - created_at).count());

  for (const char* cmd : {"at_once", "task"}) {
    std::string run = std::string("return await window.timeCalls('") + cmd + "', ";
    if (!eval(*app.value(), run + "200);").ok()) return 1;  // warm up
    arrivals.clear();
    if (!eval(*app.value(), run + std::to_string(kCalls) + ");").ok()) return 1;
    print_stats(std::string("round trip, ").append(cmd), bench::intervals_ms(arrivals), 34);
  }

  // Events: native emit until the page's listener has called back.
  auto listening = eval(*app.value(),
                        "await window.__MK__.listen('bench', () => window.__MK__.invoke("
                        "'event_seen')); return true;");
  if (!listening.ok()) {
    std::fprintf(stderr, "listen: %s\n", listening.error().message().c_str());
    return 1;
  }
  std::vector<double> event_ms;
  for (int i = 0; i < 500; ++i) {
    event_seen.reset();
    auto t0 = Clock::now();
    app.value()->emit("bench", json{{"i", i}});
    if (!pump_until([&] { return event_seen.has_value(); })) return 1;
    event_ms.push_back(std::chrono::duration<double, std::milli>(*event_seen - t0).count());
  }
  print_stats("event to page + call back", event_ms, 34);
  app.value().reset();
  return 0;
}

// Round trips of the system's own commands through the real web view and the real command
// dispatcher, and the real program's time from its start to the main window's first paint.
//
// Under a private Xvfb. A small page calls one command N times in a row: `busy_end` (answered at
// once on the main thread) and `i18n_get_locale` (a task on the blocking pool). The time between
// two calls reaching the dispatcher is one full round trip: the answer back into the page and the
// page's next call (the page's own clock is too coarse for this). Then the program itself is
// started several times with an empty home, and the time from the spawn to the first frame that
// shows its page's content is printed. Figures: median, 90th and 99th percentile, milliseconds.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "calldetect/calldetect.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "common/shell_roundtrip.hpp"
#include "integration/app/program.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "state/app_state.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace mk;
using bench::Clock;
using bench::eval;
using bench::print_stats;
using bench::pump_until;
using nlohmann::json;

constexpr int kCalls = 2000;
constexpr int kWarmUpCalls = 200;
constexpr int kStarts = 5;

constexpr const char* kScript = R"(
window.timeCalls = async function (cmd, args, n) {
  for (let i = 0; i < n; i++) await window.__MK__.invoke(cmd, args);
  return n;
};
)";

// The first frame drawn once the page has put its content into its root element, as wall-clock
// milliseconds since 1970, or null while the root is still empty. (The web view keeps no paint
// timing entries; polling every 10 ms finds the content, and the next animation frame is the
// paint that shows it.)
constexpr const char* kFirstPaint =
    "if (!((document.getElementById('root')?.childElementCount ?? 0) > 0)) return null; "
    "return await new Promise(r => requestAnimationFrame(() => "
    "r(performance.timeOrigin + performance.now())));";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts the real program `kStarts` times; spawn to first contentful paint of "main".
std::vector<double> start_to_first_paint() {
  std::vector<double> ms;
  for (int run = 0; run < kStarts; ++run) {
    double spawned = epoch_ms();
    auto program = testing::Program::start(MK_PROGRAM_PATH);
    if (!program.ok()) {
      std::fprintf(stderr, "start: %s\n", program.error().message().c_str());
      break;
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      auto painted = program.value()->client().eval("main", kFirstPaint);
      if (painted.ok() && painted.value().is_number()) {
        ms.push_back(painted.value().get<double>() - spawned);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return ms;
}

}  // namespace

int main() {
  auto desktop = testing::PrivateDesktop::start();
  if (!desktop.ok()) {
    std::fprintf(stderr, "no test desktop: %s\n", desktop.error().message().c_str());
    return 1;
  }

  // The real program first, while nothing else runs here.
  print_stats("program start -> main window first paint", start_to_first_paint(), 44);

  setenv("MK_TEST_AUTOMATION", "1", 1);
  unsetenv("MK_TEST_AUTOMATION_SOCKET");
  rt::AsyncRuntime runtime;
  commands::Dispatcher dispatcher(commands::all_rows(), commands::Injector::from_shell(), runtime);
  std::string timed;  // the command whose arrivals are recorded
  std::vector<Clock::time_point> arrivals;

  const auto data_dir = desktop.value()->data_dir() / "bench";
  std::filesystem::create_directories(data_dir);
  shell::ApplicationOptions o;
  o.info = {.name = "Bench", .version = "0", .identifier = "ru.mirekoda.bench"};
  o.data_dir = data_dir;
  o.assets = std::make_shared<bench::BenchPages>(kScript);
  o.windows = {shell::WindowConfig{
      .label = "main", .url = "index.html", .title = "Bench", .size = {1100, 720}}};
  o.command_sink = [&](shell::CommandCall call) {
    if (call.cmd == timed) arrivals.push_back(Clock::now());
    return dispatcher.dispatch(std::move(call));
  };
  auto app = shell::Application::create(std::move(o));
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().message().c_str());
    return 1;
  }
  app.value()->manage(
      AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, data_dir, nullptr));
  app.value()->manage(std::make_shared<calldetect::CallDetectorHandle>());
  if (!app.value()->start({}).ok()) return 1;
  if (!pump_until([&] {
        auto ready = eval(*app.value(), "return typeof window.timeCalls === 'function'");
        return ready.ok() && ready.value() == true;
      })) {
    return 1;
  }

  struct Case {
    const char* label;
    const char* cmd;
    const char* args;
  };
  const Case cases[] = {
      {"round trip, at once (busy_end)", "busy_end", "{id: 0}"},
      {"round trip, task (i18n_get_locale)", "i18n_get_locale", "{}"},
  };
  for (const auto& c : cases) {
    timed = c.cmd;
    std::string call =
        std::string("return await window.timeCalls('") + c.cmd + "', " + c.args + ", ";
    auto warm = eval(*app.value(), call + std::to_string(kWarmUpCalls) + ");");
    if (!warm.ok()) {
      std::fprintf(stderr, "%s: %s\n", c.cmd, warm.error().message().c_str());
      return 1;
    }
    arrivals.clear();
    if (!eval(*app.value(), call + std::to_string(kCalls) + ");").ok()) return 1;
    print_stats(c.label, bench::intervals_ms(arrivals), 44);
  }
  app.value().reset();
  desktop.value().reset();
  std::fflush(stdout);
  // The runtime's threads may still be parked in their pools; the process ends here.
  _exit(0);
}

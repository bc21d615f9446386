// Prints how long the real program takes from a click on a recording's row in the list to its
// transcript painted, for a three-hour meeting (about 1.5 MB of speeches) served by the backend
// test server on loopback: the first speeches on screen, and every speech on screen. The program
// runs under a private Xvfb, D-Bus session and Secret Service, signed in as a person does it. The
// page measures itself (performance.now), so the automation socket's polling adds nothing.
//
//   build/bench/library_open/bench_library_open [--runs 5]
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int g_runs = 5;

// Clicks the row titled `title`, opens the transcript panel when the view shows it closed, and
// resolves with the milliseconds until the first speeches and until `count` speeches are painted
// (two animation frames after they are in the page, so the frame is drawn).
constexpr const char* kOpenAndTime = R"js(
const row = [...document.querySelectorAll('[data-testid="list-row"]')]
    .find((r) => r.innerText.includes(TITLE));
if (!row) throw new Error('no row');
const frames = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
const t0 = performance.now();
row.click();
let toggled = false, first = null;
for (;;) {
  await new Promise((ok) => requestAnimationFrame(ok));
  if (performance.now() - t0 > 120000) throw new Error('not painted');
  const ready = document.querySelector('[data-testid="transcript-ready"]');
  if (!ready && !toggled && document.querySelector('[data-view="conference"][data-phase="ready"]')
      && !document.querySelector('[data-testid="transcript-panel"]')) {
    const toggle = document.querySelector('[data-testid="transcript-toggle"]');
    if (toggle) { toggle.click(); toggled = true; }
  }
  if (ready && first === null) { await frames(); first = performance.now() - t0; }
  if (ready && ready.querySelectorAll('[data-testid="speech"]').length >= COUNT) {
    await frames();
    return { first, all: performance.now() - t0 };
  }
}
)js";

class LibraryOpenBench : public EndToEnd {};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(LibraryOpenBench, ThreeHourMeeting) {
  const std::string org = "personal-" + std::to_string(demo_);
  const std::string title = "Квартальное планирование";
  const std::string guid =
      backend_.add_library_recording(org, json{{"topic", title}, {"duration", 10800}}.dump());
  backend_.seed_transcript(guid, 3h, 6);
  const auto speeches = json::parse(*backend_.speeches_of(guid));
  std::printf("transcript: %zu speeches, %.2f MB\n", speeches.size(),
              static_cast<double>(backend_.speeches_of(guid)->size()) / 1e6);

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("bench-library-"));
  ASSERT_TRUE(wait_for("document.body.innerText.includes(" + json(title).dump() + ")", 60s));

  std::string script = kOpenAndTime;
  script.replace(script.find("TITLE"), 5, json(title).dump());
  script.replace(script.find("COUNT"), 5, std::to_string(speeches.size()));
  std::vector<double> first, all;
  for (int i = 0; i < g_runs; ++i) {
    const json t = run(script);
    ASSERT_TRUE(t.is_object()) << t.dump();
    first.push_back(t["first"].get<double>());
    all.push_back(t["all"].get<double>());
    std::printf("run %d: first speeches painted %.0f ms, all %zu painted %.0f ms\n", i + 1,
                first.back(), speeches.size(), all.back());
    // Back to the list for the next run.
    run("press('[data-testid=\"conference-back\"]'); return null;");
    ASSERT_TRUE(wait_for("present('[data-testid=\"list-row\"]')", 60s));
  }
  std::printf("median of %d: first speeches %.0f ms, whole transcript %.0f ms\n", g_runs,
              median(first), median(all));
}

}  // namespace
}  // namespace mk::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0)
      mk::testing::g_runs = std::max(1, std::atoi(argv[i + 1]));
  }
  return RUN_ALL_TESTS();
}

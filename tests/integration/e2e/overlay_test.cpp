// The recording overlay in the real program: a recording started from the panel (private Xvfb,
// PulseAudio with a tone on each side, the backend test server) shows the window "overlay", whose
// page draws the running recording — the red indicator, a running time and both levels moving —
// and whose stop button ends the recording. Its screenshot lands in artefacts/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kArtefacts = MK_TEST_ARTEFACT_DIR;

class OverlayEndToEnd : public RecordingEndToEnd {
 protected:
  // Polls `script` in the window "overlay" until it returns true; the last value otherwise.
  ::testing::AssertionResult overlay_holds(const std::string& script,
                                           std::chrono::seconds timeout = 60s) {
    json last;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto value = program_->client().eval("overlay", script);
      if (value.ok() && value.value() == true) return ::testing::AssertionSuccess();
      last = value.ok() ? value.value() : json(value.error().message());
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "overlay page: " << last.dump();
  }
};

// The bar's state as the page drew it.
constexpr const char* kDrawn = R"(
  const bar = document.querySelector('[data-testid="overlay-bar"]');
  if (!bar) return 'no bar';
  const meter = (side) => Number(bar.querySelector(`[data-testid="overlay-meter-${side}"]`)
                                   ?.getAttribute('data-percent') ?? -1);
  const time = bar.querySelector('[data-testid="overlay-time"]')?.textContent ?? '';
  const drawn = { indicator: bar.dataset.indicator, time, mic: meter('mic'), sys: meter('sys') };
  return (drawn.indicator === 'recording' && /^\d\d:\d\d$/.test(time) && time !== '00:00' &&
          drawn.mic > 0 && drawn.sys > 0) || JSON.stringify(drawn);
)";

TEST_F(OverlayEndToEnd, TheOverlayDrawsTheRunningRecordingAndStopsIt) {
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("overlay-"));
  const std::string id = start_recording("overlay-");
  ASSERT_FALSE(id.empty());

  json window;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    auto state = program_->client().window("overlay");
    ASSERT_TRUE(state.ok()) << state.error().message();
    window = state.value();
    if (window.value("visible", false)) break;
  }
  ASSERT_TRUE(window.value("visible", false)) << "the overlay was not shown: " << window.dump();
  EXPECT_EQ(window.value("url", std::string()).find("menu="), std::string::npos) << window.dump();

  wait_recorded(2000);
  ASSERT_TRUE(overlay_holds(kDrawn));
  const fs::path png = kArtefacts / "overlay-recording.png";
  const Status taken = program_->client().snapshot("overlay", png);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_GT(fs::file_size(png), 0u);

  // The bar's stop button ends the recording: its draft is written.
  const auto pressed = program_->client().eval(
      "overlay", "document.querySelector('[data-testid=\"overlay-stop\"]').click(); return true;");
  ASSERT_TRUE(pressed.ok()) << pressed.error().message();
  const fs::path dir = draft_dir(id);
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(wait_file(dir / "meta.json")) << "no meta.json in " << dir;
}

}  // namespace
}  // namespace mk::testing

// The recording overlay in the real program: a recording started from the panel (private Xvfb,
// PulseAudio with a tone on each side, the backend test server) shows the window "overlay", whose
// page draws the running recording — the red indicator, a running time and both levels moving —
// whose microphone button opens the device menu, and whose stop button ends the recording. Its
// screenshot lands in artefacts/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kArtefacts = MK_TEST_ARTEFACT_DIR;

class OverlayEndToEnd : public RecordingEndToEnd {};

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

// Counts the "audio-level" events that reach the overlay's page, beside the page's own listener,
// so that a failure tells levels that never came from levels that came silent.
// Returns false until the page has its channel.
constexpr const char* kCountLevels = R"(
  if (!window.__MK__) return false;
  if (window.__levels) return true;
  window.__levels = { count: 0, last: null, listening: false };
  window.__MK__.listen('audio-level', (m) => { window.__levels.count++; window.__levels.last = m.payload; })
      .then(() => { window.__levels.listening = true; },
            (e) => { window.__levels.listening = String(e); });
  return true;
)";

TEST_F(OverlayEndToEnd, TheOverlayDrawsTheRunningRecordingAndStopsIt) {
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("overlay-"));
  const std::string id = start_recording("overlay-");
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(window_shown("overlay"));
  auto state = program_->client().window("overlay");
  ASSERT_TRUE(state.ok()) << state.error().message();
  const json window = state.value();
  EXPECT_EQ(window.value("url", std::string()).find("menu="), std::string::npos) << window.dump();

  ASSERT_TRUE(window_holds("overlay", kCountLevels));
  wait_recorded(2000);
  const auto drawn = window_holds("overlay", kDrawn);
  if (!drawn) {
    const auto levels = program_->client().eval("overlay", "return window.__levels;");
    ADD_FAILURE() << "levels that reached the page: "
                  << (levels.ok() ? levels.value().dump() : levels.error().message()) << "\n"
                  << program_log();
  }
  ASSERT_TRUE(drawn);
  // What a bar opened now would read: everything it draws, both devices delivering.
  const json fetched = command("recording_get_overlay_state");
  ASSERT_TRUE(fetched.contains("value")) << fetched.dump();
  const json& overlay = fetched["value"];
  EXPECT_EQ(overlay.value("status", ""), "recording") << overlay.dump();
  EXPECT_EQ(overlay.value("mic_lost", true), false) << overlay.dump();
  EXPECT_EQ(overlay.value("system_lost", true), false) << overlay.dump();
  const fs::path png = kArtefacts / "overlay-recording.png";
  const Status taken = program_->client().snapshot("overlay", png);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_GT(fs::file_size(png), 0u);

  // The microphone's menu opens with its devices. Its window may not listen to the language
  // switch, and the refusal is in the program's log rather than lost.
  const auto opened = program_->client().eval(
      "overlay", "document.querySelector('[data-testid=\"overlay-mic\"]').click(); return true;");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE(window_shown("overlay-menu"));
  ASSERT_TRUE(window_holds(
      "overlay-menu",
      "return document.querySelectorAll('[data-testid=\"overlay-menu-device\"]').length > 0;"));
  EXPECT_TRUE(wait_until([this] {
    return program_log().find("[frontend] listen locale-changed refused") != std::string::npos;
  })) << program_log();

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

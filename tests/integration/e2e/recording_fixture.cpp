/*
 * Plays one sine tone into a private PulseAudio daemon's output and another into its virtual
 * microphone, then drives the program's panel through page scripts to start a recording and read
 * its published progress. Every page script is prefixed with kRecordingHelpers, so watch(),
 * recorded(), offering() and pick() are in scope for it. SetUp must have started the daemon and
 * players before start_recording runs. The free functions at the end poll every 20 ms for a
 * condition or a file, and read a draft's meta.json.
 */
#include "integration/e2e/recording_fixture.hpp"

#include <fstream>
#include <thread>

#include "integration/e2e/sound.hpp"

#include <X11/keysym.h>

namespace mk::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// SetUp writes each tone once at this length, so a player cannot reach the end of its file and
// fall silent partway through a case.
constexpr double kToneSeconds = 600;  // longer than any case
}  // namespace

// watch() registers its listeners only once per page, guarded by window.__e2e; pick() sets the
// value through the prototype's setter and then dispatches a bubbling change event, so listeners
// on the select see the pick as a user's choice.
const char* const kRecordingHelpers = R"js(
const watch = async () => {
  if (window.__e2e) return;
  window.__e2e = { started: null, progress: null, states: [] };
  await window.__MK__.listen('recording-started', (m) => { window.__e2e.started = m.payload; });
  await window.__MK__.listen('recording-progress', (m) => { window.__e2e.progress = m.payload; });
  await window.__MK__.listen('recording-state-changed', (m) => { window.__e2e.states.push(m.payload); });
};
const recorded = () => window.__e2e?.progress?.elapsed_ms ?? 0;
const offering = (name) => [...document.querySelectorAll('select')]
    .find((s) => [...s.options].some((o) => o.textContent.includes(name)));
const pick = (name) => {
  const list = offering(name);
  if (!list) throw new Error('no list offers ' + name);
  const option = [...list.options].find((o) => o.textContent.includes(name));
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(list, option.value);
  list.dispatchEvent(new Event('change', { bubbles: true }));
  return option.value;
};
)js";

void RecordingEndToEnd::SetUp() {
  EndToEnd::SetUp();
  // The base setup may have skipped or failed, and the steps below use its desktop.
  if (IsSkipped() || HasFatalFailure()) return;
  if (auto missing = missing_programs({"pulseaudio", "paplay", "pactl", "ffmpeg"})) {
    GTEST_SKIP() << *missing;
  }
  pa_ = test::PulseDaemon::start();
  ASSERT_TRUE(pa_) << test::PulseDaemon::last_error();
  tones_ = desktop_->root() / "tones";
  fs::create_directories(tones_);
  test::write_sine_wav(tones_ / "system.wav", kSystemTone, 0.3, kToneSeconds);
  test::write_sine_wav(tones_ / "mic.wav", kMicTone, 0.3, kToneSeconds);
  ASSERT_NO_FATAL_FAILURE(play_both_sides());
}

// The program goes first, so it is gone before the players and the sound server it records from.
void RecordingEndToEnd::TearDown() {
  program_.reset();
  stop_both_sides();
  pa_.reset();
  EndToEnd::TearDown();
}

void RecordingEndToEnd::play_both_sides() {
  stop_both_sides();
  system_player_ = pa_->play_into("spk_a", tones_ / "system.wav", kPlayerLatencyMs);
  mic_player_ = pa_->play_into_mic(tones_ / "mic.wav", kPlayerLatencyMs);
  ASSERT_GT(system_player_, 0);
  ASSERT_GT(mic_player_, 0);
}

void RecordingEndToEnd::stop_both_sides() {
  // pa_ is null when SetUp skipped or failed before starting the daemon.
  if (!pa_) return;
  pa_->stop_player(system_player_);
  pa_->stop_player(mic_player_);
}

json RecordingEndToEnd::page(const std::string& script) {
  return run(std::string(kRecordingHelpers) + script);
}

::testing::AssertionResult RecordingEndToEnd::page_holds(const std::string& condition,
                                                         std::chrono::milliseconds timeout) {
  // The helpers and the condition are wrapped in a function body, so the helpers' declarations
  // stay local to each evaluation and the condition's value is what gets returned.
  return wait_for("(() => { " + std::string(kRecordingHelpers) + " return " + condition + "; })()",
                  timeout);
}

std::string RecordingEndToEnd::start_recording(const std::string& shots,
                                               std::chrono::steady_clock::time_point* pressed) {
  EXPECT_TRUE(keyboard_->focus_window_of(program_->pid()));
  // The listeners are installed before Ctrl+R, so the "recording-started" event cannot arrive
  // before anything is listening for it.
  page("await watch(); return null;");
  EXPECT_TRUE(keyboard_->press(XK_r, XK_Control_L));
  if (auto set_up = page_holds("enabled('Начать запись')"); !set_up) {
    ADD_FAILURE() << "Ctrl+R did not open the panel's set-up: " << set_up.message();
    return {};
  }
  // The device lists fill from the sound server after the button is ready.
  EXPECT_TRUE(page_holds("!!offering('Test Speakers A') && !!offering('Test Microphone')"));
  EXPECT_EQ(page("pick('Test Speakers A'); pick('Test Microphone'); return true;"), true);
  EXPECT_TRUE(page_holds("enabled('Начать запись')"));
  screenshot(shots + "set-up");
  // The time is taken before the click, so a delay measured from it includes the click itself.
  if (pressed != nullptr) *pressed = std::chrono::steady_clock::now();
  page("click('Начать запись'); return null;");
  if (auto running = page_holds("window.__e2e.started !== null && enabled('Пауза')"); !running) {
    ADD_FAILURE() << "the recording did not start: " << running.message();
    return {};
  }
  const json started = page("return window.__e2e.started;");
  EXPECT_EQ(started.value("include_mic", false), true) << started.dump();
  return started.value("id", std::string());
}

std::uint64_t RecordingEndToEnd::wait_recorded(std::uint64_t ms) {
  // Allows 120 s, twice the default of page_holds.
  EXPECT_TRUE(page_holds("recorded() >= " + std::to_string(ms), 120s));
  return recorded();
}

std::uint64_t RecordingEndToEnd::recorded() {
  const json value = page("return recorded();");
  // Any value that is not an unsigned number, such as a failed script's result, reads as 0.
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

fs::path RecordingEndToEnd::draft_dir(const std::string& id) const {
  if (id.empty()) return {};
  std::error_code ec;
  // The error_code overloads end the walk at the first error instead of throwing, and the result
  // is then an empty path.
  for (auto it = fs::recursive_directory_iterator(desktop_->root(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == id && fs::exists(it->path() / "recording.mp3")) {
      return it->path();
    }
  }
  return {};
}

bool wait_until(const std::function<bool()>& holds, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool wait_file(const fs::path& path, std::chrono::seconds timeout) {
  return wait_until([&path] { return fs::exists(path); }, timeout);
}

json read_meta(const fs::path& dir) {
  std::ifstream in(dir / "meta.json");
  // With exceptions off, a missing or malformed file yields a discarded value.
  return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

}  // namespace mk::testing

// Every way a user starts a recording, end to end, with the settings that change what the page
// asks of the core: the microphone switched off (the page then sends no microphone device), no
// microphone on the computer at all, no workspace chosen yet, and a team workspace chosen. The
// real program runs under a private Xvfb, D-Bus session, Secret Service and PulseAudio daemon
// (a 440 Hz tone on the output, a 1000 Hz tone on the microphone), against the backend test
// server; recordings start from the welcome screen, the panel, the list, the tray's request and
// the call prompt, and their drafts are read back with ffprobe and ffmpeg.
//
// Recorded time comes from the program's own "recording-progress" events; everything else is
// waited for through the pages, the windows and the backend's state.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"
#include "integration/e2e/sound.hpp"
#include "support/dbus_session.hpp"
#include "unit/audio/mp3_decode.hpp"

#include <X11/keysym.h>

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// `level(id)` reads a level bar's percent; `failureShown` is an error toast or the generic error
// text; `fresh` forgets the last recording's events; the profile menu's items by their text.
constexpr const char* kEntryHelpers = R"js(
const level = (id) => Number((document.querySelector(`[data-testid="${id}"] .mk-level-value`)
    ?.textContent ?? '').replace('%', '')) || 0;
const failureShown = () => present('[data-sonner-toast][data-type="error"]') ||
    document.body.innerText.includes('Произошла ошибка');
const fresh = () => { window.__e2e.started = null; window.__e2e.progress = null; };
const micSwitch = () => need('[data-testid="mic-switch"]');
const item = (text) => [...document.querySelectorAll('[role="menuitem"]')]
    .find((e) => e.textContent.trim() === text) ?? null;
)js";

class EntriesEndToEnd : public RecordingEndToEnd {
 protected:
  void SetUp() override {
    RecordingEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto missing = missing_programs({"ffprobe", "pacat"})) GTEST_SKIP() << *missing;
    // A finished order would rename the recording after its title while the test reads it.
    backend_.set_reads_until_processed(1'000'000);
  }

  json entry(const std::string& script) { return page(std::string(kEntryHelpers) + script); }
  ::testing::AssertionResult entry_holds(const std::string& condition,
                                         std::chrono::milliseconds timeout = 60s) {
    return page_holds("(() => { " + std::string(kEntryHelpers) + " return " + condition + "; })()",
                      timeout);
  }

  // Runs `start` (a page script) after forgetting the last recording's events; the payload of the
  // "recording-started" that follows (discarded, with a failure, when none came).
  json start_by(const std::string& start) {
    entry("await watch(); fresh(); return null;");
    entry(start + "; return null;");
    if (auto came = page_holds("window.__e2e.started !== null"); !came) {
      ADD_FAILURE() << "no recording started: " << came.message();
      return json(json::value_t::discarded);
    }
    return page("return window.__e2e.started;");
  }

  // Opens the set-up from the list's record button.
  void open_panel_from_list() {
    ASSERT_TRUE(entry_holds("present('[data-testid=\"list-record\"]')"));
    entry("press('[data-testid=\"list-record\"]')");
    ASSERT_TRUE(entry_holds("enabled('Начать запись') && present('[data-testid=\"mic-switch\"]')"));
  }

  // Stops the recording `id` with the page script `stop` and waits for its draft: its folder
  // (empty, with a failure, when no draft was written).
  fs::path stop_by(const std::string& id, const std::string& stop) {
    const fs::path dir = draft_dir(id);
    if (dir.empty()) {
      ADD_FAILURE() << "no draft folder with recording.mp3 for " << id;
      return {};
    }
    entry(stop + "; return null;");
    if (!wait_file(dir / "meta.json")) {
      ADD_FAILURE() << "no meta.json in " << dir;
      return {};
    }
    EXPECT_TRUE(entry_holds("!button('Пауза')"));
    return dir;
  }

  // The draft in `dir` was saved whole, with the microphone when `mic`, and holds the output's
  // tone; the microphone's too when `mic` and `mic_playing` (a recording without the microphone
  // has nothing of it).
  void expect_draft(const fs::path& dir, bool mic, bool mic_playing = true) {
    const json meta = read_meta(dir);
    ASSERT_FALSE(meta.is_discarded()) << "meta.json is not JSON";
    EXPECT_EQ(meta.value("integrity", ""), "ok");
    EXPECT_EQ(meta.value("include_mic", !mic), mic) << meta.dump();
    const double duration_s = meta.value("duration_ms", 0.0) / 1000.0;

    // One audio stream, as long as the draft says.
    const json probe = ffprobe(dir / "recording.mp3");
    ASSERT_TRUE(probe.is_object()) << "ffprobe could not read " << dir / "recording.mp3";
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    EXPECT_EQ(probe["streams"][0].value("codec_type", ""), "audio") << probe.dump();
    const double probed_s = std::stod(probe["format"].value("duration", std::string("0")));
    EXPECT_NEAR(probed_s, duration_s, 0.3) << probe.dump();

    const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
    ASSERT_TRUE(d.ran) << d.errors;
    EXPECT_EQ(d.errors, "");
    const auto system = tone_windows(d.left, kSystemTone);
    const auto heard_mic = tone_windows(d.left, kMicTone);
    // The first second may be the monitor's start-up silence.
    const std::size_t from = 10, to = system.size() > 3 ? system.size() - 3 : 0;
    ASSERT_LT(from, to) << "the recording is only " << system.size() << " windows long";
    EXPECT_GE(count_heard(system, from, to) * 2, to - from) << "the output's tone is missing:\n"
                                                            << heard_text(system);
    if (mic && mic_playing) {
      EXPECT_GE(count_heard(heard_mic, from, to) * 2, to - from)
          << "the microphone's tone is missing:\n"
          << heard_text(heard_mic);
    } else if (!mic) {
      EXPECT_LE(count_heard(heard_mic), 2u) << "the microphone was recorded while off:\n"
                                            << heard_text(heard_mic);
    }
  }

  // The recording `started` came from `source`, with the microphone when `mic`: 3 s of it
  // recorded, it is stopped by the page script `stop` and its draft checked (`expect_draft`).
  void record_from(const json& started, const std::string& source, bool mic,
                   const std::string& stop, bool mic_playing = true) {
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started.value("source", ""), source);
    EXPECT_EQ(started.value("include_mic", !mic), mic) << started.dump();
    wait_recorded(3000);
    const fs::path dir = stop_by(started.value("id", ""), stop);
    ASSERT_FALSE(dir.empty());
    ASSERT_NO_FATAL_FAILURE(expect_draft(dir, mic, mic_playing));
    EXPECT_EQ(entry("return failureShown();"), false) << entry("return document.body.innerText;");
  }

  // ffprobe's streams and format of `file` as JSON; discarded when it could not read it.
  json ffprobe(const fs::path& file) {
    const std::string cmd =
        "ffprobe -v error -show_entries stream=codec_type:format=duration -of json '" +
        file.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return json(json::value_t::discarded);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    if (status != 0) return json(json::value_t::discarded);
    return json::parse(out, nullptr, /*allow_exceptions=*/false);
  }

  // The workspace that the backend was asked to process order requests into, in order.
  std::vector<std::string> processed_into() const {
    std::vector<std::string> workspaces;
    for (const auto& seen : backend_.requests()) {
      if (seen.path != "/conference_order/process") continue;
      const std::string query = seen.target + "&" + seen.body;
      const std::string key = "organization_guid=";
      const auto at = query.find(key);
      if (at == std::string::npos) {
        workspaces.emplace_back();
        continue;
      }
      const auto begin = at + key.size();
      workspaces.push_back(query.substr(begin, query.find('&', begin) - begin));
    }
    return workspaces;
  }

  // Waits until `n` orders were processed; those workspaces.
  std::vector<std::string> wait_processed(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (processed_into().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return processed_into();
  }
};

constexpr const char* kStopOnPanel = "click('Стоп и сохранить')";
constexpr const char* kTrayStart = "await window.__MK__.emit('tray://instant-record', null)";
constexpr const char* kTrayStop = "await window.__MK__.emit('tray://stop-recording', null)";

// The microphone switched off in the panel, then a recording from each entry: the welcome
// screen's button, the list's record button and the panel, the tray's instant record and the call
// prompt's record button; each holds the output only. Then the microphone is gone from the
// computer and the panel, with the microphone switched on, still records the output.
TEST_F(EntriesEndToEnd, MicrophoneOffOrMissingEveryEntryRecordsTheOutput) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("entries-"));
  ASSERT_TRUE(entry_holds("present('[data-testid=\"welcome\"]')"));
  screenshot("entries-welcome");

  // The panel: the output picked, the microphone switched off, the sound check run.
  ASSERT_TRUE(keyboard_->focus_window_of(program_->pid()));
  ASSERT_TRUE(keyboard_->press(XK_r, XK_Control_L));
  ASSERT_TRUE(
      entry_holds("enabled('Начать запись') && present('[data-testid=\"mic-switch\"]') && "
                  "!!offering('Test Speakers A')"));
  entry("pick('Test Speakers A'); micSwitch().click()");
  ASSERT_TRUE(entry_holds("!micSwitch().checked && !present('[data-testid=\"mic-select\"]')"));
  entry("press('[data-testid=\"preview-toggle\"]')");
  ASSERT_TRUE(entry_holds("level('level-system') > 0 || failureShown()"));
  EXPECT_EQ(entry("return failureShown();"), false) << entry("return document.body.innerText;");
  EXPECT_EQ(entry("return present('[data-testid=\"level-mic\"]');"), false);
  screenshot("entries-check-without-mic");
  entry("press('[data-testid=\"preview-toggle\"]'); click('Отмена')");
  ASSERT_TRUE(entry_holds("present('[data-testid=\"welcome\"] .mk-button-primary')"));

  // The welcome screen's button records at once.
  json started = start_by("press('[data-testid=\"welcome\"] .mk-button-primary')");
  ASSERT_TRUE(entry_holds("enabled('Стоп и сохранить')"));
  screenshot("entries-welcome-recording");
  ASSERT_NO_FATAL_FAILURE(record_from(started, "panel", false, kStopOnPanel));

  // The list's record button, the microphone still off in the panel.
  ASSERT_NO_FATAL_FAILURE(open_panel_from_list());
  EXPECT_EQ(entry("return micSwitch().checked;"), false);
  started = start_by("click('Начать запись')");
  ASSERT_NO_FATAL_FAILURE(record_from(started, "panel", false, kStopOnPanel));

  // The tray's instant record and its stop.
  started = start_by(kTrayStart);
  ASSERT_NO_FATAL_FAILURE(record_from(started, "tray", false, kTrayStop));

  // A call: the prompt's record button.
  entry("await watch(); fresh()");
  pid_t call = pa_->record_as(pa_->options().mic_source, "zoom");
  ASSERT_GT(call, 0);
  ASSERT_TRUE(window_shown("call-prompt"));
  ASSERT_TRUE(window_holds(
      "call-prompt", "return !!document.querySelector('[data-testid=\"callprompt-record\"]');"));
  const auto pressed = program_->client().eval(
      "call-prompt",
      "document.querySelector('[data-testid=\"callprompt-record\"]').click(); return true;");
  ASSERT_TRUE(pressed.ok()) << pressed.error().message();
  ASSERT_TRUE(page_holds("window.__e2e.started !== null"));
  started = page("return window.__e2e.started;");
  pa_->stop_player(call);
  ASSERT_NO_FATAL_FAILURE(record_from(started, "call_prompt", false, kTrayStop));

  // No microphone on the computer any more; the panel with the microphone switched on records the
  // output (whatever the sound server now offers as its default source).
  stop_both_sides();
  ASSERT_TRUE(pa_->pactl({"unload-module", "module-remap-source"})) << pa_->log_text();
  system_player_ = pa_->play_into("spk_a", tones_ / "system.wav", kPlayerLatencyMs);
  ASSERT_GT(system_player_, 0);
  ASSERT_NO_FATAL_FAILURE(open_panel_from_list());
  entry("micSwitch().click()");
  ASSERT_TRUE(entry_holds("micSwitch().checked"));
  screenshot("entries-no-mic-set-up");
  started = start_by("click('Начать запись')");
  ASSERT_TRUE(entry_holds("enabled('Стоп и сохранить')"));
  screenshot("entries-no-mic-recording");
  ASSERT_NO_FATAL_FAILURE(record_from(started, "panel", true, kStopOnPanel, false));
  EXPECT_EQ(wait_processed(5).size(), 5u) << "not every recording was sent";
}

// No workspace chosen yet (the workspace list does not load): a recording targets none and is
// sent into the user's own workspace. A setting changed on the settings screen outlives a
// restart. Then with a team workspace chosen in the picker, the recording targets it, and the
// team's screen invites a colleague.
TEST_F(EntriesEndToEnd, NoWorkspaceThenATeamWorkspaceAndASettingKeptAfterRestart) {
  const std::string team = backend_.add_organization(demo_, "team", {}, "Отдел продаж");
  // A team records only on a plan, with a seat for whoever records.
  ASSERT_TRUE(backend_.start_subscription(team, "standard", 2));
  ASSERT_TRUE(backend_.give_seat(team, demo_));
  const std::string personal = "personal-" + std::to_string(demo_);
  backend_.fail_next(503, -1, "/organizations/my");
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("target-"));

  const std::string first = start_recording("target-none-");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(page("return window.__e2e.started.target_org_guid;").is_null())
      << page("return window.__e2e.started;").dump();
  // The workspace list answers again by the time the draft is sent.
  backend_.fail_next(503, 0, "/organizations/my");
  ASSERT_NO_FATAL_FAILURE(
      record_from(page("return window.__e2e.started;"), "panel", true, kStopOnPanel));
  EXPECT_EQ(wait_processed(1), std::vector<std::string>{personal});

  // The settings screen: echo cancellation switched off.
  entry("opens('[data-testid=\"profile-menu\"]')");
  ASSERT_TRUE(entry_holds("item('Настройки') !== null"));
  entry("item('Настройки').click()");
  ASSERT_TRUE(entry_holds("present('[data-setting=\"echo\"] input')"));
  ASSERT_EQ(entry("return need('[data-setting=\"echo\"] input').checked;"), true);
  entry("press('[data-setting=\"echo\"] input')");
  ASSERT_TRUE(entry_holds("!need('[data-setting=\"echo\"] input').checked"));
  screenshot("target-settings");

  // A restart: still signed in, the setting kept.
  program_->kill(SIGTERM);
  ASSERT_TRUE(program_->wait_exit(60s).has_value()) << "the program did not end after SIGTERM";
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(wait_for("present('[data-screen=\"main\"] .mk-sidebar')", 60s));
  entry("opens('[data-testid=\"profile-menu\"]')");
  ASSERT_TRUE(entry_holds("item('Настройки') !== null"));
  entry("item('Настройки').click()");
  ASSERT_TRUE(entry_holds("present('[data-setting=\"echo\"] input')"));
  EXPECT_EQ(entry("return need('[data-setting=\"echo\"] input').checked;"), false);

  // The team workspace chosen in the picker; the list's record button records into it.
  ASSERT_TRUE(entry_holds("present('[data-testid=\"workspace-picker\"]')"));
  entry("press('[data-testid=\"workspace-picker\"]')");
  const std::string option =
      "document.querySelector('[data-testid=\"workspace-option\"][data-guid=\"" + team + "\"]')";
  ASSERT_TRUE(entry_holds(option + " !== null"));
  entry(option + ".click()");
  ASSERT_TRUE(
      entry_holds("need('[data-testid=\"workspace-picker\"]').innerText.includes('Отдел продаж')"));
  entry("press('[data-testid=\"nav-all\"]')");
  ASSERT_NO_FATAL_FAILURE(open_panel_from_list());
  const json started = start_by("click('Начать запись')");
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.value("target_org_guid", json()), team) << started.dump();
  ASSERT_NO_FATAL_FAILURE(record_from(started, "panel", true, kStopOnPanel));
  EXPECT_EQ(wait_processed(2), (std::vector<std::string>{personal, team}));
  screenshot("target-team-sent");

  // The team's own screen: a colleague invited.
  entry("opens('[data-testid=\"profile-menu\"]')");
  ASSERT_TRUE(entry_holds("present('[data-testid=\"menu-workspace\"]')"));
  entry("press('[data-testid=\"menu-workspace\"]')");
  ASSERT_TRUE(
      entry_holds("present('[data-view=\"workspace\"] [data-testid=\"workspace-invite\"]')"));
  entry("press('[data-testid=\"workspace-invite\"]')");
  ASSERT_TRUE(entry_holds("present('[data-testid=\"invite-email\"]')"));
  entry("fill('[data-testid=\"invite-email\"]', 'colleague@example.com')");
  entry("press('[data-testid=\"invite-submit\"]')");
  ASSERT_TRUE(
      entry_holds("!present('[data-testid=\"invite-dialog\"]') && "
                  "[...document.querySelectorAll('[data-testid=\"member-row\"]')]"
                  ".some((r) => r.innerText.includes('colleague@example.com'))"));
  EXPECT_EQ(backend_.invitations(team), std::vector<std::string>{"colleague@example.com"});
  EXPECT_EQ(entry("return failureShown();"), false);
  screenshot("target-team-invited");
}

}  // namespace
}  // namespace mk::testing

// Recording a call from the app, end to end: the real program under a private Xvfb, D-Bus session
// and Secret Service, against the backend test server, recording from a private PulseAudio daemon
// whose null sink is the computer's output and whose virtual microphone hears a second null sink.
// A 440 Hz tone plays into the output and a 1000 Hz tone into the microphone for the whole case,
// so every stretch of the recording shows which side it holds.
//
// The panel is opened and driven as a person does it (Ctrl+R, the device lists, the buttons by
// their texts). Recorded time is read from the program's own "recording-progress" events, never
// from sleeps; lengths are checked on the decoded files against bounds taken from the moments the
// test acted and saw the page answer, which hold however slowly the machine runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"
#include "integration/e2e/sound.hpp"
#include "unit/audio/mp3_decode.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kMarkerTone = 2000;  // plays only while the recording is paused

double ms_since(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// When `source` gives sound again (a sample above 1/30 of full scale), as a fresh client of the
// server hears it; none after 30 s. A restarted server's null sinks may start with a stretch of
// silence rendered before any player joined; that is the world's delay, not the recorder's.
std::optional<SteadyClock::time_point> first_sound(const std::string& source) {
  const std::string cmd = "parec --raw --device=" + source +
                          " --format=s16le --rate=48000 --channels=1 --latency-msec=20";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::optional<SteadyClock::time_point> heard;
  const auto deadline = SteadyClock::now() + 30s;
  std::int16_t block[480];
  while (!heard && SteadyClock::now() < deadline) {
    const std::size_t n = std::fread(block, sizeof(block[0]), 480, pipe);
    if (n == 0) break;
    for (std::size_t i = 0; i < n && !heard; ++i) {
      if (std::abs(block[i]) > 32767 / 30) heard = SteadyClock::now();
    }
  }
  ::pclose(pipe);  // parec ends on its next write into the closed pipe
  return heard;
}

// Both tones are in the recording: each is heard in at least half of the 100 ms windows from
// `from_ms` to `to_ms` of the decoded file. (A side that is not recorded is heard in none; on a
// machine loaded far past its cores short stretches may drop out, which is not what this checks.)
void expect_both_sides(const audio::testing::Decoded& d, std::size_t from_ms, std::size_t to_ms) {
  const auto system = tone_windows(d.left, kSystemTone);
  const auto mic = tone_windows(d.left, kMicTone);
  const std::size_t from = from_ms / 100, to = std::min(to_ms / 100, system.size());
  ASSERT_LT(from, to) << "the recording is shorter than " << from_ms << " ms";
  const std::size_t windows = to - from;
  EXPECT_GE(count_heard(system, from, to) * 2, windows)
      << "the output's tone is missing from the recording:\n"
      << heard_text(system);
  EXPECT_GE(count_heard(mic, from, to) * 2, windows)
      << "the microphone's tone is missing from the recording:\n"
      << heard_text(mic);
}

std::size_t decoded_ms(const audio::testing::Decoded& d) { return d.left.size() / 48; }

// "Стоп и сохранить" sends the draft: its status is one of the sending road's. The backend's
// orders never finish in these cases (see below), so the recording keeps its name while it is read.
::testing::AssertionResult sent_or_sending(const json& meta) {
  const std::string status = meta.value("status", "");
  if (status == "recorded" || status == "uploading" || status == "processing") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "status " << status << ", error " << meta.value("error", json()).dump();
}

// The whole way: the panel's set-up, start, pause, resume, "Стоп и сохранить"; the draft is in
// the recordings folder, as long as the recorded time without the pause, with both sides, and
// nothing of what played while it was paused.
TEST_F(RecordingEndToEnd, RecordsBothSidesPausesAndSavesTheDraft) {
  // A finished order would rename the recording after its title while the test reads it.
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("rec-"));

  SteadyClock::time_point before_start;
  const std::string id = start_recording("rec-", &before_start);
  ASSERT_FALSE(id.empty());
  const auto started_seen = SteadyClock::now();
  ASSERT_FALSE(draft_dir(id).empty()) << "no draft folder with recording.mp3 for " << id;
  screenshot("rec-running");

  wait_recorded(4000);
  const auto pause_pressed = SteadyClock::now();
  page("click('Пауза'); return null;");
  ASSERT_TRUE(page_holds("enabled('Продолжить')"));
  const auto paused_seen = SteadyClock::now();
  screenshot("rec-paused");
  // A third tone that plays only while the recording is paused: it must not be in the file.
  test::write_sine_wav(tones_ / "marker.wav", kMarkerTone, 0.3, 60);
  pid_t marker = pa_->play_into("spk_a", tones_ / "marker.wav", kPlayerLatencyMs);
  ASSERT_GT(marker, 0);
  std::this_thread::sleep_for(3s);  // how long the pause lasts, not a limit anything must meet
  pa_->stop_player(marker);
  const auto resume_pressed = SteadyClock::now();
  page("click('Продолжить'); return null;");
  ASSERT_TRUE(page_holds("enabled('Пауза')"));
  const auto resumed_seen = SteadyClock::now();

  wait_recorded(recorded() + 4000);
  const auto stop_pressed = SteadyClock::now();
  page("click('Стоп и сохранить'); return null;");
  const fs::path dir = draft_dir(id);
  ASSERT_TRUE(wait_file(dir / "meta.json")) << "no meta.json in " << dir;
  ASSERT_TRUE(page_holds("!button('Пауза')"));
  const auto stopped_seen = SteadyClock::now();
  screenshot("rec-saved");

  const json meta = read_meta(dir);
  ASSERT_FALSE(meta.is_discarded()) << "meta.json is not JSON";
  EXPECT_EQ(meta.value("id", ""), id);
  EXPECT_TRUE(sent_or_sending(meta));
  EXPECT_EQ(meta.value("integrity", ""), "ok");
  EXPECT_EQ(meta.value("include_mic", false), true);
  EXPECT_FALSE(fs::exists(dir / "session.json"));
  EXPECT_FALSE(fs::exists(dir / "target.json"));

  const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
  ASSERT_TRUE(d.ran) << d.errors;
  EXPECT_EQ(d.errors, "");
  const double length = static_cast<double>(decoded_ms(d));
  // The file is as long as the time the draft says it recorded.
  EXPECT_NEAR(length, meta.value("duration_ms", 0.0), 300.0);
  // ... which is the time between start and stop without the pause: the bounds come from when
  // the test pressed and when it saw the page answer, so they hold at any speed.
  const double most = ms_since(before_start, stopped_seen) - ms_since(resume_pressed, paused_seen);
  const double least = ms_since(started_seen, stop_pressed) - ms_since(pause_pressed, resumed_seen);
  EXPECT_LE(length, most + 300.0) << "the pause was recorded";
  EXPECT_GE(length, least - 300.0) << "recorded time is missing";
  expect_both_sides(d, 2000, decoded_ms(d) - 500);
  const auto marker_heard = count_heard(tone_windows(d.left, kMarkerTone));
  EXPECT_LE(marker_heard, 5u) << "what played during the pause is in the recording";
}

// The program is killed mid-recording: at the next start, still signed in, the integrity check
// turns the recording into a draft, and its file holds the sound up to within 2 s of the kill.
TEST_F(RecordingEndToEnd, KilledMidRecordingTheRecordingIsRecoveredAtTheNextSignIn) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("kill-"));
  const std::string id = start_recording("kill-");
  ASSERT_FALSE(id.empty());
  wait_recorded(6000);
  // What the recorder had published just before the kill: at least this much was recorded.
  const std::uint64_t published = recorded();
  program_->kill(SIGKILL);
  ASSERT_TRUE(program_->wait_exit(30s).has_value());
  const fs::path dir = draft_dir(id);
  ASSERT_FALSE(dir.empty()) << "the recording's file is gone";
  EXPECT_FALSE(fs::exists(dir / "meta.json"));

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(wait_for("present('[data-screen=\"main\"] .mk-sidebar')", 60s));
  ASSERT_TRUE(wait_file(dir / "meta.json")) << "the recording was not recovered";
  screenshot("kill-after-restart");
  const json meta = read_meta(dir);
  ASSERT_FALSE(meta.is_discarded());
  EXPECT_EQ(meta.value("id", ""), id);
  EXPECT_EQ(meta.value("status", ""), "recorded");
  EXPECT_EQ(meta.value("recovered", false), true);

  const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
  ASSERT_TRUE(d.ran) << d.errors;
  EXPECT_GE(decoded_ms(d) + 2000, published) << "more than 2 s before the kill is lost";
  expect_both_sides(d, 2000, decoded_ms(d) - 500);
}

// SIGTERM mid-recording (the session ends, the system shuts down): the exit saves the recording
// as a draft that is not sent.
TEST_F(RecordingEndToEnd, TerminatedMidRecordingTheExitSavesTheDraft) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("term-"));
  const std::string id = start_recording("term-");
  ASSERT_FALSE(id.empty());
  wait_recorded(4000);
  const std::uint64_t published = recorded();
  program_->kill(SIGTERM);
  const auto status = program_->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after SIGTERM";
  EXPECT_EQ(*status, 0);

  const fs::path dir = draft_dir(id);
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(fs::exists(dir / "meta.json")) << "the exit did not save the recording";
  const json meta = read_meta(dir);
  ASSERT_FALSE(meta.is_discarded());
  EXPECT_EQ(meta.value("status", ""), "recorded");
  EXPECT_EQ(meta.value("recovered", true), false);
  EXPECT_EQ(meta.value("language", ""), "auto");
  const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
  ASSERT_TRUE(d.ran) << d.errors;
  EXPECT_EQ(d.errors, "");
  EXPECT_GE(decoded_ms(d), published);
  EXPECT_NEAR(static_cast<double>(decoded_ms(d)), meta.value("duration_ms", 0.0), 300.0);
  expect_both_sides(d, 2000, decoded_ms(d) - 500);
}

// The audio server dies mid-recording and comes back on the same socket: both sides come back
// by themselves, and each loses less than 2 s beyond the time its sound was gone from the world
// (from the kill until a fresh client of the restarted server hears it again).
TEST_F(RecordingEndToEnd, AudioServerRestartedMidRecordingBothSidesComeBack) {
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("restart-"));
  const std::string id = start_recording("restart-");
  ASSERT_FALSE(id.empty());
  wait_recorded(5000);

  const auto killed = SteadyClock::now();
  pa_->kill();
  stop_both_sides();  // their connections died with the server
  ASSERT_TRUE(pa_->restart()) << test::PulseDaemon::last_error();
  ASSERT_NO_FATAL_FAILURE(play_both_sides());
  auto mic_probe = std::async(std::launch::async, first_sound, pa_->options().mic_source);
  const auto system_back = first_sound("spk_a.monitor");
  const auto mic_back = mic_probe.get();
  ASSERT_TRUE(system_back.has_value()) << "the output gives no sound after the restart";
  ASSERT_TRUE(mic_back.has_value()) << "the microphone gives no sound after the restart";
  const double system_away_ms = ms_since(killed, *system_back);
  const double mic_away_ms = ms_since(killed, *mic_back);

  // Long enough for the capture to find the server again however it retries.
  wait_recorded(recorded() + 10000);
  page("click('Стоп и сохранить'); return null;");
  const fs::path dir = draft_dir(id);
  ASSERT_TRUE(wait_file(dir / "meta.json")) << "no meta.json in " << dir;
  ASSERT_TRUE(page_holds("!button('Пауза')"));
  EXPECT_TRUE(sent_or_sending(read_meta(dir)));

  const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
  ASSERT_TRUE(d.ran) << d.errors;
  EXPECT_EQ(d.errors, "");
  const auto system = tone_windows(d.left, kSystemTone);
  const auto mic = tone_windows(d.left, kMicTone);
  // Heard again in the last seconds: both sides came back.
  const std::size_t tail_from = system.size() > 40 ? system.size() - 30 : 0;
  EXPECT_GE(count_heard(system, tail_from), 25u) << "the output's tone did not come back";
  EXPECT_GE(count_heard(mic, tail_from), 25u) << "the microphone's tone did not come back";
  EXPECT_LT(static_cast<double>(longest_gap(system)) * 100.0, system_away_ms + 2000.0)
      << "the output side lost too much (its sound was gone " << system_away_ms << " ms)";
  EXPECT_LT(static_cast<double>(longest_gap(mic)) * 100.0, mic_away_ms + 2000.0)
      << "the microphone side lost too much (its sound was gone " << mic_away_ms << " ms)";
}

}  // namespace
}  // namespace mk::testing

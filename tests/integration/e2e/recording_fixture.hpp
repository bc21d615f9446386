// integration/e2e/recording_fixture.hpp: the end-to-end cases of recording (and the benchmark of
// a recording in the real program) — a private PulseAudio daemon whose null sink "spk_a" is the
// computer's output and whose virtual microphone hears a second null sink, a 440 Hz tone playing
// into the output and a 1000 Hz tone into the microphone, and the panel driven as a person does
// it (Ctrl+R, the device lists, the buttons by their texts).
//
//   class MyCase : public RecordingEndToEnd {};
//   TEST_F(MyCase, Records) {
//     ASSERT_NO_FATAL_FAILURE(start_program());
//     ASSERT_NO_FATAL_FAILURE(sign_in("my-"));
//     const auto id = start_recording("my-");
//     wait_recorded(4000);                   // the program's own recorded time, not a sleep
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"
#include "support/pulse_daemon.hpp"

namespace mk::testing {

inline constexpr double kSystemTone = 440;
inline constexpr double kMicTone = 1000;

// Watches the program's recording events from the page (`watch()`, then `recorded()` is the
// last published recorded time), and picks a device from the panel's lists by its name.
extern const char* const kRecordingHelpers;

class RecordingEndToEnd : public EndToEnd {
 protected:
  // Skips without pulseaudio, paplay, pactl or ffmpeg. Starts the daemon and both tones.
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the two tones' players.
  void play_both_sides();
  void stop_both_sides();

  // Runs `script` with the page and recording helpers; its value.
  nlohmann::json page(const std::string& script);
  // Waits until the expression `condition` (page and recording helpers in scope) holds.
  ::testing::AssertionResult page_holds(
      const std::string& condition,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Opens the panel with Ctrl+R, picks the test output and microphone, and presses "Начать
  // запись"; screenshot "<shots>set-up". Returns the recording's id from "recording-started"
  // (empty, with a failure, when it did not start). `pressed`, when given, gets the moment just
  // before the button was pressed.
  std::string start_recording(const std::string& shots,
                              std::chrono::steady_clock::time_point* pressed = nullptr);
  // Waits until the program has published at least `ms` of recorded time; the time it published.
  std::uint64_t wait_recorded(std::uint64_t ms);
  // The last recorded time the program published.
  std::uint64_t recorded();

  // The draft folder of recording `id` (the folder holding its recording.mp3) under the private
  // desktop, wherever the program keeps its recordings; empty when there is none.
  std::filesystem::path draft_dir(const std::string& id) const;

  std::unique_ptr<test::PulseDaemon> pa_;
  std::filesystem::path tones_;  // system.wav, mic.wav
  pid_t system_player_ = -1;
  pid_t mic_player_ = -1;
};

// Polls (at most `timeout`) until `holds` returns true.
bool wait_until(const std::function<bool()>& holds,
                std::chrono::seconds timeout = std::chrono::seconds(60));
// Polls (at most `timeout`) until `path` exists.
bool wait_file(const std::filesystem::path& path,
               std::chrono::seconds timeout = std::chrono::seconds(60));
// A draft's meta.json; discarded when missing or not JSON.
nlohmann::json read_meta(const std::filesystem::path& dir);

}  // namespace mk::testing

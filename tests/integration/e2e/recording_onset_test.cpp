// The first moments of a recording made from the app: sound that already plays on a side when
// the recording starts is in the file from its first 200 ms, on the output side whether the
// microphone hears speech or nothing at all. Each side plays a speech-like signal (a tone whose
// loudness rises and falls at the pace of syllables, never quite silent, so that every 100 ms
// window of the file shows whether that side is there). The players keep a short buffer, as a
// call's do: a sound server renders an output up to its players' buffer ahead, and a monitor opened
// after that rendering never receives it (with a 2 s buffer, up to 2 s of the output).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "integration/e2e/recording_fixture.hpp"
#include "integration/e2e/sound.hpp"
#include "unit/audio/mp3_decode.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kSpeechSeconds = 120;  // longer than the case

// Syllables at 4 a second: the loudness moves between 0.08 and 0.4 of full scale.
fs::path write_speech_like(const fs::path& path, double freq_hz) {
  return test::write_wav(
      path, static_cast<std::size_t>(kSpeechSeconds * kSoundRate), [freq_hz](std::size_t i) {
        const double t = static_cast<double>(i) / kSoundRate;
        const double syllable = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * t);
        const double loudness = 0.08 + 0.32 * syllable;
        return loudness * std::sin(2 * std::numbers::pi * freq_hz * t);
      });
}

struct OnsetRow {
  const char* name;
  bool mic_speaks;  // false: the microphone hears digital silence
};

class RecordingOnset : public RecordingEndToEnd, public ::testing::WithParamInterface<OnsetRow> {};

TEST_P(RecordingOnset, EachSideIsInTheFirstSecondOfTheFile) {
  const OnsetRow row = GetParam();
  stop_both_sides();
  write_speech_like(tones_ / "system.wav", kSystemTone);
  write_speech_like(tones_ / "mic.wav", kMicTone);
  system_player_ = pa_->play_into("spk_a", tones_ / "system.wav", kPlayerLatencyMs);
  ASSERT_GT(system_player_, 0);
  if (row.mic_speaks) {
    mic_player_ = pa_->play_into_mic(tones_ / "mic.wav", kPlayerLatencyMs);
    ASSERT_GT(mic_player_, 0);
  }

  // A finished order would rename the recording after its title while the test reads it.
  backend_.set_reads_until_processed(1'000'000);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in(std::string(row.name) + "-"));
  const std::string id = start_recording(std::string(row.name) + "-");
  ASSERT_FALSE(id.empty());
  wait_recorded(4000);
  page("click('Стоп и сохранить'); return null;");
  const fs::path dir = draft_dir(id);
  ASSERT_TRUE(wait_file(dir / "meta.json")) << "no meta.json in " << dir;
  ASSERT_TRUE(page_holds("!button('Пауза')"));

  const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
  ASSERT_TRUE(d.ran) << d.errors;
  const auto system = tone_windows(d.left, kSystemTone);
  const auto mic = tone_windows(d.left, kMicTone);
  ASSERT_GE(system.size(), 30u) << "the recording is shorter than 3 s";
  const std::string log = program_log();
  // A side lost at the start shows as a run of silent windows before its first one heard; on a
  // machine loaded far past its cores a few windows may drop out later, which is not this fault.
  const auto starts_at_once = [](const std::vector<bool>& heard) {
    const auto first = std::find(heard.begin(), heard.end(), true) - heard.begin();
    return first <= 1 && count_heard(heard, 0, 20) >= 10;
  };
  EXPECT_TRUE(starts_at_once(system)) << "the output's side does not start with the file:\n"
                                      << heard_text(system) << "\n"
                                      << log;
  if (row.mic_speaks) {
    EXPECT_TRUE(starts_at_once(mic)) << "the microphone's side does not start with the file:\n"
                                     << heard_text(mic);
  } else {
    // A gap in the output's side on a starved machine clicks, and a click reaches every band:
    // a window or two, never the tone a side would give.
    EXPECT_LE(count_heard(mic, 0, 30), 2u) << "a silent microphone gave a tone:\n"
                                           << heard_text(mic) << "\noutput:\n"
                                           << heard_text(system);
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, RecordingOnset,
                         ::testing::Values(OnsetRow{"both-speak", true},
                                           OnsetRow{"mic-silent", false}),
                         [](const auto& info) {
                           return std::string(info.param.name) == "both-speak"
                                      ? std::string("BothSidesSpeak")
                                      : std::string("MicrophoneSilent");
                         });

}  // namespace
}  // namespace mk::testing

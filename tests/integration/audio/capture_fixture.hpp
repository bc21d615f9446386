// The fixture of the capture tests: a private PulseAudio daemon, the log lines, tones to play,
// and helpers that listen to a capture channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.hpp"
#include "support/pulse_daemon.hpp"

namespace mk::audio::testing {

// Long enough for any test to finish while it plays.
inline constexpr double kToneSeconds = 20.0;
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// What a stretch of captured audio sounds like.
struct Heard {
  float level = 0;          // RMS
  double frequency_hz = 0;  // from zero crossings
  std::size_t samples = 0;
};
Heard analyse(const std::vector<float>& samples);

// Reads `rx` until `samples` samples of sound (blocks whose RMS is above `threshold`) have come,
// skipping the first loud block (its onset), at most `kWaitLimit`. Fewer samples on time-out.
Heard listen(AudioSampleReceiver& rx, std::size_t samples = 12000, float threshold = 0.05f);

// Drains `rx` until every sender is gone, at most `kWaitLimit`; true when it finished.
bool drain_until_finished(AudioSampleReceiver& rx);
// Reads `rx` until a block at or below `threshold` arrives, at most `kWaitLimit`; true when one
// did.
bool wait_for_silence(AudioSampleReceiver& rx, float threshold = 0.05f);

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A sine WAV of `freq_hz` and peak `amplitude`, `kToneSeconds` long (made once per test).
  std::filesystem::path tone(double freq_hz, double amplitude);

  // Log lines so far that contain `text`; waits at most `kWaitLimit` for the first one.
  bool wait_log(const std::string& text);
  std::size_t count_log(const std::string& text);

  // Waits at most `kWaitLimit` for `pred`, looking every 10 ms (for state with no event).
  static bool eventually(const std::function<bool()>& pred);

  std::unique_ptr<test::PulseDaemon> pa_;
  std::filesystem::path dir_;

 private:
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_lines_;  // guarded by log_mu_
};

}  // namespace mk::audio::testing

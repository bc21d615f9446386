/*
 * Measures captured audio and holds the shared setup of the capture tests. `analyse` takes the RMS
 * level and estimates pitch from sign changes. `listen` gathers one unbroken loud stretch from a
 * receiver and then re-estimates the pitch from the blocks whose level is near the median.
 * `wait_for_silence` and `drain_until_finished` poll in 100 ms steps for up to `kWaitLimit`.
 * `SetUp` installs a log sink that stores each message under `log_mu_` and wakes `log_cv_`, then
 * starts a private PulseAudio daemon and a temporary folder; `TearDown` releases them in the
 * reverse order.
 */
#include "capture_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace mk::audio::testing {

Heard analyse(const std::vector<float>& samples) {
  Heard h;
  h.samples = samples.size();
  if (samples.empty()) return h;
  h.level = rms(samples);
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // A sample of exactly zero counts as non-negative, so it groups with the positive half.
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // Each sine period changes sign twice. If the rate is 48000 Hz, 12000 samples last 0.25 s, and
  // 220 sign changes are 110 periods, which gives 440 Hz.
  h.frequency_hz = crossings / 2.0 / (static_cast<double>(samples.size()) / kCaptureRateHz);
  return h;
}

Heard listen(AudioSampleReceiver& rx, std::size_t samples, float threshold) {
  std::vector<std::vector<float>> blocks;
  std::size_t count = 0;
  bool onset_skipped = false;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (count < samples && std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    if (r.closed) break;
    if (!r.value) continue;
    // A quiet block throws away everything gathered so far and re-arms the onset skip, so the
    // result never spans a gap in the sound.
    if (rms(r.value->samples) <= threshold) {
      blocks.clear();  // only an unbroken stretch of sound counts
      count = 0;
      onset_skipped = false;
      continue;
    }
    if (!onset_skipped) {
      onset_skipped = true;
      continue;
    }
    count += r.value->samples.size();
    blocks.push_back(std::move(r.value->samples));
  }
  std::vector<float> heard;
  heard.reserve(count);
  for (const auto& b : blocks) heard.insert(heard.end(), b.begin(), b.end());
  Heard h = analyse(heard);
  // With no loud blocks, `h` is the all-zero result of analysing an empty vector.
  if (blocks.empty()) return h;
  // A block with a gap inside (the test's player ran dry on a loaded machine) holds fewer zero
  // crossings than its length says, and a lower level than a whole block. The pitch is taken
  // from the whole blocks only.
  std::vector<float> levels;
  for (const auto& b : blocks) levels.push_back(rms(b));
  std::vector<float> sorted = levels;
  // This works on a copy so that `levels` stays indexed like `blocks`. With an even count, the
  // upper of the two middle levels is taken.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const float median = sorted[sorted.size() / 2];
  std::size_t crossings = 0;
  std::size_t whole_samples = 0;
  const float* last = nullptr;  // the sample before, when it belongs to a whole block
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    // With a median of 0.35, a block below 0.315 is skipped. Clearing `last` keeps a crossing from
    // being counted across the skipped block, while the edge between two adjacent whole blocks
    // still counts.
    if (levels[i] < 0.9f * median || b.empty()) {
      last = nullptr;
      continue;
    }
    for (const float& x : b) {
      if (last != nullptr && ((*last < 0) != (x < 0))) ++crossings;
      last = &x;
    }
    whole_samples += b.size();
  }
  // Only the pitch is replaced; `level` and `samples` still describe every gathered block.
  if (whole_samples > 0) {
    h.frequency_hz = crossings / 2.0 / (static_cast<double>(whole_samples) / kCaptureRateHz);
  }
  return h;
}

bool wait_for_silence(AudioSampleReceiver& rx, float threshold) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    if (r.closed) return false;
    // The first quiet block is enough; a closed channel counts as a failure.
    if (r.value && rms(r.value->samples) <= threshold) return true;
  }
  return false;
}

bool drain_until_finished(AudioSampleReceiver& rx) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rx.recv_for(std::chrono::milliseconds(100)).closed) return true;
  }
  return false;
}

void CaptureTest::SetUp() {
  // The sink may run on any thread that logs. It appends under the lock and notifies after
  // releasing it.
  logging::set_test_sink([this](logging::Level, std::string_view, std::string_view message) {
    {
      std::lock_guard lock(log_mu_);
      log_lines_.emplace_back(message);
    }
    log_cv_.notify_all();
  });
  pa_ = test::PulseDaemon::start();
  // A failed ASSERT here ends SetUp early, but TearDown still runs, which is why it checks `pa_`
  // and `dir_`.
  ASSERT_TRUE(pa_) << test::PulseDaemon::last_error();
  dir_ = test::make_temp_dir("mk-capture-test");
}

void CaptureTest::TearDown() {
  // What the server said is the only account of a failure on its side.
  if (HasFailure() && pa_) std::cerr << "pulseaudio log:\n" << pa_->log_text() << "\n";
  pa_.reset();
  logging::set_test_sink({});
  std::error_code ec;
  // `dir_` is empty when SetUp stopped before creating it. The error_code overload keeps a failed
  // removal from throwing in TearDown.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path CaptureTest::tone(double freq_hz, double amplitude) {
  // The name is built from the frequency and amplitude, so asking for the same tone again reuses
  // the file already written.
  const auto path = dir_ / fmt::format("tone-{}-{}.wav", freq_hz, amplitude);
  if (!std::filesystem::exists(path)) {
    test::write_sine_wav(path, freq_hz, amplitude, kToneSeconds);
  }
  return path;
}

bool CaptureTest::wait_log(const std::string& text) {
  std::unique_lock lock(log_mu_);
  // The predicate runs once before any wait, so a line logged before this call is found straight
  // away.
  return log_cv_.wait_for(lock, kWaitLimit, [&] {
    for (const auto& l : log_lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t CaptureTest::count_log(const std::string& text) {
  std::lock_guard lock(log_mu_);
  std::size_t n = 0;
  for (const auto& l : log_lines_) n += l.find(text) != std::string::npos;
  return n;
}

// Polls instead of waiting on a condition, because the state it watches sends no notification.
bool CaptureTest::eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mk::audio::testing

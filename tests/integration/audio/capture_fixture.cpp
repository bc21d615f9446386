#include "capture_fixture.hpp"

#include <cmath>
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
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  h.frequency_hz = crossings / 2.0 / (static_cast<double>(samples.size()) / kCaptureRateHz);
  return h;
}

Heard listen(AudioSampleReceiver& rx, std::size_t samples, float threshold) {
  std::vector<float> heard;
  bool onset_skipped = false;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (heard.size() < samples && std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    if (r.closed) break;
    if (!r.value) continue;
    if (rms(r.value->samples) <= threshold) {
      heard.clear();  // only an unbroken stretch of sound counts
      onset_skipped = false;
      continue;
    }
    if (!onset_skipped) {
      onset_skipped = true;
      continue;
    }
    heard.insert(heard.end(), r.value->samples.begin(), r.value->samples.end());
  }
  return analyse(heard);
}

bool wait_for_silence(AudioSampleReceiver& rx, float threshold) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    if (r.closed) return false;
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
  logging::set_test_sink([this](logging::Level, std::string_view, std::string_view message) {
    {
      std::lock_guard lock(log_mu_);
      log_lines_.emplace_back(message);
    }
    log_cv_.notify_all();
  });
  pa_ = test::PulseDaemon::start();
  ASSERT_TRUE(pa_) << test::PulseDaemon::last_error();
  dir_ = test::make_temp_dir("mk-capture-test");
}

void CaptureTest::TearDown() {
  pa_.reset();
  logging::set_test_sink({});
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path CaptureTest::tone(double freq_hz, double amplitude) {
  const auto path = dir_ / fmt::format("tone-{}-{}.wav", freq_hz, amplitude);
  if (!std::filesystem::exists(path)) {
    test::write_sine_wav(path, freq_hz, amplitude, kToneSeconds);
  }
  return path;
}

bool CaptureTest::wait_log(const std::string& text) {
  std::unique_lock lock(log_mu_);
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

bool CaptureTest::eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mk::audio::testing

// Synthetic signals for the level-stage tests: seeded noise, sines, levels.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace mk::audio::dsp::testing {

inline constexpr int kRateHz = 48000;
// 480 samples at 48000 Hz make one 10 ms frame.
inline constexpr std::size_t kFrame = 480;

inline std::vector<float> sine(double freq_hz, double amplitude, std::size_t samples,
                               double phase = 0.0) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(
        amplitude *
        std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / kRateHz + phase));
  }
  return out;
}

// The same seed always gives the same samples, since the generator and the distribution are built
// fresh on each call.
inline std::vector<float> noise(std::uint32_t seed, double amplitude, std::size_t samples) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<float> out(samples);
  for (auto& v : out) v = static_cast<float>(amplitude * dist(gen));
  return out;
}

// Returns 0 for an empty span instead of dividing by zero, and sums in double so float rounding
// does not build up over long signals.
inline double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Clamping to 1e-12 gives silence a floor of -240 dB instead of minus infinity.
inline double db(double linear) { return 20.0 * std::log10(std::max(linear, 1e-12)); }

// A sine whose RMS is `level_db` dBFS.
inline std::vector<float> sine_at_db(double freq_hz, double level_db, std::size_t samples) {
  // A sine's peak is sqrt(2) times its RMS, so -20 dBFS gives RMS 0.1 and an amplitude of about
  // 0.1414.
  return sine(freq_hz, std::sqrt(2.0) * std::pow(10.0, level_db / 20.0), samples);
}

}  // namespace mk::audio::dsp::testing

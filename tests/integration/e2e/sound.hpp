// integration/e2e/sound.hpp: sound played into the private PulseAudio daemon as a sound card
// would deliver it, and what a decoded recording holds of each tone.
//
//   auto d = audio::testing::decode_mp3(file, 1);
//   auto heard = tone_windows(d.left, 440);             // one flag per 100 ms
//   auto gap = longest_gap(heard);                       // in windows, between the first and last
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace mk::testing {

inline constexpr std::size_t kSoundRate = 48000;
inline constexpr std::size_t kWindowSamples = kSoundRate / 10;  // 100 ms
// A tone counts as heard in a window from this amplitude on (-50 dBFS); the null sinks and the
// silent gaps of a recording are far below it.
inline constexpr double kHeardAmplitude = 0.003;

// The players' buffer: the default 2 s makes a null sink's monitor deliver the start seconds late,
// and a player with a few ms runs dry on a loaded machine (the gaps would be the player's, not
// the recording's).
inline constexpr int kPlayerLatencyMs = 200;

// The amplitude of the `freq_hz` component of x[begin, begin + n) (Hann window, Goertzel): a
// sine of peak A reads about A.
inline double tone_amplitude(const std::vector<float>& x, std::size_t begin, std::size_t n,
                             double freq_hz) {
  if (begin + n > x.size() || n < 2) return 0.0;
  const double w = 2.0 * std::numbers::pi * freq_hz / kSoundRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, window_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
    window_sum += hann;
    const double s = x[begin + i] * hann + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / window_sum;
}

// One flag per whole 100 ms window of `x`: the tone `freq_hz` is heard there.
inline std::vector<bool> tone_windows(const std::vector<float>& x, double freq_hz) {
  std::vector<bool> heard;
  for (std::size_t at = 0; at + kWindowSamples <= x.size(); at += kWindowSamples) {
    heard.push_back(tone_amplitude(x, at, kWindowSamples, freq_hz) >= kHeardAmplitude);
  }
  return heard;
}

inline std::size_t count_heard(const std::vector<bool>& heard, std::size_t from = 0,
                               std::size_t to = static_cast<std::size_t>(-1)) {
  to = std::min(to, heard.size());
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += heard[i] ? 1 : 0;
  return n;
}

// The flags as text, one character a window ('#' heard, '.' not), for a failure message.
inline std::string heard_text(const std::vector<bool>& heard) {
  std::string text;
  for (bool h : heard) text += h ? '#' : '.';
  return text;
}

// The longest run of windows without the tone between its first and its last window heard.
inline std::size_t longest_gap(const std::vector<bool>& heard) {
  const auto first = std::find(heard.begin(), heard.end(), true);
  if (first == heard.end()) return heard.size();
  const auto last = std::find(heard.rbegin(), heard.rend(), true).base();
  std::size_t longest = 0, run = 0;
  for (auto it = first; it != last; ++it) {
    run = *it ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace mk::testing

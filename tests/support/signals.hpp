// Synthetic test signals of the audio stages: seeded noise, sines and levels, speech from
// espeak-ng, and an echo path. Everything at 48000 Hz, mono, full scale ±1.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/dsp/resample.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mk::audio::test {

inline constexpr int kRateHz = 48000;
inline constexpr std::size_t kFrame = 480;  // 10 ms

// What the far end says in the synthetic calls of the echo tests and the chain benchmark.
inline constexpr const char* kFarEndText =
    "Good morning everyone, thank you for joining the weekly planning call. Before we look at the "
    "numbers, I would like to go over the open questions from last week. The first one was about "
    "the delivery dates for the new hardware, and the second one about the budget for the spring "
    "campaign. Maria, could you start with the hardware, please? We still need a firm answer "
    "before Friday, otherwise the whole schedule moves by two weeks.";

inline std::vector<float> noise(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(gen);
  return x;
}

// Uniform noise in [-amplitude, amplitude].
inline std::vector<float> uniform_noise(std::size_t n, double amplitude, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<float> x(n);
  for (auto& v : x) v = static_cast<float>(amplitude * dist(gen));
  return x;
}

inline std::vector<float> sine(std::size_t n, double freq_hz, double amplitude,
                               double phase = 0.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(
        amplitude *
        std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / kRateHz + phase));
  return x;
}

// A sine whose RMS is `level_db` dBFS.
inline std::vector<float> sine_at_db(double freq_hz, double level_db, std::size_t n) {
  return sine(n, freq_hz, std::sqrt(2.0) * std::pow(10.0, level_db / 20.0));
}

inline double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

inline double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return e;
}

// An energy ratio in dB.
inline double db(double ratio) { return 10.0 * std::log10(ratio); }

// An amplitude in dB (20 log10), floored at -240 dB.
inline double amplitude_db(double linear) { return 20.0 * std::log10(std::max(linear, 1e-12)); }

// Reads a 16-bit mono PCM WAV file; nothing on any other format.
inline std::optional<std::vector<float>> read_wav_mono16(const std::filesystem::path& path,
                                                         std::uint32_t& rate_hz) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), {});
  auto u16 = [&](std::size_t o) { return std::uint32_t(b[o]) | std::uint32_t(b[o + 1]) << 8; };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0)
    return std::nullopt;
  bool format_ok = false;
  for (std::size_t o = 12; o + 8 <= b.size();) {
    const std::uint32_t size = u32(o + 4);
    if (std::memcmp(&b[o], "fmt ", 4) == 0 && o + 24 <= b.size()) {
      format_ok = u16(o + 8) == 1 && u16(o + 10) == 1 && u16(o + 22) == 16;
      rate_hz = u32(o + 12);
    } else if (std::memcmp(&b[o], "data", 4) == 0) {
      if (!format_ok) return std::nullopt;
      const std::size_t bytes = std::min<std::size_t>(size, b.size() - (o + 8)) & ~std::size_t{1};
      std::vector<float> x(bytes / 2);
      for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(static_cast<std::int16_t>(u16(o + 8 + 2 * i))) / 32768.0f;
      return x;
    }
    o += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Converts to 48000 Hz with libsamplerate's sinc converter (through our wrapper).
inline std::vector<float> to_48k(std::span<const float> x, std::uint32_t rate_hz) {
  if (rate_hz == 48000) return {x.begin(), x.end()};
  constexpr std::size_t kChunk = 256;
  auto conv = dsp::resample::SincResampler::create(double(kRateHz) / rate_hz, kChunk);
  if (!conv.ok()) return {};
  std::vector<float> out;
  std::vector<float> padded(x.begin(), x.end());
  padded.resize((padded.size() / kChunk + 2) * kChunk, 0.0f);  // flushes the converter's delay
  for (std::size_t o = 0; o < padded.size(); o += kChunk)
    if (conv->process(std::span<const float>(padded).subspan(o, kChunk), out)) return {};
  return out;
}

// Speech from espeak-ng (`voice`, e.g. "en-us"), at 48000 Hz, peak-normalised to `peak`.
// Empty when espeak-ng is missing or fails.
inline std::vector<float> speech(const std::string& text, const std::string& voice, float peak) {
  mk::testing::TempDir dir;
  const std::string wav = (dir.path() / "speech.wav").string();
  std::vector<std::string> args = {"espeak-ng", "-v", voice, "-s", "150", "-w", wav, text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::uint32_t rate = 0;
  auto x = read_wav_mono16(wav, rate);
  if (!x || x->empty()) return {};
  auto y = to_48k(*x, rate);
  float max_abs = 0;
  for (float v : y) max_abs = std::max(max_abs, std::abs(v));
  if (max_abs > 0)
    for (auto& v : y) v *= peak / max_abs;
  return y;
}

// A room-like echo path: `delay_samples` of pure delay, then a decaying noise tail of
// `tail_samples` (time constant `decay_samples`), scaled to a total gain of `gain`.
inline std::vector<float> echo_path(std::size_t delay_samples, std::size_t tail_samples,
                                    double decay_samples, float gain, std::uint32_t seed) {
  std::vector<float> h(delay_samples + tail_samples, 0.0f);
  auto shape = noise(tail_samples, 1.0f, seed);
  shape[0] = 3.0f;  // the direct path
  double e = 0;
  for (std::size_t n = 0; n < tail_samples; ++n) {
    h[delay_samples + n] = shape[n] * static_cast<float>(std::exp(-double(n) / decay_samples));
    e += double(h[delay_samples + n]) * h[delay_samples + n];
  }
  const float scale = gain / static_cast<float>(std::sqrt(e));
  for (auto& v : h) v *= scale;
  return h;
}

// The room of the synthetic calls: `delay_samples` of delay, then 15 ms of reverberation with a
// 3 ms time constant, -6 dB overall.
inline std::vector<float> call_room_path(std::size_t delay_samples) {
  return echo_path(delay_samples, 720, 150.0, 0.5f, 7);
}

inline std::vector<float> convolve(std::span<const float> x, std::span<const float> h) {
  std::vector<float> y(x.size(), 0.0f);
  std::size_t first = 0;
  while (first < h.size() && h[first] == 0.0f) ++first;
  for (std::size_t k = first; k < h.size(); ++k) {
    const float g = h[k];
    if (g == 0.0f) continue;
    for (std::size_t n = k; n < x.size(); ++n) y[n] += g * x[n - k];
  }
  return y;
}

}  // namespace mk::audio::test

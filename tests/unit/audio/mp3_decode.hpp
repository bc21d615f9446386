// Decodes an MP3 file with the ffmpeg program, and measures what it holds, for checks of what a
// recording wrote.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace mk::audio::testing {

struct Decoded {
  bool ran = false;          // ffmpeg ran and exited with status 0
  std::string errors;        // what ffmpeg printed at level "error"
  std::vector<float> left;   // 48000 Hz, first channel
  std::vector<float> right;  // second channel (empty for a mono file)
};

inline bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Decodes `path` to 48000 Hz f32 samples. `path` must not contain a single quote.
inline Decoded decode_mp3(const std::filesystem::path& path, int channels = 2) {
  Decoded out;
  const auto err_path = std::filesystem::temp_directory_path() /
                        ("mk_ffmpeg_err_" + std::to_string(::getpid()) + "_" +
                         std::to_string(reinterpret_cast<std::uintptr_t>(&out)));
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -i '" + path.string() +
                          "' -f f32le -ac " + std::to_string(channels) + " -ar 48000 - 2>'" +
                          err_path.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  std::vector<float> all;
  float buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, pipe)) > 0) all.insert(all.end(), buf, buf + n);
  const int status = ::pclose(pipe);
  out.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream err(err_path);
  std::stringstream ss;
  ss << err.rdbuf();
  out.errors = ss.str();
  std::filesystem::remove(err_path);
  for (std::size_t i = 0; i + channels <= all.size(); i += channels) {
    out.left.push_back(all[i]);
    if (channels > 1) out.right.push_back(all[i + 1]);
  }
  return out;
}

inline double rms_of(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  end = std::min(end, x.size());
  if (begin >= end) return 0.0;
  double s = 0;
  for (std::size_t i = begin; i < end; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(end - begin));
}

// The amplitude of the `freq` component of x over [begin, end) (Goertzel over a Hann window, so
// that a loud tone elsewhere does not leak in); about the peak of a sine of that frequency.
inline double tone_amplitude(const std::vector<float>& x, std::size_t begin, std::size_t end,
                             double freq) {
  end = std::min(end, x.size());
  if (begin + 1 >= end) return 0;
  const double n = static_cast<double>(end - begin);
  const double coeff = 2 * std::cos(2 * std::numbers::pi * freq / 48000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double hann =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i - begin) / (n - 1));
    const double s0 = hann * x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 4 * std::sqrt(std::max(power, 0.0)) / n;
}

}  // namespace mk::audio::testing

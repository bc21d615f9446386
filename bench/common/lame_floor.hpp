// The floor the recording benchmarks compare against: LAME alone encoding what the program's
// encoder would, at its settings (48000 Hz stereo, 192 kbit/s, quality 0, no tag frame), fed in
// 10 ms blocks of 16-bit samples: the two sides the benchmark plays mixed (two tones, each at 0.15
// of full scale, or two recorded sides, looped, at half their level each). LAME's own cost depends
// on what it encodes: speech costs it somewhat more than two steady tones.
//
// Measured in the same run and spread over the measured stretch (a tenth of the length every
// tenth of the stretch, on a thread of its own), so that a machine whose load changes meanwhile
// slows the floor as it slows the program.
//
//   bench::LameFloor floor(seconds, 440, 1000, std::chrono::seconds(seconds));  // starts now
//   bench::LameFloor floor(seconds, system_side, mic_side, stretch);          // or two signals
//   ... the measured stretch ...
//   const double lame_cpu = floor.join();   // CPU seconds of the floor's thread
#pragma once

#include <lame/lame.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

namespace mk::bench {

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class LameFloor {
 public:
  static constexpr const char* kThreadName = "lame-floor";

  // Starts encoding `seconds` of audio spread over `stretch`.
  LameFloor(int seconds, double tone_a_hz, double tone_b_hz, std::chrono::milliseconds stretch)
      : value_([=](long f) {
          const double t = static_cast<double>(f) / 48000.0;
          return 0.15 * std::sin(2 * std::numbers::pi * tone_a_hz * t) +
                 0.15 * std::sin(2 * std::numbers::pi * tone_b_hz * t);
        }),
        thread_([=, this] { run(seconds, stretch); }) {}
  // The same for two mono 48000 Hz signals (neither empty), each looped.
  LameFloor(int seconds, std::vector<float> a, std::vector<float> b,
            std::chrono::milliseconds stretch)
      : value_([a = std::move(a), b = std::move(b)](long f) {
          const auto i = static_cast<std::size_t>(f);
          return 0.5 * a[i % a.size()] + 0.5 * b[i % b.size()];
        }),
        thread_([=, this] { run(seconds, stretch); }) {}
  ~LameFloor() {
    if (thread_.joinable()) thread_.join();
  }
  LameFloor(const LameFloor&) = delete;
  LameFloor& operator=(const LameFloor&) = delete;

  // Waits for the rest of the encoding; its CPU seconds.
  double join() {
    if (thread_.joinable()) thread_.join();
    std::printf("LAME alone: %d s encoded into %zu bytes\n", seconds_, bytes_);
    return cpu_;
  }

 private:
  static constexpr int kPieces = 10;
  static constexpr int kBlock = 480;

  void run(int seconds, std::chrono::milliseconds stretch) {
    pthread_setname_np(pthread_self(), kThreadName);
    seconds_ = seconds;
    const auto start = std::chrono::steady_clock::now();
    lame_global_flags* lame = lame_init();
    lame_set_num_channels(lame, 2);
    lame_set_in_samplerate(lame, 48000);
    lame_set_brate(lame, 192);
    lame_set_quality(lame, 0);
    lame_set_bWriteVbrTag(lame, 0);
    lame_init_params(lame);
    std::vector<unsigned char> mp3(kBlock * 5 / 4 + 7200);
    const long total = 48000L * seconds;
    long frame = 0;
    std::vector<short> pcm;
    for (int piece = 1; piece <= kPieces; ++piece) {
      // The piece's samples are made before its time is taken: the floor is the encoder's.
      const long end = total * piece / kPieces;
      pcm.assign(static_cast<std::size_t>(2 * (end - frame)), 0);
      for (long f = frame; f < end; ++f) {
        const double v = std::clamp(value_(f), -1.0, 1.0);
        pcm[2 * (f - frame)] = pcm[2 * (f - frame) + 1] = static_cast<short>(v * 32767.0);
      }
      std::this_thread::sleep_until(start + stretch * (piece - 1) / kPieces);
      const double cpu0 = thread_cpu_seconds();
      for (long at = 0; at + kBlock <= end - frame; at += kBlock) {
        const int n = lame_encode_buffer_interleaved(lame, pcm.data() + 2 * at, kBlock, mp3.data(),
                                                     static_cast<int>(mp3.size()));
        if (n > 0) bytes_ += static_cast<std::size_t>(n);
      }
      if (piece == kPieces) {
        const int n = lame_encode_flush(lame, mp3.data(), static_cast<int>(mp3.size()));
        if (n > 0) bytes_ += static_cast<std::size_t>(n);
      }
      cpu_ += thread_cpu_seconds() - cpu0;
      frame = end;
    }
    lame_close(lame);
  }

  std::function<double(long)> value_;  // the mixed sample of a frame
  int seconds_ = 0;
  std::size_t bytes_ = 0;
  double cpu_ = 0.0;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace mk::bench

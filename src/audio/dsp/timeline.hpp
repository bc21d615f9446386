// audio/dsp/timeline.hpp: the recording's timeline, jitter buffers and pump.
//
// Both capture streams arrive in irregular chunks. Each feeds a `StreamBuffer`; the processing
// loop pulls equal blocks from both at exactly 48000 samples per second of active recording time
// (`DueCounter`, on the monotonic clock, which stops while the computer sleeps, so a suspend never
// turns into silence), mixes them and hands the result to a `SampleSink` (`pump_step`).
// A buffer that runs dry fades to silence over 5 ms; one that has played and grows beyond 250 ms is
// cut back to its 40 ms target with a crossfade. What a buffer holds when it first starts playing
// is the capture of the recording's first moments (however long the processing took to start, up
// to 5 s), and it plays whole. Only the processing thread
// touches these; no locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/clock.hpp"

namespace mk::audio::timeline {

inline constexpr std::uint32_t kSampleRateHz = 48000;
inline constexpr std::size_t kFillTargetSamples = 1920;  // 40 ms
inline constexpr std::size_t kMaxFillSamples = 12000;    // 250 ms
inline constexpr std::size_t kFadeSamples = 240;         // 5 ms
inline constexpr std::size_t kPumpBlockSamples = 48000;  // bounds a catch-up after a stall
// Before its first start a buffer holds the captures' start-up backlog, up to this much.
inline constexpr std::size_t kFirstStartMaxSamples = 5 * kSampleRateHz;

// StreamBuffer: the jitter buffer of one stream (mono, 48000 Hz). Starts starved.
class StreamBuffer {
 public:
  // Requires target <= max_fill.
  explicit StreamBuffer(std::size_t target = kFillTargetSamples,
                        std::size_t max_fill = kMaxFillSamples,
                        std::size_t fade_len = kFadeSamples);

  // Appends `samples`; a fill beyond max_fill (before the first start: beyond
  // kFirstStartMaxSamples) is cut to target (oldest dropped, crossfaded over min(target, fade_len)
  // samples), counted in `overflows` while playing and in `dropped` always.
  void push(std::span<const float> samples);

  // Exactly `out.size()` samples: buffered audio, or a fade to silence and silence when dry.
  // Playing resumes once the fill reaches the target; after an underrun, a backlog beyond the
  // target and the largest push since is dropped first (counted in `dropped`), so the stream's
  // delay stays bounded. The first start keeps its backlog.
  void pull_into(std::span<float> out) noexcept;
  // The same into a new list of `n` samples.
  std::vector<float> pull(std::size_t n);

  // Discards the queue (not counted as dropped); a playing buffer starves, fading out from the
  // last output value.
  void clear() noexcept;

  // Puts `n` samples of silence before the oldest one: a buffer that has not played yet, lined up
  // with another stream whose capture began earlier.
  void pad_front(std::size_t n);

  // True once the buffer has started playing (its first start is behind it).
  bool has_played() const noexcept { return played_; }

  std::size_t fill() const noexcept { return samples_.size(); }
  bool starved() const noexcept { return starved_; }
  std::size_t target() const noexcept { return target_; }
  std::size_t largest_push() const noexcept { return largest_push_; }
  std::uint64_t underruns() const noexcept { return underruns_; }
  std::uint64_t overflows() const noexcept { return overflows_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  // A growable ring of samples, oldest first; it only grows (to the largest fill seen), so a
  // steady stream allocates nothing.
  class Ring {
   public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    float& operator[](std::size_t i) noexcept { return buf_[wrap(head_ + i)]; }
    void push_back(std::span<const float> x);
    float pop_front() noexcept;
    void drop_front(std::size_t n) noexcept;
    void clear() noexcept { head_ = size_ = 0; }

   private:
    std::size_t wrap(std::size_t i) const noexcept {
      return i >= buf_.size() ? i - buf_.size() : i;
    }
    std::vector<float> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  Ring samples_;
  std::size_t target_;
  std::size_t max_fill_;
  std::size_t fade_len_;
  std::size_t fade_left_ = 0;
  std::size_t largest_push_ = 0;
  std::uint64_t underruns_ = 0;
  std::uint64_t overflows_ = 0;
  std::uint64_t dropped_ = 0;
  float hold_ = 0.0f;
  float last_ = 0.0f;
  bool starved_ = true;
  bool played_ = false;
};

// SampleSink: where the timeline's output goes (the MP3 encoder in a recording).
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Interleaved stereo samples. Returns an error text on failure.
  virtual std::optional<std::string> write(std::span<const float> interleaved) = 0;
};

// Reusable lists of the pump, so that a steady pump allocates nothing.
struct PumpScratch {
  std::vector<float> mic;
  std::vector<float> sys;
  std::vector<float> out;
};

namespace detail {
// Writes one block; a failure is logged ("encode/write failed, continuing recording: {}").
void write_block(SampleSink& sink, std::span<const float> interleaved);
}  // namespace detail

// Moves `n` samples of timeline from both buffers through `chain` into `sink`, in blocks of at
// most kPumpBlockSamples; returns n. `chain.process(mic, sys, mic_on, out)` (the mixing chain)
// appends the block's interleaved stereo frames to `out`. A sink error loses that block only.
template <class Chain>
std::size_t pump_step(StreamBuffer& mic, StreamBuffer& sys, std::size_t n, bool mic_on,
                      Chain& chain, SampleSink& sink, PumpScratch& scratch) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t block = std::min(n - done, kPumpBlockSamples);
    scratch.mic.resize(block);
    scratch.sys.resize(block);
    mic.pull_into(scratch.mic);
    sys.pull_into(scratch.sys);
    scratch.out.clear();
    scratch.out.reserve(2 * block);
    chain.process(scratch.mic, scratch.sys, mic_on, scratch.out);
    detail::write_block(sink, scratch.out);
    done += block;
  }
  return n;
}

// DueCounter: how many samples of timeline are due, from active recording time on the monotonic
// clock (`Clock::steady_now`, which does not advance while the computer sleeps). Paused time is
// excluded.
class DueCounter {
 public:
  // Starts counting now.
  explicit DueCounter(const rt::Clock& clock = rt::system_clock());
  // Counts from `started` (a moment already past: what was captured since is due at once).
  DueCounter(const rt::Clock& clock, std::chrono::steady_clock::time_point started);

  // Pausing stops the count; resuming continues it from where it stopped.
  void set_paused(bool paused);
  bool paused() const noexcept { return paused_; }

  // floor(active ns × 48000 / 10^9), in 128-bit arithmetic.
  std::uint64_t due() const;
  // The samples due beyond those already pumped (0 when none); counts them as pumped.
  std::uint64_t take();
  std::uint64_t pumped() const noexcept { return pumped_; }

 private:
  std::chrono::nanoseconds active_now() const;

  const rt::Clock* clock_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::nanoseconds paused_total_{0};
  std::chrono::steady_clock::time_point paused_since_{};
  std::uint64_t pumped_ = 0;
  bool paused_ = false;
};

}  // namespace mk::audio::timeline

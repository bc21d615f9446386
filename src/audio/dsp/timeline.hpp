// audio/dsp/timeline.hpp: the recording's timeline, jitter buffers and pump.
//
// Both capture streams arrive in irregular chunks. Each feeds a `StreamBuffer`; the processing
// loop pulls equal blocks from both at exactly 48000 samples per second of active recording time
// (`DueCounter`, on the monotonic clock, which stops while the computer sleeps, so a suspend never
// turns into silence), mixes them and hands the result to a `SampleSink` (`pump_step`).
//
// Every sample has a place on the timeline: where it arrived. A chunk is pushed with the
// timeline position at which its last sample was read, and the pump trails the arrivals by a
// hold-back (`kHoldBackSamples`), so that what the sound server delivers late or in a burst
// still finds its place. Within a run of contiguous audio the earliest arrival sets where the run
// lies (a chunk that comes early shows the earlier ones came late, and they move back while
// they are still held); a chunk that comes later than its run allows starts a new run, and the
// time between is silence. Nothing that arrived is discarded, unless its place was already
// pumped or the buffer holds more than its memory cap. A buffer that runs dry fades to silence
// over 5 ms and fades in when audio comes again. Only the processing thread touches these; no
// locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rt/clock.hpp"

namespace mk::audio::timeline {

inline constexpr std::uint32_t kSampleRateHz = 48000;
// How far the pump trails the arrivals: covers the bursts a sound server delivers when an output
// wakes from idle (a quarter second of audio arriving late, then caught up over about 300 ms,
// while the pump moves on). No longer: it is what a crash of the program costs at the end.
inline constexpr std::size_t kHoldBackSamples = kSampleRateHz * 3 / 4;  // 750 ms
// A chunk this much later than its run allows starts a new run, with silence before it: the
// stream delivered nothing in between (an idle output, a paused player, audio the server
// dropped). A chunk that was only read late makes the same gap, which the next chunks, read on
// time, take back while it is held.
inline constexpr std::size_t kGapSamples = 1440;  // 30 ms
// Memory cap of one buffer: only a stream far ahead of the clock comes near it.
inline constexpr std::size_t kMaxFillSamples = 10 * kSampleRateHz;
inline constexpr std::size_t kFadeSamples = 240;         // 5 ms
inline constexpr std::size_t kPumpBlockSamples = 48000;  // bounds a catch-up after a stall

// StreamBuffer: the jitter buffer of one stream (mono, 48000 Hz), holding samples at their
// timeline positions. Starts empty at position 0.
class StreamBuffer {
 public:
  explicit StreamBuffer(std::size_t max_fill = kMaxFillSamples,
                        std::size_t fade_len = kFadeSamples);

  // Places `samples` so that the last one lies just before timeline position `end` (where it
  // arrived), within its run as the class comment says. Samples whose place was already pulled
  // are played at once, late, rather than lost; beyond the memory cap the oldest are dropped
  // (counted in `overflows` and `dropped`).
  void push(std::span<const float> samples, std::int64_t end);

  // The next `out.size()` positions of the timeline: the samples placed there, silence where none
  // is (a fade to silence when the buffer runs dry, a fade-in when audio comes again).
  void pull_into(std::span<float> out) noexcept;
  // The same into a new list of `n` samples.
  std::vector<float> pull(std::size_t n);

  // Discards the queue (not counted as dropped); the run ends and a playing buffer fades out
  // from the last output value.
  void clear() noexcept;

  // How far behind its arrival the latest chunk pushed with a position was placed, the largest
  // since the last call (positive: the stream is placed late; negative: it was read late);
  // nullopt when none came.
  std::optional<std::int64_t> take_lag() noexcept { return std::exchange(lag_, std::nullopt); }

  // Samples held, from the pull position to the newest (silence between runs included).
  std::size_t fill() const noexcept {
    return samples_.empty() ? 0 : static_cast<std::size_t>(front_ - pulled_) + samples_.size();
  }
  // The next position the pump pulls.
  std::int64_t position() const noexcept { return pulled_; }
  // True when the last pull ended in silence (dry, or before the next run).
  bool starved() const noexcept { return starved_; }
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
    void push_zeros(std::size_t n);
    float pop_front() noexcept;
    void drop_front(std::size_t n) noexcept;
    // Removes the `n` samples before index `at`.
    void erase_before(std::size_t at, std::size_t n) noexcept;
    void clear() noexcept { head_ = size_ = 0; }

   private:
    void reserve_more(std::size_t n);
    std::size_t wrap(std::size_t i) const noexcept {
      return i >= buf_.size() ? i - buf_.size() : i;
    }
    std::vector<float> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  void start_run(std::int64_t begin);
  // Moves the current run up to `early` samples back into the held silence before it; a run
  // whose silence is used up joins the run before it, and they go on back together.
  void move_back(std::int64_t early);
  void append(std::span<const float> samples);

  Ring samples_;
  std::int64_t pulled_ = 0;  // the next position to pull
  std::int64_t front_ = 0;   // the position of samples_[0] (>= pulled_)
  // The current run: where it begins, how many samples it has had, and how much silence right
  // before it may still go (it is held, so the run may move that far back).
  std::int64_t run_begin_ = 0;
  std::int64_t run_length_ = 0;
  std::int64_t run_slack_ = 0;
  bool in_run_ = false;
  // The runs before the current one that are not yet playing, oldest first: a stall in the middle
  // of a run splits it, and a second stall splits it again.
  struct Run {
    std::int64_t begin;
    std::int64_t length;
    std::int64_t slack;
  };
  std::vector<Run> earlier_runs_;
  std::optional<std::int64_t> lag_;
  std::size_t max_fill_;
  std::size_t fade_len_;
  std::size_t fade_left_ = 0;
  std::uint64_t underruns_ = 0;
  std::uint64_t overflows_ = 0;
  std::uint64_t dropped_ = 0;
  float hold_ = 0.0f;
  float last_ = 0.0f;
  bool starved_ = true;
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
  // Counts from `started`: a moment already past (what was captured since is due at once), or
  // one to come (nothing is due until then).
  DueCounter(const rt::Clock& clock, std::chrono::steady_clock::time_point started);

  // Pausing stops the count; resuming continues it from where it stopped.
  void set_paused(bool paused);
  bool paused() const noexcept { return paused_; }

  // floor(active ns × 48000 / 10^9), in 128-bit arithmetic.
  std::uint64_t due() const;
  // The samples due beyond those already pumped (0 when none); counts them as pumped.
  std::uint64_t take();
  // The position of now (`position_of(now, lead)`), never before what was already pumped.
  std::uint64_t through(std::size_t lead) const;
  // The samples from those already pumped up to `through(lead)`: the held-back rest, pumped at a
  // pause or the end. Counts them as pumped.
  std::uint64_t take_through(std::size_t lead);
  std::uint64_t pumped() const noexcept { return pumped_; }
  // The timeline position of steady instant `at` when the count started `lead` earlier than
  // `started`: where a sample read at `at` belongs. Paused time is excluded.
  std::int64_t position_of(std::chrono::steady_clock::time_point at, std::size_t lead) const;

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

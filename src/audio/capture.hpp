// audio/capture.hpp: what every capture thread shares with its consumer.
//
// A capture thread (microphone, system audio) reads fixed blocks from the sound server, stamps
// each with the monotonic instant it was read and hands it to a bounded channel without ever
// waiting: a full channel costs the block (counted in `dropped`), a consumer that went away costs
// nothing but the block. The consumer (the recorder's processing thread, the level preview)
// drains the channel; it closes once every sender is gone and the blocks already sent are taken.
//
//   auto [tx, rx] = audio::make_sample_channel();           // 64 blocks
//   start_capture(std::move(tx));                           // the thread owns the sender
//   while (auto chunk = rx.try_recv()) use(chunk->samples);  // never blocks
//   if (rx.is_finished()) ...                                // every sender gone, drained
//
// Every type here is safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/channel.hpp"

namespace mk::audio {

// The capacity of every capture channel, in blocks.
inline constexpr std::size_t kCaptureChannelBlocks = 64;
// The sample rate of every capture stream.
inline constexpr std::uint32_t kCaptureRateHz = 48000;

// One captured block: mono f32 at 48000 Hz, and the monotonic instant at which its read returned.
struct TimestampedChunk {
  std::vector<float> samples;
  std::chrono::steady_clock::time_point captured_at;
};

struct SampleChannelFactory;

// What a non-waiting send did with a block.
enum class ChunkSend : std::uint8_t { Invalid = 0, Sent, Full, ConsumerGone };

namespace capture_internal {
// Closes the channel when the last holder (every sender clone, or the receiver) lets go.
struct ChannelEnd {
  explicit ChannelEnd(rt::Channel<TimestampedChunk> ch) : channel(std::move(ch)) {}
  ~ChannelEnd() { channel.close(); }
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;
  rt::Channel<TimestampedChunk> channel;
};
}  // namespace capture_internal

// AudioSampleSender: the sending end of a capture channel and its dropped-block counter.
// Copying it makes a clone (as the session does for each new system capture); the channel closes
// for the receiver when the last clone is destroyed. A default-constructed sender sends nowhere
// (every send reports ConsumerGone).
class AudioSampleSender {
 public:
  AudioSampleSender() = default;

  // Hands `chunk` over without waiting. Full: the block is discarded and `dropped` grows by one.
  // ConsumerGone: the receiver was destroyed; the block is discarded, nothing is counted.
  ChunkSend try_send(TimestampedChunk chunk);

  // Blocks discarded because the channel was full, shared by every clone and the receiver.
  const std::shared_ptr<std::atomic<std::uint64_t>>& dropped() const { return dropped_; }

  explicit operator bool() const { return end_ != nullptr; }

 private:
  friend struct SampleChannelFactory;
  std::shared_ptr<capture_internal::ChannelEnd> end_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// AudioSampleReceiver: the receiving end. Move-only; destroying it makes every later send report
// ConsumerGone. Receiving never blocks except `recv_for`.
class AudioSampleReceiver {
 public:
  AudioSampleReceiver() = default;
  AudioSampleReceiver(AudioSampleReceiver&&) noexcept = default;
  AudioSampleReceiver& operator=(AudioSampleReceiver&&) noexcept = default;
  AudioSampleReceiver(const AudioSampleReceiver&) = delete;
  AudioSampleReceiver& operator=(const AudioSampleReceiver&) = delete;

  // A waiting block, if any.
  std::optional<TimestampedChunk> try_recv();
  // Blocks the caller at most `timeout` for a block (`closed` once finished).
  rt::Received<TimestampedChunk> recv_for(std::chrono::steady_clock::duration timeout);
  // True once every sender is gone and every block sent has been taken.
  bool is_finished() const;
  // Blocks waiting in the channel now.
  std::size_t size() const;
  // The shared dropped-block counter (the same cell as the senders').
  const std::shared_ptr<std::atomic<std::uint64_t>>& dropped() const { return dropped_; }

 private:
  friend struct SampleChannelFactory;
  std::shared_ptr<capture_internal::ChannelEnd> end_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// A connected sender and receiver holding at most `capacity_blocks` blocks.
std::pair<AudioSampleSender, AudioSampleReceiver> make_sample_channel(
    std::size_t capacity_blocks = kCaptureChannelBlocks);

// LockedCell: a value shared between threads behind its own lock, held only for one copy, one
// store or one small update (never while calling out).
template <class T>
class LockedCell {
 public:
  LockedCell() = default;
  explicit LockedCell(T value) : value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the old one.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  // Calls `f(T&)` under the lock; `f` must not block or take other locks.
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};  // guarded by mu_
};

// An optional text shared between threads (`pending_mic_switch`, `blocked_details`).
using SharedText = LockedCell<std::optional<std::string>>;

// Emits one page event (the application handle's emit, bound by the caller; an `EventSink` wraps
// as `[sink](auto event, const auto& payload) { sink->emit(event, payload); }`). Any thread;
// called outside every capture lock; an exception it throws is caught and dropped. Empty: no
// events (the level preview's microphone thread).
using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Calls `emit` when set, dropping any exception it throws.
void emit_event(const EmitFn& emit, std::string_view event,
                const nlohmann::ordered_json& payload) noexcept;

// CaptureThread: a thread whose owner can wait for it with a time limit. The body runs through
// `rt::spawn_named` (named, exceptions logged, never fatal).
class CaptureThread {
 public:
  CaptureThread() = default;
  // An empty handle (and `body` dropped unrun) when the system refuses another thread.
  static CaptureThread spawn(std::string name, std::function<void()> body);

  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&& other) noexcept;
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  // Detaches a thread that was neither joined nor released (it runs on; nothing is waited for).
  ~CaptureThread();

  // True while a thread is held (started and neither joined nor released).
  bool valid() const { return thread_.joinable(); }
  // True once the body has returned (or was never started).
  bool finished() const;

  // Blocks at most `limit` for the body to end. True: it ended and the thread is joined. False:
  // the thread is left running, detached, and this handle is empty. An empty handle gives true.
  bool join_for(std::chrono::steady_clock::duration limit);
  // Lets the thread run on without waiting for it; the handle becomes empty.
  void release();

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // guarded by mu
  };
  std::thread thread_;
  std::shared_ptr<Done> done_;
};

// Reopening a stream that failed (the sound server died or restarted): the first try after this
// pause, doubled after each failure up to the most below. The device comes back within about half
// a second of the server, and a server that stays away costs two connection attempts a second.
inline constexpr std::chrono::milliseconds kReopenFirstPause{100};
inline constexpr std::chrono::milliseconds kReopenMostPause{500};

// Sleeps `pause` in slices of at most 100 ms; false when `stop` ended it sooner.
bool pause_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds pause);

// The reopening loop of a capture thread: calls `attempt(n)` (n counts the tries from 0) after
// each pause until it returns true, `stop` is set, or `give_up` has passed since the call with
// every try failed. The time from the call to the try that worked; nullopt when stopped or given
// up.
std::optional<std::chrono::milliseconds> retry_reopen(
    const std::atomic<bool>& stop, const std::function<bool(std::size_t attempt)>& attempt,
    std::chrono::steady_clock::duration give_up = std::chrono::steady_clock::duration::max());

// Byte conversion of a read buffer: four little-endian bytes per f32 (a trailing partial value is
// ignored). 4096 bytes give 1024 values.
std::vector<float> f32_from_le_bytes(std::span<const std::byte> bytes);

// Downmix: one value per frame of `channels` interleaved samples, the frame's sum divided by
// `channels` (a shorter last frame is still divided by the full count). `channels` 0 gives an
// empty list.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// The root of the mean of the squared samples; 0 for an empty block.
float rms(std::span<const float> samples);

}  // namespace mk::audio

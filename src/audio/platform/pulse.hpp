// audio/platform/pulse.hpp: the PulseAudio threaded main loop and record streams over it.
//
// This file's source is the only code that touches `pa_threaded_mainloop`. Each `PaRecordStream`
// owns one main loop (its own event thread), one context and one record stream, so a failing
// server fails each capture on its own. The rules, as in every PulseAudio client:
// - every `pa_*` call on a loop's objects runs with that loop's `PaLock` held;
// - callbacks run on the loop's thread with the lock held: they copy what they need and wake the
//   waiter (a reader only once its whole block is there);
// - a waiter releases the lock and waits with a deadline, never without one, so a server that
//   stops answering (SIGSTOP, a hung machine) never hangs a caller.
//
//   MK_TRY(auto stream, PaRecordStream::open(spec, deadline, stop_flag.get()));
//   std::size_t filled = 0;
//   MK_TRY(bool full, stream->read(buf, filled, now + 100ms));   // false: not yet, look again
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

struct pa_threaded_mainloop;

namespace mk::audio::platform {

using Deadline = std::chrono::steady_clock::time_point;

// PaMainloop: one running `pa_threaded_mainloop`. Not copyable.
class PaMainloop {
 public:
  // Creates and starts the loop's thread. Error text: "Failed to create PulseAudio mainloop" or
  // "Failed to start PulseAudio mainloop".
  static Result<std::unique_ptr<PaMainloop>> create();
  // Stops and joins the loop's thread. Call without PaLock held and never from a callback.
  ~PaMainloop();
  PaMainloop(const PaMainloop&) = delete;
  PaMainloop& operator=(const PaMainloop&) = delete;

  pa_threaded_mainloop* raw() const { return loop_; }

 private:
  explicit PaMainloop(pa_threaded_mainloop* loop) : loop_(loop) {}
  pa_threaded_mainloop* loop_;
};

// PaLock: holds the loop's lock for its scope. Blocks while a callback runs (briefly; the loop
// thread never holds the lock while it waits for the server). Never take it inside a callback.
// Waiting for a callback's wake is bounded by a deadline (see pulse.cpp).
class PaLock {
 public:
  explicit PaLock(PaMainloop& loop);
  ~PaLock();
  PaLock(const PaLock&) = delete;
  PaLock& operator=(const PaLock&) = delete;

 private:
  PaMainloop& loop_;
};

// What a record stream is asked for.
struct RecordStreamSpec {
  std::string client_name;  // the context's application name
  std::string stream_name;
  std::string device;  // source name; empty: the server's default source
  std::uint8_t channels = 0;
  std::uint32_t rate_hz = 0;  // f32 little-endian samples
  std::uint32_t max_length_bytes = 0;
  std::uint32_t fragment_bytes = 0;
};

// True when PulseAudio accepts f32le at this rate and channel count.
bool sample_spec_valid(std::uint8_t channels, std::uint32_t rate_hz);

// PaRecordStream: a connected record stream. Use from one thread at a time.
class PaRecordStream {
 public:
  // Connects to the default server and opens the record stream; blocks the caller until the
  // stream records, the server refuses it, `deadline` passes, or `*stop` (may be null) is set.
  // Errors are `AppError::audio` with PulseAudio's own text ("No such entity", "Connection
  // refused", "Timeout", ...). Call without any PaLock held.
  static Result<std::unique_ptr<PaRecordStream>> open(const RecordStreamSpec& spec,
                                                      Deadline deadline,
                                                      const std::atomic<bool>* stop);
  // Disconnects and frees the stream, the context and the loop; never waits for the server.
  ~PaRecordStream();
  PaRecordStream(const PaRecordStream&) = delete;
  PaRecordStream& operator=(const PaRecordStream&) = delete;

  // Copies recorded bytes into `buf` from offset `filled` on, advancing `filled`, until `buf` is
  // full (true) or `deadline` passes (false; what was copied stays in `buf`). Holes in the
  // server's data are skipped. Error (PulseAudio's text) when the stream or the connection
  // failed, once what arrived before is read: the stream is then unusable. Blocks at most until
  // `deadline`; wakes once, when the rest of `buf` has arrived, not for every piece.
  Result<bool> read(std::span<std::byte> buf, std::size_t& filled, Deadline deadline);

  struct Impl;

 private:
  explicit PaRecordStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::audio::platform

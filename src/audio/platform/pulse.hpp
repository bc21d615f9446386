// audio/platform/pulse.hpp: PulseAudio record streams, each driven by the thread that reads it.
//
// A `PaRecordStream` owns one plain `pa_mainloop`, one context and one record stream, so a failing
// server fails each capture on its own. There is no event thread: the loop runs only inside
// `open` and `read`, on the caller's thread. The server sends a record stream's data in pieces of
// its own period (5 ms is common, whatever fragment size is asked for); a loop thread woken for
// every piece, and a reader woken by it, cost several thread switches per block. `read` instead
// sleeps for about as long as the rest of its block takes to play, takes every piece that came
// meanwhile in one pass and waits on the socket only for the last one: about two wake-ups per
// block. Every wait has a deadline, so a server that stops answering (SIGSTOP, a hung machine)
// never hangs a caller.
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

namespace mk::audio::platform {

using Deadline = std::chrono::steady_clock::time_point;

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

// PaRecordStream: a connected record stream. Use from one thread at a time (it may be opened on
// one thread and read on another).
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
  // `deadline`; sleeps while the rest of `buf` plays rather than waking for every piece.
  Result<bool> read(std::span<std::byte> buf, std::size_t& filled, Deadline deadline);

  struct Impl;

 private:
  explicit PaRecordStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::audio::platform

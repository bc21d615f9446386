#include "audio/platform/pulse.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mk::audio::platform {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// How often a wait of `open` looks at the caller's stop flag.
constexpr std::chrono::milliseconds kStopPollSlice{100};
// A rest of a block shorter than this is waited for on the socket, not slept for.
constexpr microseconds kShortestSleep{2000};
// The most a sleep of `read` runs past the rest of its block, waiting for the piece that holds
// the block's last bytes.
constexpr microseconds kMostOversleep{10000};
// Passes of one non-blocking take: enough for every piece that can wait in the socket.
constexpr int kMostTakePasses = 64;

std::string pa_text(int error_code) {
  const char* text = pa_strerror(error_code);
  return text ? text : "Unknown error";
}

}  // namespace

bool sample_spec_valid(std::uint8_t channels, std::uint32_t rate_hz) {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = rate_hz;
  ss.channels = channels;
  return pa_sample_spec_valid(&ss) != 0;
}

// ---- PaRecordStream ------------------------------------------------------------------------
//
// Every callback runs inside `run_once` on the owner's thread: the read callback moves the
// pieces the server sent out of the stream into `ring` at once, so the library's own queue never
// holds more than one pass brought, and its shared-memory blocks go back to the server promptly.

struct PaRecordStream::Impl {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;

  std::size_t bytes_per_second = 0;
  std::vector<std::byte> ring;         // recorded bytes not read yet (capacity: maximum length)
  std::size_t ring_head = 0;           // first unread byte
  std::size_t ring_fill = 0;           // unread bytes
  std::size_t piece_bytes = 0;         // the length of the last piece the server sent
  std::optional<std::string> failure;  // the stream or the connection failed (its text)

  ~Impl() {
    if (stream) {
      // No callback may reach this object while it goes away.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);  // none of the above waits for the server
  }

  static void on_context_state(pa_context* c, void* self) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) static_cast<Impl*>(self)->fail();
  }
  static void on_stream_state(pa_stream* st, void* self) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st))) static_cast<Impl*>(self)->fail();
  }
  static void on_stream_read(pa_stream* st, std::size_t readable, void* self) {
    static_cast<Impl*>(self)->take_pieces(st, readable);
  }

  void fail() {
    if (!failure) failure = error_text();
  }

  // Moves the `readable` bytes waiting in the stream into the ring. A piece that does not fit
  // whole is dropped (as the library's own queue would), so the ring stays aligned to whole
  // frames; a hole is skipped.
  void take_pieces(pa_stream* st, std::size_t readable) {
    while (readable > 0) {
      const void* data = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(st, &data, &length) < 0) return fail();
      if (length == 0) return;
      piece_bytes = length;
      if (data && length <= ring.size() - ring_fill)
        push(static_cast<const std::byte*>(data), length);
      if (pa_stream_drop(st) < 0) return fail();
      readable -= std::min(readable, length);
    }
  }

  void push(const std::byte* data, std::size_t length) {
    std::size_t tail = (ring_head + ring_fill) % ring.size();
    while (length > 0) {
      const std::size_t n = std::min(length, ring.size() - tail);
      std::memcpy(ring.data() + tail, data, n);
      data += n;
      length -= n;
      ring_fill += n;
      tail = (tail + n) % ring.size();
    }
  }

  // Copies what is there into `out`; gives the bytes copied.
  std::size_t pop(std::span<std::byte> out) {
    const std::size_t total = std::min(out.size(), ring_fill);
    std::size_t done = 0;
    while (done < total) {
      const std::size_t n = std::min(total - done, ring.size() - ring_head);
      std::memcpy(out.data() + done, ring.data() + ring_head, n);
      done += n;
      ring_head = (ring_head + n) % ring.size();
      ring_fill -= n;
    }
    return done;
  }

  // One pass of the loop: waits at most `timeout` (0: not at all) for the server, then runs the
  // callbacks of what came. False (with `failure` set) when the loop itself failed.
  bool run_once(microseconds timeout) {
    if (pa_mainloop_prepare(loop, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0))) <
        0) {
      failure = failure.value_or(pa_text(PA_ERR_INTERNAL));
      return false;
    }
    if (pa_mainloop_poll(loop) < 0 && errno != EINTR) {
      failure = failure.value_or(pa_text(PA_ERR_INTERNAL));
      return false;
    }
    if (pa_mainloop_dispatch(loop) < 0) {
      fail();
      return false;
    }
    return true;
  }

  // Runs the loop until `deadline` or until `done()` holds, whichever is first.
  template <class Done>
  void run_until(Deadline deadline, Done done) {
    while (!done()) {
      const auto now = steady_clock::now();
      if (now >= deadline) return;
      if (!run_once(std::chrono::duration_cast<microseconds>(deadline - now) + microseconds(1)))
        return;
    }
  }

  // Takes every piece the server has sent so far, without waiting.
  void take_waiting() {
    for (int i = 0; i < kMostTakePasses && !failure; ++i) {
      const std::size_t before = ring_fill;
      if (!run_once(microseconds(0))) return;
      if (ring_fill == before) return;
    }
  }

  // The error text of the connection, for a failed context or stream.
  std::string error_text() const {
    const int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    return pa_text(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
  }

  static bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
  }
};

PaRecordStream::PaRecordStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PaRecordStream::~PaRecordStream() = default;

Result<std::unique_ptr<PaRecordStream>> PaRecordStream::open(const RecordStreamSpec& spec,
                                                             Deadline deadline,
                                                             const std::atomic<bool>* stop) {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = spec.rate_hz;
  ss.channels = spec.channels;
  if (!pa_sample_spec_valid(&ss)) return AppError::audio(pa_text(PA_ERR_INVALID));

  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  // Room for as much as the server may hold for us, in whole frames.
  const std::size_t frame_bytes = pa_frame_size(&ss);
  s.ring.resize(std::max<std::size_t>(spec.max_length_bytes / frame_bytes, 1) * frame_bytes);
  s.bytes_per_second = pa_bytes_per_second(&ss);
  s.loop = pa_mainloop_new();
  if (!s.loop) return AppError::audio("Failed to create PulseAudio mainloop");
  s.context = pa_context_new(pa_mainloop_get_api(s.loop), spec.client_name.c_str());
  if (!s.context) return AppError::audio(pa_text(PA_ERR_INTERNAL));
  pa_context_set_state_callback(s.context, &Impl::on_context_state, &s);
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return AppError::audio(s.error_text());
  }

  // Runs the loop in slices until `ready()`, so that a stop request is seen even while the
  // server is silent.
  auto wait_for = [&](auto ready) -> Status {
    for (;;) {
      if (s.failure) return AppError::audio(*s.failure);
      if (ready()) return ok_status();
      if (Impl::stopped(stop)) return AppError::audio(pa_text(PA_ERR_KILLED));
      if (steady_clock::now() >= deadline) return AppError::audio(pa_text(PA_ERR_TIMEOUT));
      s.run_until(std::min(deadline, steady_clock::now() + kStopPollSlice),
                  [&] { return s.failure || ready(); });
    }
  };

  MK_TRY_STATUS(wait_for([&] { return pa_context_get_state(s.context) == PA_CONTEXT_READY; }));

  s.stream = pa_stream_new(s.context, spec.stream_name.c_str(), &ss, nullptr);
  if (!s.stream) return AppError::audio(s.error_text());
  pa_stream_set_state_callback(s.stream, &Impl::on_stream_state, &s);
  pa_stream_set_read_callback(s.stream, &Impl::on_stream_read, &s);

  pa_buffer_attr attr{};
  attr.maxlength = spec.max_length_bytes;
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = spec.fragment_bytes;
  // The fragment size sets the source's latency. No timing flags: nothing here asks for the
  // stream's latency, and automatic timing updates cost the loop extra requests.
  const auto flags = PA_STREAM_ADJUST_LATENCY;
  const char* device = spec.device.empty() ? nullptr : spec.device.c_str();
  if (pa_stream_connect_record(s.stream, device, &attr, flags) < 0) {
    return AppError::audio(s.error_text());
  }
  MK_TRY_STATUS(wait_for([&] { return pa_stream_get_state(s.stream) == PA_STREAM_READY; }));
  return std::unique_ptr<PaRecordStream>(new PaRecordStream(std::move(impl)));
}

Result<bool> PaRecordStream::read(std::span<std::byte> buf, std::size_t& filled,
                                  Deadline deadline) {
  Impl& s = *impl_;
  bool slept = false;
  for (;;) {
    s.take_waiting();
    filled += s.pop(buf.subspan(filled));
    if (filled >= buf.size()) return true;
    if (s.failure) return AppError::audio(*s.failure);
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    // The ring is empty now. The rest of the block cannot come before it has played, and it
    // comes in pieces: sleep once until the piece that ends it is due, while the pieces gather
    // in the socket, then wait there for whatever is still missing.
    const microseconds rest((buf.size() - filled) * 1'000'000 / s.bytes_per_second);
    if (!slept && rest >= kShortestSleep) {
      slept = true;
      const microseconds piece(s.piece_bytes * 1'000'000 / s.bytes_per_second);
      std::this_thread::sleep_until(
          std::min<Deadline>(deadline, now + rest + std::min(piece, kMostOversleep)));
      continue;
    }
    const std::size_t before = s.ring_fill;
    s.run_until(deadline, [&] { return s.ring_fill != before || s.failure.has_value(); });
  }
}

}  // namespace mk::audio::platform

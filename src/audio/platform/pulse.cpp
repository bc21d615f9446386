#include "audio/platform/pulse.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mk::audio::platform {
namespace {

// How often a wait looks at the caller's stop flag.
constexpr std::chrono::milliseconds kStopPollSlice{100};

std::string pa_text(int error_code) {
  const char* text = pa_strerror(error_code);
  return text ? text : "Unknown error";
}

}  // namespace

// ---- PaMainloop / PaLock -------------------------------------------------------------------

Result<std::unique_ptr<PaMainloop>> PaMainloop::create() {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return AppError::audio("Failed to create PulseAudio mainloop");
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    return AppError::audio("Failed to start PulseAudio mainloop");
  }
  return std::unique_ptr<PaMainloop>(new PaMainloop(loop));
}

PaMainloop::~PaMainloop() {
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

PaLock::PaLock(PaMainloop& loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_.raw()); }
PaLock::~PaLock() { pa_threaded_mainloop_unlock(loop_.raw()); }

bool sample_spec_valid(std::uint8_t channels, std::uint32_t rate_hz) {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = rate_hz;
  ss.channels = channels;
  return pa_sample_spec_valid(&ss) != 0;
}

// ---- PaRecordStream ------------------------------------------------------------------------
//
// The loop thread moves every piece the server sends out of the stream, in the read callback,
// into `Impl::ring`, and wakes the reader only once the block it waits for is whole. The server
// sends in pieces of its own period (5 ms is common), so waking the reader per piece, or letting
// it peek and drop under the loop's lock, costs several thread switches per block; dropping the
// pieces on the loop's own thread also keeps the shared-memory releases there.

struct PaRecordStream::Impl {
  std::unique_ptr<PaMainloop> loop;
  pa_context* context = nullptr;  // every use under the loop's lock
  pa_stream* stream = nullptr;    // every use under the loop's lock

  // Shared by the loop thread and the reader, guarded by `mu`. `mu` is taken inside callbacks,
  // so the loop's lock is never taken while holding it.
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t state_changes = 0;     // counts state callbacks, for the waits of `open`
  std::vector<std::byte> ring;         // recorded bytes not read yet (capacity: maximum length)
  std::size_t ring_head = 0;           // first unread byte
  std::size_t ring_fill = 0;           // unread bytes
  std::size_t reader_wants = 0;        // bytes a waiting reader needs; 0: nobody waits
  std::optional<std::string> failure;  // the stream or the connection failed (its text)

  ~Impl() {
    if (!loop) return;
    {
      PaLock lock(*loop);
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
    }
    loop.reset();  // stops the loop's thread; none of the above waits for the server
  }

  // Callbacks: loop thread, loop's lock held.
  static void on_context_state(pa_context* c, void* self) {
    auto& s = *static_cast<Impl*>(self);
    s.state_changed(!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)));
  }
  static void on_stream_state(pa_stream* st, void* self) {
    auto& s = *static_cast<Impl*>(self);
    s.state_changed(!PA_STREAM_IS_GOOD(pa_stream_get_state(st)));
  }
  static void on_stream_read(pa_stream* st, std::size_t, void* self) {
    static_cast<Impl*>(self)->take_pieces(st);
  }

  void state_changed(bool failed) {
    std::optional<std::string> text;
    if (failed) text = error_text();
    {
      std::lock_guard guard(mu);
      ++state_changes;
      if (text && !failure) failure = std::move(text);
    }
    cv.notify_all();
  }

  // Moves every waiting piece into the ring. A piece that does not fit whole is dropped (as the
  // library's own queue would), so the ring stays aligned to whole frames; a hole is skipped.
  void take_pieces(pa_stream* st) {
    bool wake = false;
    std::optional<std::string> text;
    {
      std::lock_guard guard(mu);
      for (;;) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(st, &data, &length) < 0) {
          text = error_text();
          break;
        }
        if (length == 0) break;
        if (data && length <= ring.size() - ring_fill)
          push(static_cast<const std::byte*>(data), length);
        if (pa_stream_drop(st) < 0) {
          text = error_text();
          break;
        }
      }
      if (text && !failure) failure = std::move(text);
      wake = reader_wants != 0 && (ring_fill >= reader_wants || failure);
    }
    if (wake) cv.notify_all();
  }

  // Requires `mu`; `length` fits.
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

  // Requires `mu`. Copies what is there into `out`; gives the bytes copied.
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

  // Waits for a state callback or `deadline`, whichever is first. Requires the loop's lock
  // (released during the wait). False when the deadline had passed already; true otherwise (the
  // caller re-checks its condition and the clock).
  bool wait_state_change(Deadline deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock guard(mu);
    const std::uint64_t seen = state_changes;  // taken under the loop's lock: none is missed
    pa_threaded_mainloop_unlock(loop->raw());
    cv.wait_until(guard, deadline, [&] { return state_changes != seen; });
    guard.unlock();
    pa_threaded_mainloop_lock(loop->raw());
    return true;
  }

  // The error text of the connection, for a failed context or stream.
  std::string error_text() const {
    const int code = pa_context_errno(context);
    return pa_text(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
  }

  bool stopped(const std::atomic<bool>* stop) const {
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
  MK_TRY(s.loop, PaMainloop::create());
  {
    PaLock lock(*s.loop);
    s.context =
        pa_context_new(pa_threaded_mainloop_get_api(s.loop->raw()), spec.client_name.c_str());
    if (!s.context) return AppError::audio(pa_text(PA_ERR_INTERNAL));
    pa_context_set_state_callback(s.context, &Impl::on_context_state, &s);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return AppError::audio(s.error_text());
    }

    // Wait in slices, so that a stop request is seen even while the server is silent.
    auto wait_slice = [&]() -> Status {
      if (s.stopped(stop)) return AppError::audio(pa_text(PA_ERR_KILLED));
      if (std::chrono::steady_clock::now() >= deadline) {
        return AppError::audio(pa_text(PA_ERR_TIMEOUT));
      }
      s.wait_state_change(std::min(deadline, std::chrono::steady_clock::now() + kStopPollSlice));
      return ok_status();
    };

    for (;;) {
      const pa_context_state_t st = pa_context_get_state(s.context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return AppError::audio(s.error_text());
      MK_TRY_STATUS(wait_slice());
    }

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
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(s.stream);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return AppError::audio(s.error_text());
      MK_TRY_STATUS(wait_slice());
    }
  }
  return std::unique_ptr<PaRecordStream>(new PaRecordStream(std::move(impl)));
}

Result<bool> PaRecordStream::read(std::span<std::byte> buf, std::size_t& filled,
                                  Deadline deadline) {
  Impl& s = *impl_;
  std::unique_lock guard(s.mu);
  for (;;) {
    filled += s.pop(buf.subspan(filled));
    if (filled >= buf.size()) return true;
    if (s.failure) return AppError::audio(*s.failure);
    s.reader_wants = std::min(buf.size() - filled, s.ring.size());
    const bool woken = s.cv.wait_until(
        guard, deadline, [&] { return s.ring_fill >= s.reader_wants || s.failure.has_value(); });
    s.reader_wants = 0;
    if (!woken) {
      filled += s.pop(buf.subspan(filled));
      return filled >= buf.size();
    }
  }
}

}  // namespace mk::audio::platform

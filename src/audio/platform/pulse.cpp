#include "audio/platform/pulse.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cstring>
#include <utility>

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

struct PaRecordStream::Impl {
  std::unique_ptr<PaMainloop> loop;
  pa_context* context = nullptr;  // every use under the loop's lock
  pa_stream* stream = nullptr;    // every use under the loop's lock
  // The fragment peeked and not yet fully copied (pa_stream_peek's data, valid until drop).
  const std::byte* peek_data = nullptr;  // null with peek_length > 0: a hole
  std::size_t peek_length = 0;
  std::size_t peek_offset = 0;
  bool peeking = false;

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

  // Callbacks: loop thread, lock held. They only wake the waiter.
  static void on_context_state(pa_context*, void* self) { static_cast<Impl*>(self)->signal(); }
  static void on_stream_state(pa_stream*, void* self) { static_cast<Impl*>(self)->signal(); }
  static void on_stream_read(pa_stream*, std::size_t, void* self) {
    static_cast<Impl*>(self)->signal();
  }
  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<Impl*>(self)->signal();
  }

  void signal() { pa_threaded_mainloop_signal(loop->raw(), 0); }

  // Waits for a callback's signal or `deadline`, whichever is first. Requires the lock (released
  // during the wait). False when the deadline had passed already; true otherwise (the caller
  // re-checks its condition and the clock).
  bool wait_until(Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // A timer on the loop itself, so the wait ends even when the server says nothing.
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(left_us.count()) + 1, &on_deadline,
        this);
    pa_threaded_mainloop_wait(loop->raw());
    if (timer) pa_threaded_mainloop_get_api(loop->raw())->time_free(timer);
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
  MK_TRY(impl->loop, PaMainloop::create());
  Impl& s = *impl;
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
      s.wait_until(std::min(deadline, std::chrono::steady_clock::now() + kStopPollSlice));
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
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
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
  PaLock lock(*s.loop);
  while (filled < buf.size()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context)) ||
        pa_stream_get_state(s.stream) != PA_STREAM_READY) {
      return AppError::audio(s.error_text());
    }
    if (!s.peeking) {
      const void* data = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(s.stream, &data, &length) < 0) return AppError::audio(s.error_text());
      if (length == 0) {
        if (!s.wait_until(deadline)) return false;
        continue;
      }
      s.peek_data = static_cast<const std::byte*>(data);
      s.peek_length = length;
      s.peek_offset = 0;
      s.peeking = true;
    }
    const std::size_t n = std::min(buf.size() - filled, s.peek_length - s.peek_offset);
    if (s.peek_data) {
      std::memcpy(buf.data() + filled, s.peek_data + s.peek_offset, n);
      filled += n;
    }
    // A hole (no data) is skipped whole: the server lost those bytes.
    s.peek_offset = s.peek_data ? s.peek_offset + n : s.peek_length;
    if (s.peek_offset >= s.peek_length) {
      s.peeking = false;
      s.peek_data = nullptr;
      if (pa_stream_drop(s.stream) < 0) return AppError::audio(s.error_text());
    }
  }
  return true;
}

}  // namespace mk::audio::platform

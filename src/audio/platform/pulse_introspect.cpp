/*
 * Builds a one-off snapshot of PulseAudio's devices by driving a plain main loop by hand on the
 * caller's thread. `query_pa_devices` creates the loop and context inside a `Connection`, whose
 * destructor disconnects on every return path, and iterates until the context is ready. It then
 * sends three requests in turn: server info, the sink list, the source list. Each callback writes
 * into one `Query` and sets its done flag, `run_operation` waits on that flag, and `iterate_once`
 * caps every poll at the one shared deadline.
 */
#include "audio/platform/pulse_introspect.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <fmt/format.h>

#include <functional>
#include <limits>

namespace mk::audio::platform::pulse_introspect {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The collected answers; filled by callbacks on the calling thread.
struct Query {
  PaDeviceSnapshot snapshot;
  bool server_done = false;
  bool sinks_done = false;
  bool sources_done = false;
};

std::string optional_text(const char* s) { return s ? s : ""; }

// One main-loop iteration that waits for events at most until `deadline` (the stock blocking
// iteration would wait without limit for a server that has stopped answering).
Status iterate_once(pa_mainloop* loop, Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return AppError::audio("PulseAudio operation timed out");
  }
  // duration_cast truncates, so 999 ns left would become 0 µs and poll without waiting; the +1
  // makes it 1 µs. The clamp keeps a long wait within int: a one-hour timeout is 3.6e9 µs, above
  // INT_MAX, so one iteration then waits at most about 35 minutes.
  const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
  const int timeout_us =
      static_cast<int>(std::min<long long>(left_us, std::numeric_limits<int>::max()));
  // Prepare, poll and dispatch are the three steps of one iteration; the first negative result
  // skips the remaining steps, and -2 is reported as a quit.
  int r = pa_mainloop_prepare(loop, timeout_us);
  if (r >= 0) r = pa_mainloop_poll(loop);
  if (r >= 0) r = pa_mainloop_dispatch(loop);
  if (r == -2) return AppError::audio("PulseAudio mainloop quit unexpectedly");
  if (r < 0) return AppError::audio(fmt::format("PulseAudio mainloop iterate error: {}", r));
  return ok_status();
}

// Runs the loop until `done` says so or the operation is no longer running, at most until
// `deadline`.
Status iterate_until(pa_mainloop* loop, pa_operation* op, const bool& done, Deadline deadline) {
  for (;;) {
    // A null op (the request could not be sent) returns at once; `run_operation` then finds the
    // flag still false and reports the context's error.
    if (done || !op || pa_operation_get_state(op) != PA_OPERATION_RUNNING) return ok_status();
    if (std::chrono::steady_clock::now() >= deadline) {
      return AppError::audio("PulseAudio operation timed out");
    }
    MK_TRY_STATUS(iterate_once(loop, deadline));
  }
}

// Reached only for states that are not good, so Failed and Terminated are the expected ones; any
// other state is named "Unconnected".
std::string_view context_state_name(pa_context_state_t st) {
  switch (st) {
    case PA_CONTEXT_FAILED:
      return "Failed";
    case PA_CONTEXT_TERMINATED:
      return "Terminated";
    default:
      return "Unconnected";
  }
}

// Server info comes in one callback; a null info still marks the step done and leaves both
// defaults unset.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto& q = *static_cast<Query*>(userdata);
  if (info) {
    if (info->default_sink_name) q.snapshot.default_sink_name = info->default_sink_name;
    if (info->default_source_name) q.snapshot.default_source_name = info->default_source_name;
  }
  q.server_done = true;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& q = *static_cast<Query*>(userdata);
  // The list is called once per entry, then once more with `eol` nonzero; that call, or a null
  // entry, ends the list.
  if (eol != 0 || !info) {
    q.sinks_done = true;
    return;
  }
  q.snapshot.sinks.push_back(
      PaSinkInfo{.name = optional_text(info->name),
                 .description = optional_text(info->description),
                 .monitor_source_name = optional_text(info->monitor_source_name),
                 .index = info->index});
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto& q = *static_cast<Query*>(userdata);
  if (eol != 0 || !info) {
    q.sources_done = true;
    return;
  }
  PaSourceInfo src{.name = optional_text(info->name),
                   .description = optional_text(info->description),
                   .monitor_of_sink = std::nullopt};
  // PA_INVALID_INDEX marks a source that monitors no sink, so the optional stays empty.
  if (info->monitor_of_sink != PA_INVALID_INDEX) src.monitor_of_sink = info->monitor_of_sink;
  q.snapshot.sources.push_back(std::move(src));
}

// Owns the loop and the context; disconnects on every path.
struct Connection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  ~Connection() {
    // The context, created on the loop's API, is disconnected and released before the loop is
    // freed.
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }
};

// Waits for one operation; the operation is released whatever happens. An operation that could
// not be sent, or ended before its last answer (the connection died), fails: a partial list is
// not the server's list.
Status run_operation(pa_context* context, pa_mainloop* loop, pa_operation* op, const bool& done,
                     Deadline deadline) {
  // The operation is released whether the wait succeeded or timed out. A successful wait with the
  // flag still false means the operation stopped running before its final callback.
  Status st = iterate_until(loop, op, done, deadline);
  if (op) pa_operation_unref(op);
  if (st.ok() && !done) {
    return AppError::audio(
        fmt::format("PulseAudio operation failed: {}", pa_strerror(pa_context_errno(context))));
  }
  return st;
}

}  // namespace

Result<PaDeviceSnapshot> query_pa_devices(std::chrono::milliseconds timeout) {
  // One deadline covers connecting and all three requests together.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  Connection c;
  c.loop = pa_mainloop_new();
  if (!c.loop) return AppError::audio("Failed to create PulseAudio mainloop");
  c.context = pa_context_new(pa_mainloop_get_api(c.loop), kIntrospectClientName);
  if (!c.context) return AppError::audio("Failed to create PulseAudio context");
  // A null server name connects to the default server; this only starts the handshake, and the
  // loop below waits for readiness.
  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return AppError::audio(fmt::format("Failed to connect PulseAudio context: {}",
                                       pa_strerror(pa_context_errno(c.context))));
  }
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(c.context);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      return AppError::audio(
          fmt::format("PulseAudio context failed to connect: {}", context_state_name(st)));
    }
    MK_TRY_STATUS(iterate_once(c.loop, deadline));
  }

  // The callbacks run only inside this thread's loop iterations, so `q` is filled without locking.
  Query q;
  MK_TRY_STATUS(run_operation(c.context, c.loop,
                              pa_context_get_server_info(c.context, &on_server_info, &q),
                              q.server_done, deadline));
  MK_TRY_STATUS(run_operation(c.context, c.loop,
                              pa_context_get_sink_info_list(c.context, &on_sink, &q), q.sinks_done,
                              deadline));
  MK_TRY_STATUS(run_operation(c.context, c.loop,
                              pa_context_get_source_info_list(c.context, &on_source, &q),
                              q.sources_done, deadline));
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(q.snapshot);
}

}  // namespace mk::audio::platform::pulse_introspect

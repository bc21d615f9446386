/*
 * Drives a PulseAudio threaded main loop from the test's thread. Each public call takes the loop's
 * lock, issues a request on the context or a stream, and sleeps in pa_threaded_mainloop_wait until
 * a callback below signals the loop. Request callbacks write their result into an Answer on the
 * caller's stack, so every call must wait for its operation before returning. State callbacks only
 * wake the waiter, which then rereads the state itself. Impl owns the loop, the context and every
 * stream opened here, and tears them down in order: streams, context disconnect, loop stop, unref,
 * free.
 */
#include "support/pulse_client.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include <utility>

namespace mk::test {
namespace {

// Scoped holder of the main loop's lock. The loop's own thread holds this lock while it runs
// callbacks, so every touch of the context, the stream map or the event counter goes through one.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One request's answer, waited for under the main loop's lock.
struct Answer {
  // The loop to wake, set by brace initialisation as in Answer{loop}.
  pa_threaded_mainloop* loop = nullptr;
  // Stays false unless the callback ran and reported success, so an operation that never called
  // back never reads as ok.
  bool ok = false;
};

// Passing 0 for wait_for_accept wakes every waiter without making the loop thread block until they
// have run.
void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void on_success(pa_context*, int success, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  a->ok = success != 0;
  wake(a->loop);
}

// Used only as a round trip. A non-null info means the server answered, and its contents are
// ignored.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  a->ok = info != nullptr;
  wake(a->loop);
}

// Lets stream operations reuse on_success; the context argument is never read there.
void on_stream_success(pa_stream*, int success, void* userdata) {
  on_success(nullptr, success, userdata);
}

// Both state callbacks get the loop itself as userdata, not an Answer. Waiters compare the state
// again after each wake.
void on_context_state(pa_context*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }
void on_stream_state(pa_stream*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }

// Recorded data is dropped as it comes, as a recorder that does nothing with it would.
void on_stream_read(pa_stream* s, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t length = 0;
  // Drains everything readable now, dropping each peeked fragment so the server's buffer keeps
  // moving. The loop ends early when a peek fails or reports no length.
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &length) < 0 || length == 0) return;
    pa_stream_drop(s);
  }
}

}  // namespace

struct PulseClient::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Keyed by (capture, index) because source outputs and sink inputs are numbered separately, so
  // one index can name one of each.
  std::map<std::pair<bool, std::uint32_t>, pa_stream*> streams;  // guarded by the main loop's lock
  std::uint64_t sink_input_events = 0;                           // likewise

  // Takes the lock only when both loop and context exist. Callbacks are cleared before
  // disconnecting so none fires into a half-destroyed client. The loop is stopped after the lock
  // is released, and the context is unreffed only once the loop thread has ended.
  ~Impl() {
    if (loop && context) {
      Lock lock(loop);
      for (auto& [index, s] : streams) {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
      }
      streams.clear();
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
    }
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    if (loop) pa_threaded_mainloop_free(loop);
  }

  // Callers must hold the lock. Any state but READY, such as FAILED or TERMINATED after the server
  // went away, makes the public calls return false.
  bool ready_locked() const { return pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Waits for `op` under the lock; false when it failed, was cancelled, or the context is gone.
  bool wait_locked(pa_operation* op, const Answer& answer) {
    // A null operation means the request could not be sent, so there is nothing to wait for or
    // unref.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    // CANCELLED, for example when the context dies, counts as failure even if the callback already
    // set ok.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done && answer.ok;
  }

  // A request answered after every earlier one: the server has handled those.
  bool sync_locked() {
    // The server answers in order, so this reply proves every earlier request was handled,
    // including those sent by set_sink_input_volume with wait false.
    Answer answer{loop};
    return wait_locked(pa_context_get_server_info(context, &on_server_info, &answer), answer);
  }

  std::optional<TestStream> open(bool capture, const std::string& device, const StreamProps& props,
                                 bool corked, bool muted) {
    Lock lock(loop);
    if (!ready_locked()) return std::nullopt;
    // Fixed format of 16-bit little-endian at 48000 Hz: mono for capture, stereo for playback. The
    // stream carries no data, so only the server's view of it matters.
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 48000;
    spec.channels = capture ? 1 : 2;
    pa_proplist* list = pa_proplist_new();
    // Set on the stream's own property list, so they apply to this stream only.
    for (const auto& [key, value] : props) pa_proplist_sets(list, key.c_str(), value.c_str());
    pa_stream* s = pa_stream_new_with_proplist(context, "test stream", &spec, nullptr, list);
    pa_proplist_free(list);
    if (!s) return std::nullopt;
    // Registered before connecting so the wait below sees every state change.
    pa_stream_set_state_callback(s, &on_stream_state, loop);
    int flags = PA_STREAM_NOFLAGS;
    if (corked) flags |= PA_STREAM_START_CORKED;
    if (muted) flags |= PA_STREAM_START_MUTED;
    int r = 0;
    if (capture) {
      // Only capture streams get the discarding reader; playback streams are never written to.
      pa_stream_set_read_callback(s, &on_stream_read, nullptr);
      r = pa_stream_connect_record(s, device.c_str(), nullptr,
                                   static_cast<pa_stream_flags_t>(flags));
    } else {
      r = pa_stream_connect_playback(s, device.c_str(), nullptr,
                                     static_cast<pa_stream_flags_t>(flags), nullptr, nullptr);
    }
    if (r == 0) {
      // Waits until READY or a bad state such as FAILED or TERMINATED. on_stream_state wakes it on
      // each change.
      for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state)) break;
        pa_threaded_mainloop_wait(loop);
      }
    }
    // On any failure the stream is detached and released here, so the map only ever holds streams
    // that reached READY.
    if (r != 0 || pa_stream_get_state(s) != PA_STREAM_READY) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return std::nullopt;
    }
    // The index is the server's sink input or source output number, read once the stream is READY.
    const TestStream made{capture, pa_stream_get_index(s)};
    streams[{capture, made.index}] = s;
    return made;
  }
};

PulseClient::PulseClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseClient::~PulseClient() = default;

// Returns null at the first failed step. The partly built Impl's destructor then frees whatever
// was already created.
std::unique_ptr<PulseClient> PulseClient::connect(const std::string& server) {
  auto impl = std::make_unique<Impl>();
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) return nullptr;
  impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "mk-test-client");
  if (!impl->context) return nullptr;
  // The loop thread is started before connecting because that thread drives the connection's
  // progress.
  if (pa_threaded_mainloop_start(impl->loop) < 0) return nullptr;
  {
    Lock lock(impl->loop);
    pa_context_set_state_callback(impl->context, &on_context_state, impl->loop);
    // An empty server passes null so the library picks its default, which includes PULSE_SERVER.
    // NOAUTOSPAWN keeps it from starting a daemon of its own.
    if (pa_context_connect(impl->context, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return nullptr;
    }
    // Returns null as soon as the state turns FAILED or TERMINATED; otherwise sleeps until
    // on_context_state signals a change.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(impl->context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
      pa_threaded_mainloop_wait(impl->loop);
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<PulseClient>(new PulseClient(std::move(impl)));
}

std::optional<TestStream> PulseClient::record(const std::string& source, const StreamProps& props,
                                              bool corked) {
  return impl_->open(true, source, props, corked, false);
}

std::optional<TestStream> PulseClient::play(const std::string& sink, const StreamProps& props,
                                            bool corked, bool muted) {
  return impl_->open(false, sink, props, corked, muted);
}

bool PulseClient::cork(const TestStream& stream, bool corked) {
  Lock lock(impl_->loop);
  auto it = impl_->streams.find({stream.capture, stream.index});
  // Fails for a stream not opened here or already removed, and when the connection is gone.
  if (it == impl_->streams.end() || !impl_->ready_locked()) return false;
  Answer answer{impl_->loop};
  return impl_->wait_locked(pa_stream_cork(it->second, corked ? 1 : 0, &on_stream_success, &answer),
                            answer);
}

bool PulseClient::remove(const TestStream& stream) {
  Lock lock(impl_->loop);
  auto it = impl_->streams.find({stream.capture, stream.index});
  if (it == impl_->streams.end()) return false;
  pa_stream* s = it->second;
  // Erased before waiting, so the stream is forgotten even when disconnecting fails.
  impl_->streams.erase(it);
  bool ok = pa_stream_disconnect(s) == 0;
  // Waits for TERMINATED or FAILED only when the disconnect request succeeded.
  while (ok) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_TERMINATED || state == PA_STREAM_FAILED) break;
    pa_threaded_mainloop_wait(impl_->loop);
  }
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_unref(s);
  // The server acknowledged the removal only if the connection still stands.
  return ok && impl_->ready_locked() && impl_->sync_locked();
}

bool PulseClient::remove_client_props(const std::vector<std::string>& keys) {
  // Built before taking the lock. The pointers stay valid because `keys` outlives the call, and
  // the trailing null ends the list.
  std::vector<const char*> list;
  for (const auto& k : keys) list.push_back(k.c_str());
  list.push_back(nullptr);
  Lock lock(impl_->loop);
  if (!impl_->ready_locked()) return false;
  Answer answer{impl_->loop};
  return impl_->wait_locked(
      pa_context_proplist_remove(impl_->context, list.data(), &on_success, &answer), answer);
}

bool PulseClient::set_sink_input_volume(std::uint32_t index, std::uint32_t volume, bool wait) {
  pa_cvolume cv;
  // `volume` is taken as a raw pa_volume_t and set alike on two channels.
  pa_cvolume_set(&cv, 2, static_cast<pa_volume_t>(volume));
  Lock lock(impl_->loop);
  if (!impl_->ready_locked()) return false;
  // Nothing waits here: no callback is set and the operation is unreffed at once, so only a later
  // sync shows the server has handled it.
  if (!wait) {
    pa_operation* op =
        pa_context_set_sink_input_volume(impl_->context, index, &cv, nullptr, nullptr);
    if (!op) return false;
    pa_operation_unref(op);
    return true;
  }
  Answer answer{impl_->loop};
  return impl_->wait_locked(
      pa_context_set_sink_input_volume(impl_->context, index, &cv, &on_success, &answer), answer);
}

bool PulseClient::sync() {
  Lock lock(impl_->loop);
  if (!impl_->ready_locked()) return false;
  return impl_->sync_locked();
}

bool PulseClient::count_sink_input_events() {
  Lock lock(impl_->loop);
  if (!impl_->ready_locked()) return false;
  // Only sink input events are counted. The callback gets Impl itself and runs on the loop thread
  // under the lock, which is why sink_input_events reads the counter under the lock too.
  pa_context_set_subscribe_callback(
      impl_->context,
      [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT)
          ++static_cast<Impl*>(userdata)->sink_input_events;
      },
      impl_.get());
  Answer answer{impl_->loop};
  return impl_->wait_locked(
      pa_context_subscribe(impl_->context, PA_SUBSCRIPTION_MASK_SINK_INPUT, &on_success, &answer),
      answer);
}

std::uint64_t PulseClient::sink_input_events() const {
  Lock lock(impl_->loop);
  return impl_->sink_input_events;
}

bool PulseClient::good() const {
  Lock lock(impl_->loop);
  return impl_->ready_locked();
}

}  // namespace mk::test

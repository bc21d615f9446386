// The PulseAudio stream watcher: which programs capture a microphone and which play sound.
//
// The watcher thread "calldetect-pulse" owns a threaded main loop and one context at a time. Every
// callback runs on the main loop's own thread; the watcher thread takes the main loop's lock
// whenever it touches the context. The thread waits on one channel for everything it reacts to:
// the detector's Rescan and Stop, and the context's state changes (so Stop is answered at once even
// while a connection is being made or retried).
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "calldetect/watchers.hpp"
#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::calldetect {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::calldetect";
constexpr const char* kClientName = "mirekoda-calldetect";
constexpr const char* kLoopThreadName = "calldetect-pa";

// Back-off between reconnection attempts after an established connection was lost.
constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kLongestRetryDelay{30};

constexpr std::uint8_t kCaptureKind = 0;
constexpr std::uint8_t kPlaybackKind = 1;

// What wakes the watcher thread. `ContextChanged` comes from the context's state callback.
enum class Ctl : std::uint8_t { Rescan = 1, Stop, ContextChanged };
using CtlChannel = rt::Channel<Ctl>;

// "application.process.id": decimal digits with an optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> prop_text(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

StreamOwner stream_identity(const pa_proplist* props) {
  StreamOwner owner;
  if (auto pid = prop_text(props, PA_PROP_APPLICATION_PROCESS_ID)) owner.pid = parse_pid(*pid);
  owner.name = prop_text(props, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (!owner.name) owner.name = prop_text(props, PA_PROP_APPLICATION_NAME);
  return owner;
}

using StreamKey = std::pair<std::uint8_t, std::uint32_t>;  // kind, index

struct Entry {
  std::optional<std::string> name;
  std::optional<std::uint32_t> pid;
  bool playback = false;
  bool active = false;
};

RawSignal started_signal(bool playback, StreamOwner owner) {
  if (playback) return RenderStarted{std::move(owner)};
  return MicStarted{std::move(owner)};
}

RawSignal stopped_signal(bool playback, StreamOwner owner) {
  if (playback) return RenderStopped{std::move(owner)};
  return MicStopped{std::move(owner)};
}

// Runs a callback body on the main loop's thread; nothing may unwind into the C library.
template <class Fn>
void guarded_callback(std::string_view what, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    MK_LOG_ERROR(kLog, "calldetect: pulse {} failed: {}", what, e.what());
  } catch (...) {
    MK_LOG_ERROR(kLog, "calldetect: pulse {} failed", what);
  }
}

// Everything the callbacks reach. Lives as long as the watcher thread, across reconnections; the
// main loop is stopped before it goes away.
class Watch {
 public:
  Watch(SignalSender signals, CtlChannel ctl, std::string server)
      : signals_(std::move(signals)), ctl_(std::move(ctl)), server_(std::move(server)) {}
  ~Watch() { shut_down(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Steps of the first connection; each false when it failed (the caller logs).
  bool create_loop() {
    loop_ = pa_threaded_mainloop_new();
    // Named so that its CPU can be told apart from other PulseAudio clients' loops.
    if (loop_) pa_threaded_mainloop_set_name(loop_, kLoopThreadName);
    return loop_ != nullptr;
  }
  bool create_context() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    return context_ != nullptr;
  }
  bool start_loop() {
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    loop_running_ = true;
    return true;
  }
  // Installs the state callback and asks for the connection; false when the call fails at once.
  bool connect_once() {
    Lock lock(loop_);
    return connect_locked(PA_CONTEXT_NOFLAGS);
  }
  // Requires the main loop's lock.
  bool connect_locked(pa_context_flags_t flags) {
    pa_context_set_state_callback(context_, &Watch::on_state, this);
    return pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), flags,
                              nullptr) >= 0;
  }

  enum class Wait : std::uint8_t { Ready = 1, Failed, Stopped };

  // Waits until the context is ready or has failed, or until Stop (or the channel's end). A
  // Rescan meanwhile is dropped: watching starts with a full enumeration anyway.
  Wait wait_ready() {
    for (;;) {
      {
        Lock lock(loop_);
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return Wait::Ready;
        if (!PA_CONTEXT_IS_GOOD(state)) return Wait::Failed;
      }
      const auto msg = ctl_.recv();
      if (!msg || *msg == Ctl::Stop) return Wait::Stopped;
    }
  }

  // Subscribes and asks for everything there is. The state callback stays: it tells of a loss.
  void begin_watching() {
    Lock lock(loop_);
    begin_watching_locked();
  }
  // Requires the main loop's lock and a ready context.
  void begin_watching_locked() {
    pa_context_set_subscribe_callback(context_, &Watch::on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    drop(pa_context_subscribe(context_, mask, nullptr, nullptr));
    refresh_monitors();
    enumerate_all();
  }

  // Watching: waits for control messages until Stop or the channel's end.
  void watch() {
    for (;;) {
      const auto msg = ctl_.recv();
      if (!msg || *msg == Ctl::Stop) return;
      if (*msg == Ctl::Rescan) {
        Lock lock(loop_);
        // A lost connection has nothing to ask.
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) continue;
        {
          std::lock_guard table_lock(table_mu_);
          table_.clear();
        }
        refresh_monitors();
        enumerate_all();
        continue;
      }
      // ContextChanged: only a loss matters here.
      bool lost = false;
      {
        Lock lock(loop_);
        lost = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
      }
      if (lost && !reconnect()) return;
    }
  }

  // Clears up whatever was made, in the order the library needs. Safe to call more than once.
  void shut_down() {
    if (loop_ && context_) {  // the lock is a plain mutex until the loop runs
      Lock lock(loop_);
      drop_context_locked();
    }
    if (loop_running_) {
      pa_threaded_mainloop_stop(loop_);
      loop_running_ = false;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

 private:
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // One stream's info request in flight; `again` when a change came while it was answered.
  struct Asking {
    Watch* watch = nullptr;
    StreamKey key;
    bool again = false;
  };

  // The sources one `refresh_monitors` request collects until its list ends.
  struct FreshSet {
    Watch* watch = nullptr;
    std::unordered_set<std::uint32_t> indexes;
  };

  static void drop(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  // The connection went away after it was established: the streams went with the server, so each
  // active one is reported stopped; then new connections are tried with back-off. False when Stop
  // came (or the channel ended) meanwhile.
  bool reconnect() {
    std::vector<RawSignal> stopped;
    {
      Lock lock(loop_);
      drop_context_locked();
      std::lock_guard table_lock(table_mu_);
      for (auto& [key, entry] : table_) {
        if (!entry.active) continue;
        stopped.push_back(
            stopped_signal(entry.playback, {std::move(entry.name), std::move(entry.pid)}));
      }
      table_.clear();
    }
    {
      std::lock_guard monitors_lock(monitors_mu_);
      monitors_.clear();
    }
    auto delay = kFirstRetryDelay;
    MK_LOG_WARN(kLog, "calldetect: pulse connection lost, reconnecting in {}s", delay.count());
    for (auto& signal : stopped) signals_.try_send(std::move(signal));

    for (;;) {
      if (!pause(delay)) return false;
      bool asked = false;
      {
        Lock lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        // A retry never starts a sound server of its own: one that keeps failing at start would
        // be started again and again.
        asked = context_ && connect_locked(PA_CONTEXT_NOAUTOSPAWN);
      }
      if (asked) {
        const Wait result = wait_ready();
        if (result == Wait::Stopped) return false;
        if (result == Wait::Ready) {
          Lock lock(loop_);
          begin_watching_locked();
          MK_LOG_INFO(kLog, "calldetect: pulse watcher reconnected");
          return true;
        }
      }
      {
        Lock lock(loop_);
        drop_context_locked();
      }
      delay = std::min(delay * 2, kLongestRetryDelay);
      MK_LOG_DEBUG(kLog, "calldetect: pulse reconnect failed, next try in {}s", delay.count());
    }
  }

  // Waits `delay` unless Stop comes (false) or the channel ends (false). Rescans are dropped and
  // state changes of a context already given up are stale.
  bool pause(std::chrono::seconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      const auto got = ctl_.recv_for(deadline - now);
      if (got.closed) return false;
      if (got.value && *got.value == Ctl::Stop) return false;
    }
  }

  // Disconnects and releases the context; its pending requests are cancelled with it, so no
  // answer reaches the fresh sets afterwards. Requires the main loop's lock.
  void drop_context_locked() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    std::lock_guard fresh_lock(fresh_mu_);
    fresh_.clear();
    asking_.clear();
  }

  // ---- On the main loop's thread ----------------------------------------------------------

  static void on_state(pa_context*, void* self) {
    // Only a wake-up: the watcher thread looks at the state itself.
    static_cast<Watch*>(self)->ctl_.try_send(Ctl::ContextChanged);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self) {
    guarded_callback("event", [&] { static_cast<Watch*>(self)->handle_event(c, type, index); });
  }

  void handle_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index) {
    if (c != context_) return;
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned operation = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility > PA_SUBSCRIPTION_EVENT_CARD) return;
    if (operation != PA_SUBSCRIPTION_EVENT_NEW && operation != PA_SUBSCRIPTION_EVENT_CHANGE &&
        operation != PA_SUBSCRIPTION_EVENT_REMOVE) {
      return;
    }
    const bool removed = operation == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        refresh_monitors();
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed) {
          forget(kCaptureKind, index);
        } else {
          ask_info(kCaptureKind, index);
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed) {
          forget(kPlaybackKind, index);
        } else {
          ask_info(kPlaybackKind, index);
        }
        break;
      default:
        break;
    }
  }

  // One info request per stream at a time: changes that come while one is answered only ask
  // once more after it, so a storm of volume changes costs a few answers instead of one each.
  // The last answer always reads the stream as it is after the last change. Main loop only.
  void ask_info(std::uint8_t kind, std::uint32_t index) {
    const StreamKey key{kind, index};
    if (auto it = asking_.find(key); it != asking_.end()) {
      it->second.again = true;
      return;
    }
    Asking& asking = asking_[key];
    asking.watch = this;
    asking.key = key;
    pa_operation* op =
        kind == kCaptureKind
            ? pa_context_get_source_output_info(context_, index, &Watch::on_one_source_output,
                                                &asking)
            : pa_context_get_sink_input_info(context_, index, &Watch::on_one_sink_input, &asking);
    if (!op) {
      asking_.erase(key);
      return;
    }
    pa_operation_unref(op);
  }

  // The end of one stream's info answer: asks again if changes came meanwhile.
  void answered(const StreamKey& key) {
    auto it = asking_.find(key);
    if (it == asking_.end()) return;
    const bool again = it->second.again;
    asking_.erase(it);
    if (again) ask_info(key.first, key.second);
  }

  static void on_one_source_output(pa_context* c, const pa_source_output_info* info, int eol,
                                   void* userdata) {
    guarded_callback("source output", [&] {
      auto* asking = static_cast<Asking*>(userdata);
      Watch* w = asking->watch;
      if (c != w->context_) return;
      if (eol == 0 && info) {
        w->apply_source_output(*info);
      } else {
        w->answered(asking->key);
      }
    });
  }

  static void on_one_sink_input(pa_context* c, const pa_sink_input_info* info, int eol,
                                void* userdata) {
    guarded_callback("sink input", [&] {
      auto* asking = static_cast<Asking*>(userdata);
      Watch* w = asking->watch;
      if (c != w->context_) return;
      if (eol == 0 && info) {
        w->apply_sink_input(*info);
      } else {
        w->answered(asking->key);
      }
    });
  }

  // A removal: stopped only if the stream was active, with the identity stored for it.
  void forget(std::uint8_t kind, std::uint32_t index) {
    // An answer still on its way reads a stream that is gone: nothing to ask after it.
    if (auto it = asking_.find({kind, index}); it != asking_.end()) it->second.again = false;
    std::optional<Entry> gone;
    {
      std::lock_guard lock(table_mu_);
      auto it = table_.find({kind, index});
      if (it == table_.end()) return;
      gone = std::move(it->second);
      table_.erase(it);
    }
    const bool playback = kind == kPlaybackKind;
    if (gone->active && gone->playback == playback) {
      signals_.try_send(stopped_signal(playback, {std::move(gone->name), std::move(gone->pid)}));
    }
  }

  static void on_source_output(pa_context* c, const pa_source_output_info* info, int eol,
                               void* self) {
    if (eol != 0 || !info) return;
    guarded_callback("source output", [&] {
      auto* w = static_cast<Watch*>(self);
      if (c == w->context_) w->apply_source_output(*info);
    });
  }

  static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    if (eol != 0 || !info) return;
    guarded_callback("sink input", [&] {
      auto* w = static_cast<Watch*>(self);
      if (c == w->context_) w->apply_sink_input(*info);
    });
  }

  void apply_source_output(const pa_source_output_info& info) {
    bool from_monitor = false;
    {
      std::lock_guard lock(monitors_mu_);
      from_monitor = monitors_.contains(info.source);
    }
    // Muting plays no part: a muted microphone still means a call.
    apply(kCaptureKind, info.index, stream_identity(info.proplist),
          !(from_monitor || info.corked != 0));
  }

  void apply_sink_input(const pa_sink_input_info& info) {
    apply(kPlaybackKind, info.index, stream_identity(info.proplist), info.corked == 0);
  }

  void apply(std::uint8_t kind, std::uint32_t index, StreamOwner owner, bool active) {
    const bool playback = kind == kPlaybackKind;
    bool was_active = false;
    {
      std::lock_guard lock(table_mu_);
      auto& entry = table_[{kind, index}];
      was_active = entry.active;
      entry = Entry{owner.name, owner.pid, playback, active};
    }
    if (active && !was_active) {
      signals_.try_send(started_signal(playback, std::move(owner)));
    } else if (!active && was_active) {
      signals_.try_send(stopped_signal(playback, std::move(owner)));
    }
  }

  // Asks for the sources; the monitor set is replaced when the list ends. Requires the main
  // loop's lock (or its thread) and a ready context.
  void refresh_monitors() {
    FreshSet* fresh = nullptr;
    {
      std::lock_guard lock(fresh_mu_);
      fresh = &fresh_.emplace_back();
      fresh->watch = this;
    }
    pa_operation* op = pa_context_get_source_info_list(context_, &Watch::on_source, fresh);
    if (!op) {
      std::lock_guard lock(fresh_mu_);
      fresh_.remove_if([&](const FreshSet& f) { return &f == fresh; });
      return;
    }
    pa_operation_unref(op);
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    guarded_callback("source list", [&] {
      auto* fresh = static_cast<FreshSet*>(userdata);
      Watch* w = fresh->watch;
      if (eol == 0) {
        if (info && info->monitor_of_sink != PA_INVALID_INDEX) {
          std::lock_guard lock(w->fresh_mu_);
          fresh->indexes.insert(info->index);
        }
        return;
      }
      // The list ended or failed: this set becomes the monitor set.
      std::unordered_set<std::uint32_t> indexes;
      {
        std::lock_guard lock(w->fresh_mu_);
        indexes = std::move(fresh->indexes);
        w->fresh_.remove_if([&](const FreshSet& f) { return &f == fresh; });
      }
      std::lock_guard lock(w->monitors_mu_);
      w->monitors_ = std::move(indexes);
    });
  }

  // Every capture stream, then every playback stream. Requires the main loop's lock and a ready
  // context.
  void enumerate_all() {
    drop(pa_context_get_source_output_info_list(context_, &Watch::on_source_output, this));
    drop(pa_context_get_sink_input_info_list(context_, &Watch::on_sink_input, this));
  }

  SignalSender signals_;
  CtlChannel ctl_;
  const std::string server_;

  pa_threaded_mainloop* loop_ = nullptr;
  bool loop_running_ = false;      // the watcher thread's own
  pa_context* context_ = nullptr;  // the connection; guarded by the main loop's lock

  std::mutex table_mu_;
  std::map<StreamKey, Entry> table_;  // guarded by table_mu_
  std::mutex monitors_mu_;
  std::unordered_set<std::uint32_t> monitors_;  // guarded by monitors_mu_
  std::mutex fresh_mu_;
  std::list<FreshSet> fresh_;  // one per refresh in flight; guarded by fresh_mu_
  // The info requests of single streams in flight (a map keeps each entry's address); touched
  // on the main loop's thread or under its lock.
  std::map<StreamKey, Asking> asking_;
};

void watcher_thread(SignalSender signals, CtlChannel ctl, std::string server) {
  Watch w(std::move(signals), ctl, std::move(server));
  if (!w.create_loop()) {
    MK_LOG_WARN(kLog, "calldetect: pulse mainloop creation failed");
    return;
  }
  if (!w.create_context()) {
    w.shut_down();
    MK_LOG_WARN(kLog, "calldetect: pulse context creation failed");
    return;
  }
  if (!w.start_loop()) {
    w.shut_down();
    MK_LOG_WARN(kLog, "calldetect: pulse mainloop start failed");
    return;
  }
  if (!w.connect_once()) {
    w.shut_down();
    MK_LOG_WARN(kLog, "calldetect: pulse connect failed (нет PulseAudio/PipeWire?)");
    return;
  }
  switch (w.wait_ready()) {
    case Watch::Wait::Ready:
      break;
    case Watch::Wait::Failed:
      w.shut_down();
      MK_LOG_WARN(kLog, "calldetect: pulse context failed to connect");
      return;
    case Watch::Wait::Stopped:
      return;
  }
  w.begin_watching();
  MK_LOG_INFO(kLog, "calldetect: pulse watcher started");
  w.watch();
  w.shut_down();
}

class LinuxMicWatcher final : public MicActivityWatcher {
 public:
  explicit LinuxMicWatcher(std::string server) : server_(std::move(server)) {}
  ~LinuxMicWatcher() override { stop(); }
  LinuxMicWatcher(const LinuxMicWatcher&) = delete;
  LinuxMicWatcher& operator=(const LinuxMicWatcher&) = delete;

  Status start(SignalSender signals) override {
    CtlChannel ctl;
    std::lock_guard lock(mu_);
    // An earlier thread sees its channel closed and shuts down on its own.
    if (control_) control_->close();
    control_.reset();
    if (thread_) {
      thread_->detach();
      thread_.reset();
    }
    try {
      thread_ = rt::spawn_named(
          "calldetect-pulse", [signals = std::move(signals), ctl, server = server_]() mutable {
            watcher_thread(std::move(signals), std::move(ctl), std::move(server));
          });
    } catch (const std::system_error& e) {
      return AppError::internal(
          fmt::format("failed to spawn calldetect pulse thread: {}", e.what()));
    }
    control_ = std::move(ctl);
    return ok_status();
  }

  void rescan() override {
    std::lock_guard lock(mu_);
    if (control_) control_->try_send(Ctl::Rescan);
  }

  void stop() override {
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(mu_);
      if (control_) {
        control_->try_send(Ctl::Stop);
        control_->close();
        control_.reset();
      }
      thread = std::exchange(thread_, std::nullopt);
    }
    if (thread && thread->joinable()) thread->join();
  }

 private:
  const std::string server_;
  std::mutex mu_;
  std::optional<CtlChannel> control_;  // guarded by mu_
  std::optional<std::thread> thread_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<MicActivityWatcher> make_linux_mic_watcher(std::string server) {
  return std::make_unique<LinuxMicWatcher>(std::move(server));
}

}  // namespace mk::calldetect

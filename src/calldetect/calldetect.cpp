/*
 * Runs the call detector on one long-lived loop thread and hands the rest of the program a handle
 * to it. `spawn` fills a `Shared` block with the prompt callbacks, starts the microphone and wake
 * watchers on one unbounded signal channel, and starts a forwarding thread that moves those
 * signals into the same `Inbox` the control messages use. Each turn, `Loop::run` takes one message
 * or signal, or runs the aggregator's timer, then marks prompts that fall in a cooldown, turns the
 * actions into events and prompts, and launches any due window-title probe. A probe's result comes
 * back as a signal. The handle and the loop share `Shared`: the pending prompt under its mutex,
 * and the inbox whose closing ends the loop.
 */
#include "calldetect/calldetect.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "calldetect/aggregator.hpp"
#include "core/logging.hpp"
#include "core/overloaded.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"

namespace mk::calldetect {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::calldetect";

// Strings pass through unchanged; any other type is formatted with fmt.
template <class T>
std::string or_none(const std::optional<T>& value) {
  if (!value) return "none";
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return fmt::format("{}", *value);
  }
}

// A plain overload is preferred over the template for `optional<BrowserKind>`, so browsers are
// logged by their debug name and need no fmt formatter.
std::string or_none(const std::optional<BrowserKind>& kind) {
  return kind ? std::string(debug_name(*kind)) : "none";
}

// Control messages and signals in arrival order, so the loop waits at one place for both.
// Signals reach it through a forwarding thread that blocks on the signal channel.
class Inbox {
 public:
  using Item = std::variant<ControlMsg, RawSignal>;

  // False once closed: the item is dropped.
  bool push(Item item) {
    {
      std::lock_guard lock(mu_);
      // After `close`, `push` returns false. The forwarding thread uses this to stop.
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  struct Taken {
    std::optional<Item> item;
    bool closed = false;
  };

  // The next item; waits at most until `timeout` runs out when one is given, forever otherwise.
  Taken take(std::optional<std::chrono::steady_clock::duration> timeout) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return closed_ || !items_.empty(); };
    if (!timeout) {
      cv_.wait(lock, ready);
    } else if (*timeout > std::chrono::steady_clock::duration::zero()) {
      cv_.wait_for(lock, *timeout, ready);
    }
    Taken out;
    out.closed = closed_;
    // Gives `closed` priority over queued items, so items still queued when `close` is called are
    // never returned.
    if (!closed_ && !items_.empty()) {
      out.item = std::move(items_.front());
      items_.pop_front();
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

}  // namespace

// Written only when a call prompt is presented. Other prompts leave it as it was.
std::atomic<bool> ZOOM_ACTIVE{false};

// Shared by the handle and the loop: `present` and `hide` run on the loop thread and on the
// threads that call the handle's `present_*` methods.
struct CallDetectorHandle::Shared {
  mutable std::mutex mu;
  std::optional<PromptContent> pending;  // guarded by mu

  // Null: no loop behind the handle.
  std::shared_ptr<Inbox> inbox;
  std::function<void(std::string_view, const nlohmann::ordered_json&)> emit;
  std::function<void()> show_prompt;
  std::function<void()> hide_prompt;
  std::function<bool()> main_visible_and_focused;

  void present(const PromptContent& content) {
    {
      std::lock_guard lock(mu);
      // The slot is filled before the event and the show request, so the prompt page sees the new
      // content when it reads `pending` back.
      pending = content;
    }
    if (const auto* call = std::get_if<CallDetectedPayload>(&content)) {
      // Exact match on "zoom". A call prompt with no platform sets it to false.
      ZOOM_ACTIVE.store(call->platform.has_value() && *call->platform == "zoom");
    }
    if (emit) emit(event_of(content), payload_json(content));
    if (show_prompt) show_prompt();
  }

  void hide() {
    {
      std::lock_guard lock(mu);
      pending.reset();
    }
    if (hide_prompt) hide_prompt();
  }

  // An empty hook counts as not in front, so prompts are still presented.
  bool main_in_front() const { return main_visible_and_focused && main_visible_and_focused(); }
};

// No inbox here, so `send` drops every message. Only the pending slot works.
CallDetectorHandle::CallDetectorHandle() : shared_(std::make_shared<Shared>()) {}
CallDetectorHandle::CallDetectorHandle(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {}

CallDetectorHandle::~CallDetectorHandle() {
  // The loop ends when the control side closes; it then stops the watchers.
  if (shared_ && shared_->inbox) shared_->inbox->close();
}

void CallDetectorHandle::send(ControlMsg message) {
  // The push result is ignored: after the loop has closed the inbox, the message is lost.
  if (shared_->inbox) (void)shared_->inbox->push(std::move(message));
}

std::optional<PromptContent> CallDetectorHandle::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending;
}

// Empties the slot only. The prompt window is not hidden and no hook is called.
void CallDetectorHandle::clear_pending() {
  std::lock_guard lock(shared_->mu);
  shared_->pending.reset();
}

void CallDetectorHandle::present_session_dead() {
  // While the main window is visible and focused, nothing is stored, emitted or shown.
  if (shared_->main_in_front()) return;
  shared_->present(RecordingUnprotectedPayload{});
}

void CallDetectorHandle::present_limit_finished(std::uint64_t duration_ms, std::string reason,
                                                std::optional<std::uint64_t> cooldown_ms) {
  if (shared_->main_in_front()) return;
  shared_->present(RecordingLimitFinishedPayload{duration_ms, std::move(reason), cooldown_ms});
}

namespace {

// Everything the loop owns; lives on the loop's thread.
class Loop {
 public:
  // `probe_user_` is declared before `agg_`, so it copies `user` before `agg_` moves it. `agg_`
  // reads the self pid from the already-moved `hooks_` member, never from the moved-from
  // parameter.
  Loop(DetectorHooks hooks, std::shared_ptr<CallDetectorHandle::Shared> shared,
       SignalSender signals, UserWhitelist user, std::unique_ptr<MicActivityWatcher> mic,
       std::unique_ptr<WakeWatcher> wake)
      : hooks_(std::move(hooks)),
        shared_(std::move(shared)),
        signals_(std::move(signals)),
        probe_user_(user),
        mic_(std::move(mic)),
        wake_(std::move(wake)),
        agg_(Aggregator::with_self_pid(
            DetectorConfig{}, std::move(user),
            hooks_.self_pid != 0 ? hooks_.self_pid : static_cast<std::uint32_t>(::getpid()))) {}

  void run() {
    Inbox& inbox = *shared_->inbox;
    // Alternating means a steady flow of messages cannot starve the timer, and a deadline that is
    // due cannot starve messages.
    bool deadline_first = false;  // alternates when a message and the deadline are both ready
    for (;;) {
      const std::optional<Instant> deadline = agg_.next_deadline();
      std::optional<std::chrono::steady_clock::duration> timeout;
      // The timeout is negative when the deadline has already passed; `due` covers that case.
      if (deadline) timeout = *deadline - now();
      const bool due = deadline && *timeout <= std::chrono::steady_clock::duration::zero();

      Inbox::Taken taken;
      // On the deadline's turn, the inbox is not touched at all, so a close is noticed on the next
      // turn.
      if (due && deadline_first) {
        // The deadline's turn; a waiting message is taken next time.
      } else {
        // Example: the deadline has passed, a message is waiting, and `deadline_first` is false.
        // The poll takes the message and sets the flag. Next turn the deadline is still due, so
        // `tick` runs and clears the flag.
        taken =
            inbox.take(due ? std::optional(std::chrono::steady_clock::duration::zero()) : timeout);
        if (taken.closed) break;
      }
      Actions actions;
      std::string_view woken_by = "deadline";
      if (taken.item) {
        deadline_first = true;
        woken_by = std::holds_alternative<ControlMsg>(*taken.item) ? "control" : "signal";
        actions = std::visit(Overloaded{[&](ControlMsg& msg) { return control(msg); },
                                        [&](RawSignal& signal) { return this->signal(signal); }},
                             *taken.item);
      } else if (deadline && *deadline <= now()) {
        deadline_first = false;
        actions = agg_.tick(now(), recording_active());
      } else {
        continue;  // woken before the deadline (a real wait on a hand-moved clock)
      }
      // Runs before `apply_actions`, so a prompt leaves already carrying its cooldown figure, and
      // the aggregator knows the call was deferred.
      annotate_cooldown(actions);
      apply_actions(actions);
      // Asked on every turn; `take_due_probe` decides whether one is due at `now`.
      start_due_probe();
      if (hooks_.on_turn) hooks_.on_turn(woken_by);
    }
    // Watchers stop first so that they send nothing more, then the channel is closed. The
    // forwarder's `recv` then returns none.
    mic_->stop();
    wake_->stop();
    // Ends the signal forwarder; late probe results are dropped.
    signals_.close();
  }

 private:
  Instant now() const { return hooks_.clock->steady_now(); }
  // An empty hook means no recording is active.
  bool recording_active() const { return hooks_.recording_active && hooks_.recording_active(); }

  Actions control(ControlMsg& msg) {
    return std::visit(Overloaded{
                          [&](SetConfig& m) { return agg_.set_config(std::move(m.config)); },
                          [&](Dismiss& m) { return agg_.dismiss(m.call_id, m.ignore_app, now()); },
                          [&](PromptShown&) { return Actions{}; },
                          [&](RecordingCancelled&) { return agg_.reset_call(); },
                          [&](CooldownEnded&) { return agg_.cooldown_ended(recording_active()); },
                      },
                      msg);
  }

  Actions signal(const RawSignal& signal) {
    if (std::holds_alternative<Wake>(signal)) {
      // The rescan request is made before the aggregator sees the wake, and `on_wake` follows it.
      mic_->rescan();
      if (hooks_.on_wake) hooks_.on_wake();
    }
    return agg_.handle_signal(signal, now(), recording_active());
  }

  void annotate_cooldown(Actions& actions) {
    for (Action& action : actions) {
      auto* prompt = std::get_if<Prompt>(&action);
      // Resumed prompts are never annotated.
      if (prompt == nullptr || prompt->payload.resumed) continue;
      // An empty hook, or 0, means no cooldown. `cooldown_applies` is consulted only when time is
      // left, and an empty hook there also skips the prompt.
      const std::uint64_t left = hooks_.cooldown_remaining_ms ? hooks_.cooldown_remaining_ms() : 0;
      if (left == 0) continue;
      if (!hooks_.cooldown_applies || !hooks_.cooldown_applies()) continue;
      MK_LOG_INFO(kLog, "calldetect: prompt during cooldown ({}ms left)", left);
      prompt->payload.cooldown_remaining_ms = left;
      agg_.mark_cooldown_deferred(prompt->payload.call_id);
    }
  }

  void apply_actions(Actions& actions) {
    for (Action& action : actions) {
      std::visit(Overloaded{
                     [&](Prompt& a) { prompt(a.payload); },
                     [&](HidePrompt&) { shared_->hide(); },
                     [&](CallEnded& a) {
                       MK_LOG_INFO(kLog, "calldetect: call ended (recording_active={})",
                                   a.payload.recording_active);
                       // Only a call that ended during a recording shows the prompt window.
                       // Otherwise there is just the event, with no pending content and no window.
                       if (a.payload.recording_active) {
                         shared_->present(a.payload);
                       } else if (hooks_.emit) {
                         hooks_.emit("calldetect://call-ended",
                                     payload_json(PromptContent(a.payload)));
                       }
                     },
                     [&](AppIgnored& a) {
                       if (!hooks_.emit) return;
                       nlohmann::ordered_json payload = nlohmann::ordered_json::object();
                       payload["app_name"] = a.family;
                       hooks_.emit("calldetect://app-ignored", payload);
                     },
                 },
                 action);
    }
  }

  void prompt(const CallDetectedPayload& payload) {
    // An empty `signed_in` hook counts as signed out. The prompt is then only logged: nothing
    // stored, emitted or shown.
    if (!hooks_.signed_in || !hooks_.signed_in()) {
      MK_LOG_INFO(kLog,
                  "calldetect: call detected (app={}) but user is not authenticated — prompt "
                  "suppressed",
                  or_none(payload.app_name));
      return;
    }
    MK_LOG_INFO(kLog, "calldetect: call detected (app={}, platform={}, confidence={})",
                or_none(payload.app_name), or_none(payload.platform), payload.confidence);
    if (payload.auto_record) log_auto_start(payload);
    shared_->present(payload);
  }

  // A recording that starts without a click says what started it.
  void log_auto_start(const CallDetectedPayload& payload) const {
    // Checked against the aggregator's current state. If that state is no longer the active call
    // with this id, the log says so instead of naming a stream.
    const auto* call = std::get_if<ActiveCall>(&agg_.state());
    if (call == nullptr || call->call_id != payload.call_id) {
      MK_LOG_INFO(kLog, "calldetect: auto-record for call {}: no active stream", payload.call_id);
      return;
    }
    // The label and the title come from other programs: quoted with escapes, one line each.
    MK_LOG_INFO(kLog,
                "calldetect: auto-record for call {} caused by stream {} (pid={}, owner={}), "
                "title={}",
                payload.call_id, json::dump_compact(call->app), or_none(call->pid),
                call->owner.debug(),
                call->matched_title ? json::dump_compact(*call->matched_title) : "none");
  }

  void start_due_probe() {
    // Probes run on the executor's blocking pool. The task captures copies of the user lists and
    // the signal sender, so it never touches the `Loop` from another thread.
    std::optional<ProbeRequest> probe = agg_.take_due_probe(now());
    if (!probe) return;
    auto scan = hooks_.scan_windows;
    // An empty scan hook falls back to `window_titles`.
    if (!scan) scan = window_titles;
    hooks_.executor->spawn_blocking([probe = std::move(*probe), scan = std::move(scan),
                                     user = probe_user_, signals = signals_]() mutable {
      const WindowScan found = scan(probe.pid, probe.browser);
      const std::optional<TitleMatch> match = match_platform(found.titles, user);
      MK_LOG_INFO(kLog,
                  "calldetect: titles for {} (pid={}, browser={}) attempt {}/{}: "
                  "windows={}, unnamed={}, matched={} weak={}",
                  json::dump_compact(probe.app), or_none(probe.pid), or_none(probe.browser),
                  probe.attempt, kMaxTitleProbes, found.titles.size() + found.unnamed,
                  found.unnamed, match ? match->platform.slug() : std::string("none"),
                  match ? match->weak : false);
      MK_LOG_DEBUG(kLog, "calldetect: titles: {}",
                   json::dump_compact(nlohmann::ordered_json(found.titles)));
      // Sent even without a match, carrying just the name.
      TitleResult result;
      result.name = std::move(probe.app);
      if (match) {
        result.platform = match->platform.slug();
        result.weak = match->weak;
        result.title = match->title;
      }
      (void)signals.try_send(std::move(result));
    });
  }

  DetectorHooks hooks_;
  std::shared_ptr<CallDetectorHandle::Shared> shared_;
  SignalSender signals_;
  UserWhitelist probe_user_;
  std::unique_ptr<MicActivityWatcher> mic_;
  std::unique_ptr<WakeWatcher> wake_;
  Aggregator agg_;
};

}  // namespace

std::shared_ptr<CallDetectorHandle> spawn(DetectorHooks hooks) {
  auto shared = std::make_shared<CallDetectorHandle::Shared>();
  shared->inbox = std::make_shared<Inbox>();
  shared->emit = hooks.emit;
  shared->show_prompt = hooks.show_prompt;
  shared->hide_prompt = hooks.hide_prompt;
  shared->main_visible_and_focused = hooks.main_visible_and_focused;
  // Requires a non-null `hooks.executor`, which is dereferenced here and below.
  if (hooks.clock == nullptr) hooks.clock = &hooks.executor->clock();

  SignalSender signals = SignalSender::unbounded();
  // Read once, at start. Later edits to the file are not seen by this detector.
  UserWhitelist user = load_user_whitelist(hooks.data_dir / kUserAppsFile);

  std::unique_ptr<MicActivityWatcher> mic = std::move(hooks.mic_watcher);
  if (!mic) mic = make_linux_mic_watcher();
  // A failed start is only logged and the loop still runs. The wake watcher's start result is
  // ignored outright.
  if (Status started = mic->start(signals); !started.ok()) {
    MK_LOG_WARN(kLog, "calldetect: platform watcher failed to start: {}",
                started.error().message());
  }
  std::unique_ptr<WakeWatcher> wake = std::move(hooks.wake_watcher);
  if (!wake) wake = make_linux_wake_watcher();
  (void)wake->start(signals);

  rt::Executor* executor = hooks.executor;
  // Signals join the control messages in the loop's inbox; ends when the loop closes the channel.
  executor->spawn_long("calldetect-sig", [signals, inbox = shared->inbox]() mutable {
    while (std::optional<RawSignal> signal = signals.recv()) {
      // Stops once the inbox is closed, even if the channel is still open.
      if (!inbox->push(std::move(*signal))) break;
    }
  });
  // `Shared` gets its copies of the hooks above, because `hooks` is moved into the loop here.
  auto loop = std::make_shared<Loop>(std::move(hooks), shared, signals, std::move(user),
                                     std::move(mic), std::move(wake));
  // The task's lambda holds the `Loop` by shared pointer, so it lives as long as the thread runs
  // it.
  executor->spawn_long("calldetect", [loop] { loop->run(); });
  // Shares `Shared` with the loop. Destroying this handle closes the inbox and ends the loop.
  return std::make_shared<CallDetectorHandle>(std::move(shared));
}

}  // namespace mk::calldetect

/*
 * Runs asio timers whose shared State is held both by the `Timer` handle and by the pending wait's
 * handler, so the handler can still touch the state after the handle is gone. `after` and `every`
 * fill in a state and arm it. `on_fire` runs the function outside the lock, marking `running` and
 * `runner` so that `cancel` can wait for it, then re-arms a repeating timer on its grid. `cancel`
 * sets `cancelled`, cancels the asio wait and, when a run is in progress on another thread, waits
 * on `cv` until it ends.
 */
#include "rt/timer.hpp"

#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rt/thread.hpp"

namespace mk::rt {

using std::chrono::steady_clock;

struct Timer::State {
  State(asio::io_context& io, steady_clock::duration period_in, bool repeating_in,
        std::function<void()> fn_in)
      : timer(io), period(period_in), repeating(repeating_in), fn(std::move(fn_in)) {}

  std::mutex mu;
  std::condition_variable cv;     // a run ended
  asio::steady_timer timer;       // guarded by mu
  steady_clock::time_point next;  // guarded by mu
  bool cancelled = false;         // guarded by mu
  bool started = false;           // guarded by mu; a one-shot's run has begun
  bool running = false;           // guarded by mu
  std::thread::id runner;         // guarded by mu; the thread of the run in progress
  const steady_clock::duration period;
  const bool repeating;
  const std::function<void()> fn;
};

namespace {

// Declared ahead because `on_fire` and `arm_locked` call each other.
void arm_locked(const std::shared_ptr<Timer::State>& s);

void on_fire(const std::shared_ptr<Timer::State>& s, const std::error_code& ec) {
  std::unique_lock lock(s->mu);
  // `ec` is set when the asio wait was cancelled. `cancelled` also covers a completion that was
  // already queued when `cancel` ran.
  if (ec || s->cancelled) return;
  s->running = true;
  s->started = true;
  s->runner = std::this_thread::get_id();
  // Unlocked while `fn` runs, so `cancel` on another thread can take the mutex and wait on `cv`,
  // and `cancel` from inside `fn` does not deadlock.
  lock.unlock();
  run_guarded(s->repeating ? "repeating timer" : "timer", s->fn);
  lock.lock();
  s->running = false;
  s->runner = {};
  s->cv.notify_all();
  if (!s->repeating || s->cancelled) return;
  // Keep to the original grid; skip ticks that a long run overlapped instead of bursting.
  const auto now = steady_clock::now();
  s->next += s->period;
  // Example: with a period of 5 s, `next` at 10 and a run ending at 22, `next` becomes 15; since
  // 15 <= 22, it gains ((22-15)/5 + 1) * 5 = 10 and becomes 25, skipping the ticks at 15 and 20.
  if (s->next <= now) s->next += ((now - s->next) / s->period + 1) * s->period;
  arm_locked(s);
}

// The caller holds `mu`. The handler captures the shared_ptr, which keeps the state alive until
// the handler has run.
void arm_locked(const std::shared_ptr<Timer::State>& s) {
  s->timer.expires_at(s->next);
  s->timer.async_wait([s](const std::error_code& ec) { on_fire(s, ec); });
}

}  // namespace

Timer::~Timer() { cancel(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cancelled = true;
  state_->timer.cancel();
  // Waiting from inside `fn` itself would never end, because `running` is cleared only after `fn`
  // returns; the runner check skips the wait in that case.
  if (state_->running && state_->runner != std::this_thread::get_id()) {
    state_->cv.wait(lock, [this] { return !state_->running; });
  }
}

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  // A one-shot counts as inactive as soon as its run has begun. A repeating timer stays active
  // until it is cancelled.
  return !state_->cancelled && (state_->repeating || !state_->started);
}

Timer after(Runtime& runtime, steady_clock::duration delay, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>(runtime.io(), steady_clock::duration::zero(), false,
                                          std::move(fn));
  // Held while arming, so a handler that fires at once on a worker blocks on `mu` until `next` is
  // set and the wait is armed.
  std::lock_guard lock(s->mu);
  s->next = steady_clock::now() + delay;
  arm_locked(s);
  return Timer(s);
}

Timer every(Runtime& runtime, steady_clock::duration period, std::function<void()> fn) {
  // The floor also keeps the tick-skipping division in `on_fire` from dividing by a zero period.
  period = std::max<steady_clock::duration>(period, std::chrono::milliseconds(1));
  auto s = std::make_shared<Timer::State>(runtime.io(), period, true, std::move(fn));
  std::lock_guard lock(s->mu);
  s->next = steady_clock::now() + period;
  arm_locked(s);
  return Timer(s);
}

}  // namespace mk::rt

// rt/timer.hpp: one-shot and repeating timers on the runtime.
//
// A `Timer` runs a function on a runtime worker thread after a delay (`after`) or at a fixed
// period (`every`), until it is cancelled or destroyed. The function runs inside a catch-all (an
// exception is logged at ERROR; a repeating timer keeps going) and must not block: hand blocking
// work to the `BlockingPool`.
//
//   rt::Timer cooldown = rt::after(runtime, std::chrono::seconds(30), [this] { on_cooldown_end();
//   }); rt::Timer poll = rt::every(runtime, std::chrono::seconds(5), [this] { poll_once(); });
//   poll.cancel();   // after this returns, poll_once is neither running nor will run again
//
// Periods are kept from the first deadline (start + n * period), so a repeating timer does not
// drift; ticks missed while the function ran long are skipped, not run in a burst.
// For a wait on the caller's own thread that cancellation ends early, see `rt::sleep_for`
// (rt/clock.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "rt/runtime.hpp"

namespace mk::rt {

class Timer {
 public:
  // An empty timer: `cancel` does nothing, `active` is false.
  Timer() = default;
  // Cancels (see `cancel`).
  ~Timer();

  Timer(Timer&& other) noexcept = default;
  // Cancels the timer this one held, then takes `other`'s.
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer. When it returns, the function is not running and will not run again, except
  // when called from inside the function itself (then the current run finishes normally).
  // Blocks while a run is in progress on another thread: do not call it holding a lock that the
  // function takes. Any thread. Idempotent.
  void cancel();

  // True while the function may still run: not cancelled, and for a one-shot not yet started.
  bool active() const;

  struct State;

 private:
  friend Timer after(Runtime&, std::chrono::steady_clock::duration, std::function<void()>);
  friend Timer every(Runtime&, std::chrono::steady_clock::duration, std::function<void()>);
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Runs `fn` once on a worker of `runtime` after `delay` (at once when zero or negative).
// Any thread; does not block. Keep the returned timer for as long as `fn` should stay due.
[[nodiscard]] Timer after(Runtime& runtime, std::chrono::steady_clock::duration delay,
                          std::function<void()> fn);

// Runs `fn` on a worker of `runtime` every `period` (first after one period) until cancelled.
// A period below one millisecond is raised to one. Any thread; does not block.
[[nodiscard]] Timer every(Runtime& runtime, std::chrono::steady_clock::duration period,
                          std::function<void()> fn);

}  // namespace mk::rt

// rt/clock.hpp: the time sources of the system, replaceable in tests.
//
// Code with timing rules (time-to-live, 300 s / 600 s windows, retries) takes a `Clock&` and uses
// `steady_now()` for budgets and `system_now()` for stored times. `system_clock()` is the real
// one; `ManualClock` is moved by hand and its `sleep_for` advances it instead of sleeping.
// Waits that must end early on cancellation use `rt::sleep_for(clock, d, token)`.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "rt/cancel.hpp"

namespace mk::rt {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic; does not advance while the computer sleeps.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Wall clock; may read before 1970 on a broken machine.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Sleeps on this clock's time line.
  virtual void sleep_for(std::chrono::steady_clock::duration d) const = 0;
  // Sleeps like `sleep_for` but ends as soon as `cancel` fires. True when the whole time passed,
  // false when cancelled (also when it was cancelled before the call). Blocks the caller.
  // The default waits in real time on the token.
  virtual bool sleep_for_cancellable(std::chrono::steady_clock::duration d,
                                     const CancellationToken& cancel) const;
};

// Blocks the calling thread for `d` on `clock`'s time line; returns false early (at once for a
// manual clock) when `cancel` is cancelled, true when the whole time passed. Never call it on the
// main thread or a runtime thread.
bool sleep_for(const Clock& clock, std::chrono::steady_clock::duration d,
               const CancellationToken& cancel);

// The process's real clock.
Clock& system_clock();

// Whole unix seconds, or nothing when the clock reads before 1970-01-01 00:00:00 UTC.
std::optional<std::uint64_t> unix_seconds(const Clock& clock);
// Whole unix seconds, 0 when the clock reads before 1970.
std::uint64_t unix_seconds_or_zero(const Clock& clock);
// Unix milliseconds, 0 when the clock reads before 1970.
std::uint64_t unix_millis_or_zero(const Clock& clock);

// A clock for tests: starts at the given times and moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point system_start =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  // Advances both time lines by `d` at once, without sleeping.
  void sleep_for(std::chrono::steady_clock::duration d) const override;
  // Advances by `d` and returns true, unless `cancel` is already cancelled (then false, unmoved).
  bool sleep_for_cancellable(std::chrono::steady_clock::duration d,
                             const CancellationToken& cancel) const override;

  void advance(std::chrono::steady_clock::duration d) { sleep_for(d); }
  void set_system(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point steady_;  // guarded by mu_
  mutable std::chrono::system_clock::time_point system_;  // guarded by mu_
};

}  // namespace mk::rt

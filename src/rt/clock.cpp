/*
 * Implements the real clock on the standard steady and system clocks, the cancellable sleep and
 * unix-time helpers built on any `Clock`, and the hand-moved test clock. `RealClock` is reachable
 * only through `system_clock()`, a function-local static built on first call. `ManualClock` keeps
 * both time lines under one mutex, so a sleep moves them together and a reader never sees one
 * advanced without the other.
 */
#include "rt/clock.hpp"

#include <thread>

namespace mk::rt {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::steady_clock::duration d) const override {
    std::this_thread::sleep_for(d);
  }
};

}  // namespace

bool Clock::sleep_for_cancellable(std::chrono::steady_clock::duration d,
                                  const CancellationToken& cancel) const {
  // The token's `wait_for` does the real-time wait and its result is negated, so a true from the
  // token becomes false here.
  return !cancel.wait_for(d);
}

bool sleep_for(const Clock& clock, std::chrono::steady_clock::duration d,
               const CancellationToken& cancel) {
  return clock.sleep_for_cancellable(d, cancel);
}

Clock& system_clock() {
  static RealClock clock;
  return clock;
}

std::optional<std::uint64_t> unix_seconds(const Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  // A reading before the epoch returns nothing rather than casting a negative count, which would
  // wrap: -5 s would become a value near 2^64.
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  // `duration_cast` truncates toward zero, so 1.9 s after the epoch gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_seconds_or_zero(const Clock& clock) { return unix_seconds(clock).value_or(0); }

std::uint64_t unix_millis_or_zero(const Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  // Same rule as `unix_seconds`, with 0 standing for a reading before the epoch.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The steady line starts one hour past its epoch, whatever `system_start` is.
ManualClock::ManualClock(std::chrono::system_clock::time_point system_start)
    : steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))),
      system_(system_start) {}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

void ManualClock::sleep_for(std::chrono::steady_clock::duration d) const {
  std::lock_guard lock(mu_);
  steady_ += d;
  // The step is converted to the system clock's duration type, dropping any remainder finer than
  // its tick.
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

bool ManualClock::sleep_for_cancellable(std::chrono::steady_clock::duration d,
                                        const CancellationToken& cancel) const {
  // Only a cancellation already present is seen; the step itself is instant, so none can arrive
  // during it.
  if (cancel.is_cancelled()) return false;
  sleep_for(d);
  return true;
}

// Only the wall clock jumps; the steady line stays put.
void ManualClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

}  // namespace mk::rt

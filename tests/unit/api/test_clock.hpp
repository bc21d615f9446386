// A manual clock that records every pause made on it, for the retry rules of the backend calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "rt/clock.hpp"

namespace mk::api {

class PauseClock final : public rt::Clock {
 public:
  struct Pause {
    std::chrono::milliseconds length;
    bool cancellable;
    friend bool operator==(const Pause&, const Pause&) = default;
  };

  std::chrono::steady_clock::time_point steady_now() const override { return clock_.steady_now(); }
  std::chrono::system_clock::time_point system_now() const override { return clock_.system_now(); }
  void sleep_for(std::chrono::steady_clock::duration d) const override {
    record(d, false);
    clock_.sleep_for(d);
  }
  bool sleep_for_cancellable(std::chrono::steady_clock::duration d,
                             const rt::CancellationToken& cancel) const override {
    const std::size_t n = record(d, true);
    if (before_cancellable_) before_cancellable_(n);
    return clock_.sleep_for_cancellable(d, cancel);
  }

  // Called with the 1-based number of each cancellable pause before it starts.
  void before_cancellable(std::function<void(std::size_t)> fn) {
    before_cancellable_ = std::move(fn);
  }
  std::vector<Pause> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // The lengths alone, in seconds.
  std::vector<double> seconds() const {
    std::vector<double> out;
    for (const auto& p : pauses()) out.push_back(p.length.count() / 1000.0);
    return out;
  }

 private:
  std::size_t record(std::chrono::steady_clock::duration d, bool cancellable) const {
    std::lock_guard lock(mu_);
    pauses_.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(d), cancellable});
    std::size_t n = 0;
    for (const auto& p : pauses_) n += p.cancellable ? 1 : 0;
    return n;
  }

  rt::ManualClock clock_;
  std::function<void(std::size_t)> before_cancellable_;
  mutable std::mutex mu_;
  mutable std::vector<Pause> pauses_;  // guarded by mu_
};

}  // namespace mk::api

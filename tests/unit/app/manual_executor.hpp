// A hand-driven executor for tests: blocking work and timers wait until the test runs them, and
// the timers follow a ManualClock. Long-lived work gets real threads (it blocks on channels).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "rt/thread.hpp"

namespace mk::test {

class ManualExecutor final : public rt::Executor {
 public:
  explicit ManualExecutor(rt::ManualClock& clock) : clock_(clock) {}
  ~ManualExecutor() override {
    for (auto& t : long_threads_) t.join();
  }

  void spawn_blocking(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    blocking_.push_back(std::move(fn));
  }
  void spawn_long(std::string thread_name, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    long_threads_.push_back(rt::spawn_named(std::move(thread_name), std::move(fn)));
  }
  void after(std::chrono::steady_clock::duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    timers_.push_back({clock_.steady_now() + delay, delay, std::move(fn)});
  }
  const rt::Clock& clock() const override { return clock_; }

  // Runs queued blocking work, and what it queues, until none is left; how many ran.
  std::size_t run_blocking() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (blocking_.empty()) return ran;
        fn = std::move(blocking_.front());
        blocking_.pop_front();
      }
      fn();
      ++ran;
    }
  }

  std::size_t pending_blocking() const {
    std::lock_guard lock(mu_);
    return blocking_.size();
  }
  std::size_t pending_timers() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  // Moves the clock to the earliest timer's deadline and runs it; the delay it was set with, or
  // nothing when no timer waits.
  std::optional<std::chrono::steady_clock::duration> fire_next_timer() {
    Pending next;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty()) return std::nullopt;
      auto it = timers_.begin();
      for (auto t = timers_.begin(); t != timers_.end(); ++t) {
        if (t->due < it->due) it = t;
      }
      next = std::move(*it);
      timers_.erase(it);
    }
    auto now = clock_.steady_now();
    if (next.due > now) clock_.advance(next.due - now);
    next.fn();
    return next.delay;
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration delay{};
    std::function<void()> fn;
  };

  rt::ManualClock& clock_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> blocking_;  // guarded by mu_
  std::vector<Pending> timers_;                 // guarded by mu_
  std::vector<std::thread> long_threads_;       // guarded by mu_
};

}  // namespace mk::test

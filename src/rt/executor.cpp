#include "rt/executor.hpp"

#include <algorithm>
#include <utility>

namespace mk::rt {

AsyncRuntime::AsyncRuntime(std::size_t runtime_workers, PoolOptions pool_options)
    : runtime_(runtime_workers), pool_(std::move(pool_options)) {}

AsyncRuntime::~AsyncRuntime() {
  std::vector<Timer> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t.cancel();
}

void AsyncRuntime::spawn_blocking(std::function<void()> fn) { pool_.spawn(std::move(fn)); }

void AsyncRuntime::spawn_long(std::string thread_name, std::function<void()> fn) {
  pool_.spawn_long(std::move(thread_name), std::move(fn));
}

void AsyncRuntime::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  Timer timer = rt::after(runtime_, delay, std::move(fn));
  std::vector<Timer> finished;
  {
    std::lock_guard lock(mu_);
    // A one-shot that has started is no longer active; dropping it cancels nothing that matters.
    auto done = std::stable_partition(timers_.begin(), timers_.end(),
                                      [](const Timer& t) { return t.active(); });
    std::move(done, timers_.end(), std::back_inserter(finished));
    timers_.erase(done, timers_.end());
    timers_.push_back(std::move(timer));
  }
  // Destroyed outside the lock: a timer that is running blocks its destructor until it returns.
}

}  // namespace mk::rt

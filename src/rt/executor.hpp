// rt/executor.hpp: where the core's background work runs: the blocking pool for commands
// run as tasks and other blocking work, and one-shot timers on the runtime's workers.
//
// Code that starts background work takes an `Executor&`, so tests can hand it a manual one; the
// program has exactly one `AsyncRuntime`, built in `run` and kept until the process ends.
//
//   ex.spawn_blocking([=] { answer(handler(call)); });         // a command run as a task
//   ex.after(std::chrono::seconds(2), [=] { retry_once(); });  // on a runtime worker, later
//
// Every operation may be called from any thread and returns at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/clock.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "rt/timer.hpp"

namespace mk::rt {

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `fn` on a thread for blocking work.
  virtual void spawn_blocking(std::function<void()> fn) = 0;
  // Runs `fn` on a thread of its own named `thread_name`, for work that waits for the life of
  // the process (a listener that blocks on a channel).
  virtual void spawn_long(std::string thread_name, std::function<void()> fn) = 0;
  // Runs `fn` once after `delay`, on a runtime worker; `fn` must not block (hand blocking work
  // to `spawn_blocking`). Nothing cancels it but the end of the process.
  virtual void after(std::chrono::steady_clock::duration delay, std::function<void()> fn) = 0;
  // The time source of the rules that the background work follows.
  virtual const Clock& clock() const = 0;
};

// The program's executor: an io_context with its workers and the growing blocking pool.
class AsyncRuntime final : public Executor {
 public:
  explicit AsyncRuntime(std::size_t runtime_workers = 2, PoolOptions pool_options = {});
  ~AsyncRuntime() override;
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn_blocking(std::function<void()> fn) override;
  void spawn_long(std::string thread_name, std::function<void()> fn) override;
  void after(std::chrono::steady_clock::duration delay, std::function<void()> fn) override;
  const Clock& clock() const override { return system_clock(); }

  Runtime& runtime() { return runtime_; }
  BlockingPool& pool() { return pool_; }

 private:
  Runtime runtime_;
  BlockingPool pool_;
  std::mutex mu_;
  std::vector<Timer> timers_;  // guarded by mu_; finished ones are pruned on each `after`
};

}  // namespace mk::rt

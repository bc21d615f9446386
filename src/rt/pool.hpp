// rt/pool.hpp: the pool of threads for blocking work.
//
// Every command that is not answered at once, every backend call and all file work run here, as
// plain blocking code. Tasks may hold a thread for minutes (an upload or a chat stream up to
// 15 minutes), so the pool never makes a task wait behind them: it keeps a core of threads, starts
// another thread whenever a task finds none idle, up to a generous cap, and lets the extra threads
// retire after they have been idle for a while. Only when the cap is reached do tasks queue (in
// order), and a warning says so. A transfer known to be long may take a thread of its own with
// `spawn_long`, outside the cap.
//
//   rt::BlockingPool pool;
//   std::future<Result<Draft>> f = pool.submit([&] { return storage.load(id); });
//   pool.spawn([] { cleanup_old_files(); });             // fire and forget
//   pool.spawn_long("mk-upload", [job] { job->run(); });  // a thread of its own
//
// Every task body runs inside a catch-all: an exception that escapes it is logged at ERROR with the
// pool thread's name, and the thread goes on with the next task. Threads are named "mk-pool-N".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mk::rt {

struct PoolOptions {
  // Threads kept even when idle (started on demand, never retired).
  std::size_t core_threads = 4;
  // Most threads at once, core included; tasks queue beyond it. Raised to `core_threads` if lower.
  std::size_t max_threads = 128;
  // An idle thread beyond the core retires after this long without work.
  std::chrono::steady_clock::duration idle_retire = std::chrono::seconds(60);
  // Thread names are "<name_prefix>-N"; Linux keeps 15 characters of a name.
  std::string name_prefix = "mk-pool";
};

class BlockingPool {
 public:
  explicit BlockingPool(PoolOptions options = {});
  // Refuses new tasks, lets the queued ones and the running ones finish (`spawn_long` threads
  // included), then joins every thread. Blocks until then: cancel long work first. Must not be
  // called from one of the pool's own threads.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and hands back its result. An exception from `fn` is logged and
  // also stored in the future (`get()` rethrows it). If the pool is shutting down the task is
  // dropped and `get()` throws `std::future_error` (broken promise). Any thread; never blocks.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

  // Runs `fn` on a pool thread; nothing comes back. Dropped with a warning after shutdown began.
  // Any thread; never blocks.
  void spawn(std::function<void()> fn);

  // Runs `fn` on a new thread of its own, named `thread_name`, outside the cap: for transfers that
  // may take minutes. The pool joins it on destruction. Any thread; never blocks.
  void spawn_long(std::string thread_name, std::function<void()> fn);

  // Figures for tests and diagnostics (a snapshot; may change at once).
  std::size_t thread_count() const;  // pool threads alive, `spawn_long` threads excluded
  std::size_t idle_count() const;    // pool threads waiting for work
  std::size_t queued_count() const;  // tasks waiting for a thread

 private:
  void worker_loop(std::uint64_t id, const std::string& name);
  // Starts one more pool thread. Requires mu_.
  void start_thread_locked();
  // Moves the calling thread's handle to `finished_`. Requires mu_.
  void retire_locked(std::uint64_t id);
  // Joins threads that have exited. Call without mu_.
  void join_finished();

  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;          // a task was queued, or shutdown began
  std::condition_variable done_cv_;          // a thread exited
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::unordered_map<std::uint64_t, std::thread>
      threads_;                        // guarded by mu_ (pool and long threads)
  std::vector<std::thread> finished_;  // guarded by mu_; exited, not yet joined
  std::uint64_t next_id_ = 0;          // guarded by mu_
  std::size_t pool_threads_ = 0;       // guarded by mu_; alive or starting
  std::size_t starting_ = 0;           // guarded by mu_; started, not yet looping
  std::size_t idle_ = 0;               // guarded by mu_; waiting on work_cv_
  bool saturated_warned_ = false;      // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
};

template <class F>
auto BlockingPool::submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // Held by pointer: std::function needs a copyable target and `fn` may be move-only.
  auto body = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  spawn([promise, body] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*body)();
        promise->set_value();
      } else {
        promise->set_value((*body)());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
      throw;  // so the pool logs it as well
    }
  });
  return future;
}

}  // namespace mk::rt

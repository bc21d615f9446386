// rt/runtime.hpp: the asio event loop and the threads that run it.
//
// The runtime owns one `asio::io_context` run by N named worker threads ("mk-rt-0", "mk-rt-1",
// ...). It serves timers (rt/timer.hpp), sockets and the long-lived tasks that wait on several
// things at once (session keeper, pollers, the call detector's state machine). Blocking work does
// not belong here: it goes to the `BlockingPool` (rt/pool.hpp), because a handler that blocks holds
// a worker that every timer of the process needs.
//
//   rt::Runtime runtime(2);
//   runtime.post([] { poll_once(); });                 // runs on "mk-rt-0" or "mk-rt-1"
//   asio::steady_timer t(runtime.io());               // asio objects may use the context directly
//
// Every handler runs inside a catch-all: an exception that escapes one, whether posted here or
// completed by asio (timer, socket), is logged at ERROR and the worker goes on with the next one.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace mk::rt {

class Runtime {
 public:
  // Starts `worker_count` threads (at least one) that run the loop until `stop`.
  explicit Runtime(std::size_t worker_count = 2);
  // Stops the loop and joins the workers. Handlers still queued are destroyed without running.
  // Must not be called from a worker thread. Objects bound to `io()` (timers, sockets, `Timer`s)
  // must be destroyed first.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context, for asio objects (steady_timer, sockets). Thread-safe to take; each asio object
  // is used from one thread at a time, as asio requires.
  asio::io_context& io() { return io_; }

  // Queues `fn` to run once on a worker thread. Never runs it inline. Any thread; does not block.
  // After `stop` the function is dropped.
  void post(std::function<void()> fn);

  // Ends the loop: workers finish the handler they are in and exit; queued handlers do not run.
  // Idempotent; any thread, a worker included (it does not wait for the workers).
  void stop();

  bool stopped() const { return io_.stopped(); }

  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void run_worker(std::size_t index);

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
      work_;  // guarded by mu_
  std::mutex mu_;
  std::vector<std::thread> workers_;  // set in the constructor, joined in the destructor
};

}  // namespace mk::rt

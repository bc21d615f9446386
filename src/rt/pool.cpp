/*
 * Implements a growing thread pool. `spawn` queues a task and starts a thread whenever queued
 * tasks outnumber idle plus starting threads, up to `max_threads`. Each worker runs `worker_loop`,
 * taking tasks in order; a thread above the core exits after `idle_retire` without work. An
 * exiting thread moves its own handle from `threads_` to `finished_`, and another thread joins it
 * later, in the next `spawn` or in the destructor.
 */
#include "rt/pool.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::rt {
namespace {
constexpr std::string_view kLog = "mirekoda_recorder::rt";

PoolOptions normalized(PoolOptions options) {
  // A core of 0 becomes 1 and max never falls below core, so {core 0, max 0} gives {1, 1}.
  options.core_threads = std::max<std::size_t>(options.core_threads, 1);
  options.max_threads = std::max(options.max_threads, options.core_threads);
  return options;
}
}  // namespace

BlockingPool::BlockingPool(PoolOptions options) : options_(normalized(std::move(options))) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  // Long threads are also in `threads_`, so this waits for them too.
  done_cv_.wait(lock, [this] { return threads_.empty(); });
  std::vector<std::thread> finished = std::move(finished_);
  lock.unlock();
  // Joining happens outside the lock because each exiting thread still holds `mu_` after
  // `retire_locked`.
  for (auto& t : finished) t.join();
}

void BlockingPool::spawn(std::function<void()> fn) {
  bool dropped = false;
  bool warn_saturated = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      dropped = true;
    } else {
      queue_.push_back(std::move(fn));
      // Idle and starting threads will each take one queued task; anything beyond them needs a
      // new thread, or it would wait behind tasks that may run for minutes.
      if (queue_.size() > idle_ + starting_) {
        if (pool_threads_ < options_.max_threads) {
          start_thread_locked();
        } else if (!saturated_warned_) {
          saturated_warned_ = true;
          warn_saturated = true;
        }
      }
      work_cv_.notify_one();
    }
  }
  if (dropped) MK_LOG_WARN(kLog, "blocking pool: shutting down, task dropped");
  if (warn_saturated) {
    MK_LOG_WARN(kLog, "blocking pool: all {} threads busy, tasks are queued", options_.max_threads);
  }
  // Reaps retired threads so `finished_` does not grow between shutdowns.
  join_finished();
}

void BlockingPool::spawn_long(std::string thread_name, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // Ids come from the pool's counter, but `pool_threads_` is untouched, so long threads stay
      // outside the cap.
      const std::uint64_t id = next_id_++;
      try {
        // Inserted under mu_, which the new thread takes before it looks itself up.
        threads_.emplace(id, spawn_named(thread_name, [this, id, thread_name, fn = std::move(fn)] {
                           run_guarded(thread_name, fn);
                           std::lock_guard inner(mu_);
                           retire_locked(id);
                         }));
        return;
      } catch (const std::exception& e) {
        MK_LOG_ERROR(kLog, "blocking pool: cannot start thread {}: {}", thread_name, e.what());
        return;
      }
    }
  }
  MK_LOG_WARN(kLog, "blocking pool: shutting down, {} not started", thread_name);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return pool_threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BlockingPool::start_thread_locked() {
  const std::uint64_t id = next_id_++;
  // A worker created with id 7 is named "mk-pool-7" under the default prefix; ids taken by long
  // threads leave gaps.
  std::string name = options_.name_prefix + "-" + std::to_string(id);
  ++pool_threads_;
  ++starting_;
  try {
    threads_.emplace(id, spawn_named(name, [this, id, name] { worker_loop(id, name); }));
  } catch (const std::exception& e) {
    // The task stays queued for the threads there are.
    --pool_threads_;
    --starting_;
    MK_LOG_ERROR(kLog, "blocking pool: cannot start thread {}: {}", name, e.what());
  }
}

void BlockingPool::worker_loop(std::uint64_t id, const std::string& name) {
  std::unique_lock lock(mu_);
  // Once it holds the lock, the thread is no longer counted by `spawn` as a future taker.
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(name, task);
      task = nullptr;  // captured state dies outside the lock
      lock.lock();
      continue;
    }
    // Shutdown is checked only after the queue is empty, so queued tasks are drained first.
    if (stopping_) break;
    saturated_warned_ = false;
    ++idle_;
    auto has_work = [this] { return stopping_ || !queue_.empty(); };
    bool woken = true;
    if (pool_threads_ > options_.core_threads) {
      woken = work_cv_.wait_for(lock, options_.idle_retire, has_work);
    } else {
      work_cv_.wait(lock, has_work);
    }
    --idle_;
    // The count is read again after waking. With core 4 and 6 threads, two timing out together
    // both retire: the first leaves 5, which is still above 4. A third would see 4 and stay.
    if (!woken && pool_threads_ > options_.core_threads) break;
  }
  --pool_threads_;
  retire_locked(id);
}

void BlockingPool::retire_locked(std::uint64_t id) {
  auto it = threads_.find(id);
  if (it == threads_.end()) return;
  finished_.push_back(std::move(it->second));
  threads_.erase(it);
  // Wakes the destructor waiting for `threads_` to empty.
  done_cv_.notify_all();
}

void BlockingPool::join_finished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

}  // namespace mk::rt

// rt/sync.hpp: waiting primitives beyond std::mutex: a wake-up notification and a semaphore.
//
// An "async lock" in this blocking design is a plain `std::timed_mutex` with `try_lock_for`;
// nothing here replaces it.
//
//   rt::Notify changed;                         // a waiter may miss nothing: one wake-up is kept
//   changed.notify_one();                       // any thread, never blocks
//   if (changed.wait_for(std::chrono::seconds(5))) reload();
//
//   rt::Semaphore uploads(2);                   // at most two at once
//   if (auto permit = uploads.acquire_for(std::chrono::seconds(30))) run_upload();
//
// Waits block the calling thread: call them from a plain thread or a pool task, never on the main
// thread or a runtime worker. Everything is thread-safe; what a thread did before `notify_*` or
// `release` is visible to the thread whose wait it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace mk::rt {

// Wakes waiting threads. `notify_one` with nobody waiting is kept as one permit that the next
// `wait` consumes at once (several such calls still keep one); `notify_all` wakes only the threads
// waiting at that moment.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  // Blocks until notified.
  void wait();
  // Blocks at most `timeout`; true when notified, false on time-out.
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  bool wait_impl(const std::chrono::steady_clock::time_point* deadline);

  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;           // guarded by mu_
  std::size_t waiters_ = 0;       // guarded by mu_
  std::size_t wakeups_ = 0;       // guarded by mu_; notify_one calls owed to waiters
  std::uint64_t generation_ = 0;  // guarded by mu_; bumped by notify_all
};

class Semaphore;

// One held permit of a Semaphore, given back on destruction. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_;
};

// A counting semaphore. The Semaphore must outlive its permits.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit, blocking until one is free.
  void acquire();
  // Takes a permit if one is free. Never blocks.
  bool try_acquire();
  // Takes a permit, blocking at most `timeout`; false on time-out.
  bool try_acquire_for(std::chrono::steady_clock::duration timeout);
  // Gives back `count` permits and wakes as many waiters. Never blocks.
  void release(std::size_t count = 1);

  // The same, holding the permit in a guard that releases it.
  [[nodiscard]] SemaphorePermit acquire_permit();
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire_permit();
  [[nodiscard]] std::optional<SemaphorePermit> acquire_for(
      std::chrono::steady_clock::duration timeout);

  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t available_;  // guarded by mu_
};

}  // namespace mk::rt

/*
 * Implements Notify and Semaphore, each over one mutex and one condition variable. Notify counts
 * its waiters and the wake-ups owed to them: `notify_one` either owes one more wake-up to a thread
 * already waiting or, with nobody left to wake, stores a single permit that the next wait consumes
 * at once. `notify_all` bumps a generation number, so every thread waiting at that moment sees a
 * change. Semaphore counts free permits, and SemaphorePermit gives one back when it is destroyed
 * or overwritten.
 */
#include "rt/sync.hpp"

#include <utility>

namespace mk::rt {

void Notify::notify_one() {
  {
    std::lock_guard lock(mu_);
    // Owe a wake-up only while some waiter has none owed yet. For example, with 2 waiters and 0
    // owed, wakeups_ becomes 1; with 1 waiter and 1 already owed, the call becomes the permit. The
    // permit is a bool, so repeated calls still keep only one.
    if (waiters_ > wakeups_) {
      ++wakeups_;
    } else {
      permit_ = true;
    }
  }
  // Every waiter checks for an owed wake-up; only one takes it.
  cv_.notify_all();
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mu_);
    // The new generation wakes every current waiter. Owed wake-ups are reset because waiters that
    // see a changed generation do not consume one.
    ++generation_;
    wakeups_ = 0;
  }
  cv_.notify_all();
}

void Notify::wait() { wait_impl(nullptr); }

bool Notify::wait_for(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return wait_impl(&deadline);
}

bool Notify::wait_impl(const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lock(mu_);
  // A stored permit ends the wait at once, and the caller is never counted as a waiter.
  if (std::exchange(permit_, false)) return true;
  // A snapshot taken before sleeping, so that a `notify_all` made after this point is seen as a
  // change.
  const std::uint64_t generation = generation_;
  ++waiters_;
  auto woken = [&] { return generation_ != generation || wakeups_ > 0; };
  bool ok = true;
  if (deadline) {
    ok = cv_.wait_until(lock, *deadline, woken);
  } else {
    cv_.wait(lock, woken);
  }
  --waiters_;
  // Only a waiter woken by `notify_one` (same generation) takes an owed wake-up. A timed-out
  // waiter takes none, leaving it for another waiter.
  if (ok && generation_ == generation) --wakeups_;
  return ok;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permit this guard held is given back before it takes `other`'s, so no permit is lost.
    if (sem_) sem_->release();
    sem_ = std::exchange(other.sem_, nullptr);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (sem_) sem_->release();
}

void Semaphore::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return available_ > 0; });
  --available_;
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

bool Semaphore::try_acquire_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return available_ > 0; })) return false;
  --available_;
  return true;
}

void Semaphore::release(std::size_t count) {
  {
    std::lock_guard lock(mu_);
    available_ += count;
  }
  // A single permit wakes one waiter. Several wake all of them, because a condition variable
  // cannot wake exactly `count` threads; the extra threads recheck `available_ > 0` and sleep
  // again.
  if (count == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

SemaphorePermit Semaphore::acquire_permit() {
  acquire();
  return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::try_acquire_permit() {
  if (!try_acquire()) return std::nullopt;
  return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::acquire_for(std::chrono::steady_clock::duration timeout) {
  if (!try_acquire_for(timeout)) return std::nullopt;
  return SemaphorePermit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

}  // namespace mk::rt

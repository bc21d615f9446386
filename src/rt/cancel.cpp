/*
 * Implements cancel, the cancelled check and the timed wait on the shared state, each holding its
 * mutex; cancel notifies after unlocking.
 */
#include "rt/cancel.hpp"

namespace mk::rt {

void CancellationToken::cancel() const {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

}  // namespace mk::rt

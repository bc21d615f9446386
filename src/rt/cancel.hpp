// rt/cancel.hpp: cooperative cancellation shared between an operation and whoever may stop it.
//
// Copies of a token share one state: cancelling any copy cancels them all. Blocking code polls
// `is_cancelled()` (libcurl's progress callback does) or waits with `wait_for`. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace mk::rt {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // Cancels every copy; wakes `wait_for` callers. Idempotent.
  void cancel() const;
  bool is_cancelled() const;
  // Blocks up to `timeout`; returns true as soon as the token is cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  // True when both name the same shared state.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }
  // How many tokens share this state (tests use it to see that a share was released).
  long use_count() const { return state_.use_count(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace mk::rt

// rt/channel.hpp: blocking channels between threads.
//
// `Channel<T>`: many producers, one or more consumers, bounded or unbounded, closable.
// `oneshot<T>()`: one value, once, from one sender to one receiver.
// (A broadcast, where every subscriber sees every value, is in rt/broadcast.hpp.)
//
//   auto events = rt::Channel<Event>::bounded(256);
//   // producers, any thread:
//   if (events.try_send(ev) == rt::SendResult::Full) MK_LOG_WARN(kLog, "event dropped");
//   // the consumer, on its own thread or a pool task:
//   while (auto ev = events.recv()) handle(*ev);          // ends when closed and drained
//   auto r = events.recv_for(std::chrono::seconds(1));   // r.value, r.closed, r.timed_out()
//
// Receiving blocks the calling thread: call it from a plain thread or a pool task, never on the
// main thread or a runtime worker. Sending never blocks except `Channel::send` on a full bounded
// channel. Every operation is thread-safe; a value sent happens-before the receive that returns it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mk::rt {

// The outcome of a receive with a time-out: a value, or closed, or neither (timed out).
template <class T>
struct Received {
  std::optional<T> value;
  bool closed = false;  // closed and nothing left to receive

  bool timed_out() const { return !value && !closed; }
  explicit operator bool() const { return value.has_value(); }
};

enum class SendResult : std::uint8_t { Invalid = 0, Sent, Full, Closed };

namespace detail {

// The shared queue behind Channel and each broadcast Subscription.
template <class T>
class Queue {
 public:
  // What a push does when a bounded queue is full.
  enum class WhenFull : std::uint8_t { Refuse = 1, DropOldest };

  // `capacity` 0 means unbounded.
  Queue(std::size_t capacity, WhenFull when_full) : capacity_(capacity), when_full_(when_full) {}

  SendResult try_push(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (full_locked()) {
        if (when_full_ == WhenFull::Refuse) return SendResult::Full;
        items_.pop_front();
        ++dropped_;
      }
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return SendResult::Sent;
  }

  bool push_wait(T value) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [this] { return closed_ || !full_locked(); });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop_wait() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return pop_locked(lock);
  }

  Received<T> pop_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [this] { return closed_ || !items_.empty(); });
    Received<T> r;
    r.closed = closed_ && items_.empty();
    r.value = pop_locked(lock);
    return r;
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    return pop_locked(lock);
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  bool full_locked() const { return capacity_ != 0 && items_.size() >= capacity_; }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  const WhenFull when_full_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // a value arrived, or closed
  std::condition_variable not_full_;   // room was made, or closed
  std::deque<T> items_;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::uint64_t dropped_ = 0;          // guarded by mu_
};

}  // namespace detail

// Channel: a queue shared by its copies (copying a channel hands out another end of the same one).
template <class T>
class Channel {
 public:
  // An unbounded channel.
  Channel() : Channel(0) {}
  // Holds at most `capacity` (at least 1) values; `try_send` fails and `send` waits when full.
  static Channel bounded(std::size_t capacity) { return Channel(capacity == 0 ? 1 : capacity); }
  static Channel unbounded() { return Channel(0); }

  // Queues `value` unless the channel is full (`Full`) or closed (`Closed`); the value is
  // dropped then. Never blocks.
  SendResult try_send(T value) { return q_->try_push(std::move(value)); }

  // Queues `value`, blocking while a bounded channel is full. False (value dropped) when closed,
  // also when it closes during the wait.
  bool send(T value) { return q_->push_wait(std::move(value)); }

  // Blocks until a value arrives; nothing once the channel is closed and drained.
  std::optional<T> recv() { return q_->pop_wait(); }

  // Blocks at most `timeout` for a value.
  Received<T> recv_for(std::chrono::steady_clock::duration timeout) { return q_->pop_for(timeout); }

  // A queued value, if any. Never blocks.
  std::optional<T> try_recv() { return q_->try_pop(); }

  // Refuses further sends and wakes every waiting sender and receiver. Values already queued can
  // still be received. Idempotent.
  void close() { q_->close(); }
  bool is_closed() const { return q_->closed(); }

  std::size_t size() const { return q_->size(); }

 private:
  explicit Channel(std::size_t capacity)
      : q_(std::make_shared<detail::Queue<T>>(capacity, detail::Queue<T>::WhenFull::Refuse)) {}

  std::shared_ptr<detail::Queue<T>> q_;
};

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;  // a value arrived, or the sender went away
  std::optional<T> value;      // guarded by mu
  bool sent = false;           // guarded by mu
  bool sender_gone = false;    // guarded by mu
  bool receiver_gone = false;  // guarded by mu
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

// A connected sender and receiver for one value.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

// The sending end of a one-shot. Move-only. Destroying it unsent closes the one-shot, so the
// receiver stops waiting at once.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Hands over `value`. False (value dropped) when a value was already sent or the receiver is
  // gone. Never blocks.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->sent || s_->receiver_gone) return false;
      s_->value.emplace(std::move(value));
      s_->sent = true;
    }
    s_->cv.notify_all();
    return true;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

// The receiving end of a one-shot. Move-only.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // Blocks at most `timeout` for the value. `closed` when the sender went away without sending,
  // or the value was already taken.
  Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
    Received<T> r;
    if (!s_) {
      r.closed = true;
      return r;
    }
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [this] { return s_->value.has_value() || done_locked(); });
    if (s_->value) {
      r.value = std::move(s_->value);
      s_->value.reset();
    } else {
      r.closed = done_locked();
    }
    return r;
  }

  // Blocks until the value arrives; nothing when the sender went away without sending.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->value.has_value() || done_locked(); });
    std::optional<T> value = std::move(s_->value);
    s_->value.reset();
    return value;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Nothing more can come: sent and taken, or the sender is gone unsent. Requires s_->mu.
  bool done_locked() const { return (s_->sent && !s_->value) || (!s_->sent && s_->sender_gone); }

  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace mk::rt

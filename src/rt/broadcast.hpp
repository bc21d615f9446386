// rt/broadcast.hpp: one sender side, many subscribers, each seeing every value.
//
// A subscriber sees the values sent after it subscribed, in the order they were sent, in a queue
// of its own; values sent before it subscribed are not replayed. A subscriber that falls more than
// `capacity` values behind loses the oldest ones (`lagged()` counts them), so a slow reader never
// blocks the sender. A signal without content is `Broadcast<std::monostate>` (`Signal`).
//
//   rt::Signal session_expired;                           // owned by the backend client
//   auto sub = session_expired.subscribe();               // the core, before it starts waiting
//   session_expired.notify();                             // any thread, never blocks
//   while (sub.recv()) emit("auth://session-expired");    // a thread or pool task of the core
//
// Receiving blocks the calling thread (never the main thread or a runtime worker); sending never
// blocks. Thread-safe; copies of a Broadcast share one set of subscribers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "rt/channel.hpp"

namespace mk::rt {

template <class T>
class Broadcast;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity_in) : capacity(capacity_in) {}

  const std::size_t capacity;
  std::mutex mu;
  std::vector<std::shared_ptr<Queue<T>>> subscribers;  // guarded by mu
  bool closed = false;                                 // guarded by mu
};

}  // namespace detail

// One subscriber's end. Move-only; destroying it unsubscribes.
template <class T>
class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      q_ = std::move(other.q_);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { unsubscribe(); }

  // Blocks until a value arrives; nothing once the broadcast is closed and this queue drained.
  std::optional<T> recv() { return q_ ? q_->pop_wait() : std::nullopt; }

  // Blocks at most `timeout` for a value.
  Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
    if (!q_) return Received<T>{std::nullopt, true};
    return q_->pop_for(timeout);
  }

  // A queued value, if any. Never blocks.
  std::optional<T> try_recv() { return q_ ? q_->try_pop() : std::nullopt; }

  // Values lost because this subscriber fell `capacity` behind.
  std::uint64_t lagged() const { return q_ ? q_->dropped() : 0; }

 private:
  friend class Broadcast<T>;
  Subscription(std::shared_ptr<detail::Queue<T>> q, std::weak_ptr<detail::BroadcastState<T>> owner)
      : q_(std::move(q)), owner_(std::move(owner)) {}

  void unsubscribe() {
    if (!q_) return;
    if (auto owner = owner_.lock()) {
      std::lock_guard lock(owner->mu);
      auto& subs = owner->subscribers;
      subs.erase(std::remove(subs.begin(), subs.end(), q_), subs.end());
    }
    q_.reset();
  }

  std::shared_ptr<detail::Queue<T>> q_;
  std::weak_ptr<detail::BroadcastState<T>> owner_;
};

template <class T>
class Broadcast {
 public:
  // Each subscriber keeps at most `capacity` (at least 1) unread values.
  explicit Broadcast(std::size_t capacity = 64)
      : s_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}

  // A new subscriber that sees the values sent from now on. After `close`, a subscription that
  // is closed at once. Never blocks.
  Subscription<T> subscribe() {
    auto q =
        std::make_shared<detail::Queue<T>>(s_->capacity, detail::Queue<T>::WhenFull::DropOldest);
    std::lock_guard lock(s_->mu);
    if (s_->closed) {
      q->close();
    } else {
      s_->subscribers.push_back(q);
    }
    return Subscription<T>(std::move(q), s_);
  }

  // Hands a copy of `value` to every current subscriber; returns how many there were. Never
  // blocks (a full subscriber loses its oldest value). Sends from several threads are seen by
  // every subscriber in the same order.
  std::size_t send(const T& value) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return 0;
    for (auto& q : s_->subscribers) q->try_push(value);
    return s_->subscribers.size();
  }

  // Ends the broadcast: subscribers receive what is queued, then see it closed. Idempotent.
  void close() {
    std::vector<std::shared_ptr<detail::Queue<T>>> subs;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      subs.swap(s_->subscribers);
    }
    for (auto& q : subs) q->close();
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(s_->mu);
    return s_->subscribers.size();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

// A broadcast of bare signals ("something happened"), e.g. the session-expiry signal.
class Signal : public Broadcast<std::monostate> {
 public:
  explicit Signal(std::size_t capacity = 16) : Broadcast<std::monostate>(capacity) {}
  // Signals every current subscriber; returns how many there were. Never blocks.
  std::size_t notify() { return send(std::monostate{}); }
};

}  // namespace mk::rt

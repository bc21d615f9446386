/*
 * Tests the runtime's message-passing types: multi-producer channels, bounded or not, that can be
 * closed; one-shot sender/receiver pairs; and broadcasts where each subscriber has its own bounded
 * queue. Copies of a Channel captured by threads share one queue, so closing any copy wakes every
 * waiter on it. A close lets values already queued still be received, then reports closed; a
 * broadcast subscriber that falls behind loses its oldest values and never blocks the sender.
 */
#include "rt/channel.hpp"

#include <future>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rt/broadcast.hpp"

namespace mk::rt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// With capacity 2, a third try_send reports Full without blocking, and after close both kinds of
// send fail.
TEST(Channel, BoundedTrySendFailsWhenFullAndAfterClose) {
  auto ch = Channel<int>::bounded(2);
  EXPECT_EQ(ch.try_send(1), SendResult::Sent);
  EXPECT_EQ(ch.try_send(2), SendResult::Sent);
  EXPECT_EQ(ch.try_send(3), SendResult::Full);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_send(4), SendResult::Sent);
  ch.close();
  EXPECT_EQ(ch.try_send(5), SendResult::Closed);
  EXPECT_FALSE(ch.send(6));
  // What was queued before the close is still delivered, in order, then the end.
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 4);
  EXPECT_EQ(ch.recv(), std::nullopt);
  // Once a closed channel is drained, recv_for reports closed at once instead of waiting.
  EXPECT_TRUE(ch.recv_for(seconds(10)).closed);
}

// The copy captured by the sender thread shares the queue; that send blocks until recv frees the
// single slot.
TEST(Channel, BoundedSendWaitsForRoom) {
  auto ch = Channel<int>::bounded(1);
  ASSERT_TRUE(ch.send(1));
  auto sent = std::async(std::launch::async, [ch]() mutable { return ch.send(2); });
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_TRUE(sent.get());
}

// Closing a channel wakes three plain receivers, a timed receiver and, on a second full channel, a
// blocked sender, each with a failed result.
TEST(Channel, CloseWakesEveryWaiter) {
  auto ch = Channel<int>::bounded(1);
  std::vector<std::future<bool>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(
        std::async(std::launch::async, [ch]() mutable { return ch.recv().has_value(); }));
  }
  // A 600 s timeout means only the close can make it ready within the 10 s check below.
  auto timed = std::async(std::launch::async, [ch]() mutable { return ch.recv_for(seconds(600)); });

  auto full = Channel<int>::bounded(1);
  ASSERT_TRUE(full.send(0));
  auto blocked_sender = std::async(std::launch::async, [full]() mutable { return full.send(1); });

  ch.close();
  full.close();
  for (auto& r : receivers) {
    ASSERT_EQ(r.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(r.get());
  }
  ASSERT_EQ(timed.wait_for(seconds(10)), std::future_status::ready);
  auto got = timed.get();
  EXPECT_TRUE(got.closed);
  EXPECT_FALSE(got.value);
  ASSERT_EQ(blocked_sender.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(blocked_sender.get());
}

// A default-constructed channel is open and empty, so the wait times out and reports not closed.
TEST(Channel, RecvForTimesOutOnAnOpenEmptyChannel) {
  Channel<std::string> ch;
  auto r = ch.recv_for(milliseconds(5));
  EXPECT_TRUE(r.timed_out());
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

// 8000 values from four producers pass through 16 slots; each producer's values must arrive in
// order, while producers may interleave freely.
TEST(Channel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto ch = Channel<std::pair<int, int>>::bounded(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([ch, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send({p, i}));
    });
  }
  // Starts at 0 for each producer, since map's operator[] inserts a zero on first use.
  std::map<int, int> next;
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto r = ch.recv_for(seconds(10));
    ASSERT_TRUE(r.value);
    auto [p, i] = *r.value;
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

// A oneshot carries one value: the second send fails, and after the value is taken the receiver
// reports closed.
TEST(OneShot, DeliversOnceAndTimesOutWhenNothingCame) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(rx.recv_for(milliseconds(5)).timed_out());
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));
  auto r = rx.recv_for(seconds(10));
  ASSERT_TRUE(r.value);
  EXPECT_EQ(*r.value, "done");
  // Nothing more can come.
  EXPECT_TRUE(rx.recv_for(seconds(10)).closed);
}

// Destroying the sender without sending closes the receiver, waking the waiting thread long before
// its 600 s timeout.
TEST(OneShot, SenderGoneUnsentWakesTheReceiver) {
  auto [tx, rx] = oneshot<int>();
  auto waiting = std::async(std::launch::async,
                            [rx = std::move(rx)]() mutable { return rx.recv_for(seconds(600)); });
  { auto gone = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().closed);
}

// Once the receiver is destroyed, send reports failure.
TEST(OneShot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

// send returns how many subscribers it reached: 0, then 1, then 2.
TEST(Broadcast, SubscriberSeesOnlyValuesSentAfterItSubscribed) {
  Broadcast<int> b;
  EXPECT_EQ(b.send(1), 0u);
  auto early = b.subscribe();
  EXPECT_EQ(b.send(2), 1u);
  auto late = b.subscribe();
  EXPECT_EQ(b.send(3), 2u);

  EXPECT_EQ(early.try_recv(), 2);
  EXPECT_EQ(early.try_recv(), 3);
  EXPECT_EQ(early.try_recv(), std::nullopt);
  EXPECT_EQ(late.try_recv(), 3);
  EXPECT_EQ(late.try_recv(), std::nullopt);
}

// With capacity 2, five sends leave the last two, and lagged counts the three lost values.
TEST(Broadcast, SlowSubscriberLosesTheOldestAndTheSenderNeverBlocks) {
  Broadcast<int> b(2);
  auto sub = b.subscribe();
  for (int i = 1; i <= 5; ++i) b.send(i);
  EXPECT_EQ(sub.lagged(), 3u);
  EXPECT_EQ(sub.try_recv(), 4);
  EXPECT_EQ(sub.try_recv(), 5);
}

// Destroying the subscription removes it, so later sends reach nobody.
TEST(Broadcast, DroppedSubscriptionUnsubscribes) {
  Broadcast<int> b;
  {
    auto sub = b.subscribe();
    EXPECT_EQ(b.subscriber_count(), 1u);
  }
  EXPECT_EQ(b.subscriber_count(), 0u);
  EXPECT_EQ(b.send(1), 0u);
}

// notify reaches both subscribers; after close each still receives its one queued signal, then
// reports closed, and later subscribers and notifications reach nothing.
TEST(Broadcast, CloseWakesSubscribersAfterTheirQueuedValues) {
  Signal expired;
  auto sub = expired.subscribe();
  auto waiter = std::async(std::launch::async, [s = expired.subscribe()]() mutable {
    int signals = 0;
    while (s.recv()) ++signals;
    return signals;
  });
  EXPECT_EQ(expired.notify(), 2u);
  expired.close();
  ASSERT_EQ(waiter.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_EQ(sub.recv(), std::monostate{});
  EXPECT_TRUE(sub.recv_for(seconds(10)).closed);
  EXPECT_TRUE(expired.subscribe().recv_for(seconds(10)).closed);
  EXPECT_EQ(expired.notify(), 0u);
}

}  // namespace
}  // namespace mk::rt

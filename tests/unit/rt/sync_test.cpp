/*
 * Tests Notify and Semaphore. A notify_one with nobody waiting is stored, but only once however
 * often it is repeated. notify_all reaches only threads that are already waiting. Semaphore
 * permits, counted by available, come back when a scoped permit is reset or when release is
 * called.
 */
#include "rt/sync.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mk::rt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Notify, NotifyOneWithNobodyWaitingIsKeptOnce) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(seconds(10)));
  // The two earlier notifications were kept as one, so this second wait times out.
  EXPECT_FALSE(n.wait_for(milliseconds(5)));
}

TEST(Notify, NotifyOneWakesAWaiter) {
  Notify n;
  // The 600 s wait is far longer than the 10 s check below, so only a wakeup can make the future
  // ready in time.
  auto woken = std::async(std::launch::async, [&] { return n.wait_for(seconds(600)); });
  n.notify_one();  // kept if the waiter has not started waiting yet
  ASSERT_EQ(woken.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

TEST(Notify, NotifyAllWakesEveryWaiter) {
  Notify n;
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      n.wait();
      ++woken;
    });
  }
  // notify_all reaches only threads already waiting, so repeat until all have been reached.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (woken.load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
    n.notify_all();
    std::this_thread::yield();
  }
  EXPECT_EQ(woken.load(), kWaiters);
  for (int i = 0; i < kWaiters; ++i) n.notify_one();  // frees any waiter left on failure
  for (auto& t : waiters) t.join();
}

TEST(Semaphore, PermitsAreCountedAndReturned) {
  Semaphore sem(2);
  auto a = sem.try_acquire_permit();
  auto b = sem.acquire_for(seconds(10));
  // Both of the two permits are now held, so neither try form below can succeed.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire_for(milliseconds(5)));
  // Resetting the scoped permit returns its slot: available goes from 0 to 1.
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(sem.try_acquire());
  // The slot taken by the bare try_acquire has to be returned by hand, bringing the count back to
  // 1.
  sem.release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, ReleaseFromAnotherThreadWakesAWaiter) {
  Semaphore sem(0);
  auto got = std::async(std::launch::async, [&] { return sem.try_acquire_for(seconds(600)); });
  sem.release();
  ASSERT_EQ(got.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  // The single released permit went to the waiter, leaving none.
  EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
}  // namespace mk::rt

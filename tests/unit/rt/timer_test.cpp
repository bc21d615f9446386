/*
 * Tests the timers made by after and every on a Runtime, and sleep_for with a CancellationToken.
 * Counter lets a test wait until a function has run a given number of times. A second after-timer
 * stands in as a clock, letting time pass before the test checks that nothing more ran. The tests
 * check that cancel stops later runs, waits for a run in progress, frees the function, and works
 * from inside the function. They also check that a throw is logged without stopping a repeating
 * timer.
 */
#include "rt/timer.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "rt/clock.hpp"
#include "test_support.hpp"

namespace mk::rt {
namespace {

using mk::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::eventually;

// Counts runs and lets the test wait for a given count.
class Counter {
 public:
  // The notify comes after the lock is released, so a woken waiter can take mu_ at once.
  void hit() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool wait_for_at_least(int n) {
    std::unique_lock lock(mu_);
    // The predicate covers counts already reached before the wait and any spurious wakeups; ten
    // seconds bounds a stuck wait.
    return cv_.wait_for(lock, seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

TEST(Timer, OneShotRunsOnceOnAWorker) {
  Runtime runtime(1);
  std::promise<bool> ran;
  Timer t = after(runtime, milliseconds(1), [&] { ran.set_value(runtime.in_worker_thread()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // Nothing signals when a finished one-shot turns inactive, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return !t.active(); }));
}

TEST(Timer, RepeatingRunsUntilCancelledAndNotAfter) {
  Runtime runtime(2);
  Counter counter;
  Timer t = every(runtime, milliseconds(1), [&] { counter.hit(); });
  // Three runs at a 1 ms period show that the timer repeats.
  ASSERT_TRUE(counter.wait_for_at_least(3));
  t.cancel();
  // The timer is already inactive by the time cancel returns.
  EXPECT_FALSE(t.active());
  const int at_cancel = counter.count();
  // Let many periods pass (measured by another timer), then check nothing ran.
  std::promise<void> later;
  // Thirty 1 ms periods pass before this fires, on the same runtime as the cancelled timer.
  Timer marker = after(runtime, milliseconds(30), [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(counter.count(), at_cancel);
}

TEST(Timer, CancelBeforeDueNeverRunsAndReleasesTheFunction) {
  Runtime runtime(1);
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  bool ran = false;
  {
    // After the reset, the lambda's copy is the only share left, so watch expires only once the
    // timer lets go of its function.
    Timer t = after(runtime, minutes(10), [&ran, sentinel] { ran = true; });
    sentinel.reset();
    EXPECT_TRUE(t.active());
  }  // destruction cancels
  // The aborted wait hands back its handler, which held the only other share.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_FALSE(ran);
}

TEST(Timer, CancelWaitsForARunInProgress) {
  Runtime runtime(1);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // Due at once. The function then blocks until the test releases it, so the cancel below is made
  // during the run.
  Timer t = after(runtime, milliseconds(0), [&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(seconds(10)), std::future_status::ready);
  std::promise<void> cancelling;
  std::thread canceller([&] {
    cancelling.set_value();
    // finished is set only after the release, so cancel must not return until the run has ended.
    t.cancel();
    EXPECT_TRUE(finished.load()) << "cancel returned while the function was still running";
  });
  // The release comes only after the canceller has started, so cancel is called while the function
  // may still be blocked.
  cancelling.get_future().wait();
  release.set_value();
  canceller.join();
}

TEST(Timer, CancelFromInsideItsOwnFunctionDoesNotDeadlock) {
  Runtime runtime(1);
  std::optional<Timer> timer;
  std::promise<void> assigned;
  std::shared_future<void> ready = assigned.get_future().share();
  Counter counter;
  timer.emplace(every(runtime, milliseconds(1), [&] {
    // The first run can start before emplace returns, so the function waits until timer holds the
    // Timer.
    ready.wait();
    // Cancelling from within its own run must return, not wait on that same run.
    timer->cancel();
    counter.hit();
  }));
  assigned.set_value();
  ASSERT_TRUE(counter.wait_for_at_least(1));
  EXPECT_TRUE(eventually([&] { return !timer->active(); }));
  // One more marker lets any wrongly re-armed run show up.
  std::promise<void> later;
  Timer marker = after(runtime, milliseconds(20), [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(seconds(10)), std::future_status::ready);
  // Exactly one run: the cancel inside the first run stopped every later one.
  EXPECT_EQ(counter.count(), 1);
}

TEST(Timer, ExceptionInARepeatingTimerIsLoggedAndItKeepsGoing) {
  LogCapture logs;
  const bool sink_works = logs.available();
  Runtime runtime(1);
  Counter counter;
  Timer t = every(runtime, milliseconds(1), [&] {
    counter.hit();
    // Only the first run throws, so runs 2 and 3 reaching the counter show the timer kept going.
    if (counter.count() == 1) throw std::runtime_error("tick failed");
  });
  EXPECT_TRUE(counter.wait_for_at_least(3));
  t.cancel();
  if (!sink_works) GTEST_SKIP() << "this build's logger does not feed the test sink";
  EXPECT_TRUE(logs.wait_for(logging::Level::Error, "tick failed"));
}

TEST(SleepFor, ManualClockAdvancesUnlessCancelled) {
  ManualClock clock;
  CancellationToken token;
  const auto start = clock.steady_now();
  // On the manual clock the 300 s pass by advancing it, not by waiting; true means the sleep was
  // not cancelled.
  EXPECT_TRUE(sleep_for(clock, seconds(300), token));
  EXPECT_EQ(clock.steady_now() - start, seconds(300));
  token.cancel();
  // With the token already cancelled, sleep_for returns false and the clock stays where it was.
  EXPECT_FALSE(sleep_for(clock, seconds(300), token));
  EXPECT_EQ(clock.steady_now() - start, seconds(300));
}

TEST(SleepFor, RealClockReturnsEarlyWhenCancelled) {
  CancellationToken token;
  // The token is not cancelled yet, so the short sleep completes and returns true.
  EXPECT_TRUE(sleep_for(system_clock(), milliseconds(1), token));
  std::thread canceller([token] { token.cancel(); });
  // Would block ten minutes if the cancellation did not end it.
  EXPECT_FALSE(sleep_for(system_clock(), minutes(10), token));
  canceller.join();
}

}  // namespace
}  // namespace mk::rt

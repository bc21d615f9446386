/*
 * Tests BlockingPool: growing past its core threads while tasks block, stopping at max_threads,
 * retiring idle extra threads, logging task exceptions, taking move-only work, running spawn_long
 * work outside the cap, and draining its queue on destruction. Gate holds any number of pooled
 * tasks on one shared future until it is opened. ready() bounds every wait at ten seconds. A Gate
 * must be declared after its pool, so that the Gate's destructor opens it before the pool's
 * destructor joins the blocked threads.
 */
#include "rt/pool.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace mk::rt {
namespace {

using mk::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::current_thread_name;
using testing::eventually;

// Holds tasks until opened; opens on destruction so a failed test never leaves the pool stuck.
class Gate {
 public:
  // Opening here lets a pool destroyed after this Gate join its threads even when a test fails
  // before calling open.
  ~Gate() { open(); }
  void open() {
    // call_once keeps a second open harmless: the destructor always opens again, and setting a
    // promise twice would throw.
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  std::function<void()> blocker() {
    // Each blocker holds its own copy of the shared_future, so every blocker returned waits on the
    // same promise.
    return [f = future_] { f.wait(); };
  }

 private:
  std::promise<void> promise_;
  // Members are built in declaration order, and this one is initialised from promise_, so it must
  // stay declared after it.
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

template <class T>
bool ready(std::future<T>& f) {
  // A result that never arrives fails the test after ten seconds instead of hanging it.
  return f.wait_for(seconds(10)) == std::future_status::ready;
}

TEST(BlockingPool, ShortTaskFindsAThreadWhileTheCoreIsBlocked) {
  BlockingPool pool({.core_threads = 2, .max_threads = 16});
  Gate gate;  // declared after the pool: opens before the pool joins
  // Core and then some held by long transfers.
  for (int i = 0; i < 5; ++i) pool.spawn(gate.blocker());
  // Five blockers fill the two core threads and three extra ones. This task then needs a sixth
  // thread, so the count is 6 and its name starts with the pool prefix.
  auto quick = pool.submit([] { return current_thread_name(); });
  ASSERT_TRUE(ready(quick));
  EXPECT_EQ(quick.get().rfind("mk-pool-", 0), 0u);
  EXPECT_EQ(pool.thread_count(), 6u);
  gate.open();
}

TEST(BlockingPool, AtTheCapTasksQueueUntilAThreadFrees) {
  BlockingPool pool({.core_threads = 1, .max_threads = 2});
  Gate gate;  // declared after the pool: opens before the pool joins
  pool.spawn(gate.blocker());
  pool.spawn(gate.blocker());
  // Both threads allowed by the cap of 2 are blocked, so this task waits in the queue. The
  // zero-length wait below shows that it has not run.
  auto queued = pool.submit([] { return 3; });
  EXPECT_EQ(pool.thread_count(), 2u);  // the cap holds
  EXPECT_EQ(queued.wait_for(milliseconds(0)), std::future_status::timeout);
  gate.open();
  ASSERT_TRUE(ready(queued));
  EXPECT_EQ(queued.get(), 3);
}

TEST(BlockingPool, ExtraThreadsRetireWhenIdleAndTheCoreStays) {
  BlockingPool pool({.core_threads = 1, .max_threads = 8, .idle_retire = milliseconds(20)});
  Gate gate;  // declared after the pool: opens before the pool joins
  std::vector<std::future<void>> held;
  // With core 1, four held tasks make the pool grow to 4 threads. After they finish, the three
  // extra threads retire once idle for 20 ms, and the core thread stays.
  for (int i = 0; i < 4; ++i) held.push_back(pool.submit(gate.blocker()));
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.open();
  for (auto& f : held) ASSERT_TRUE(ready(f));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; })) << pool.thread_count();
  // The pool still grows again afterwards.
  auto again = pool.submit([] { return 7; });
  ASSERT_TRUE(ready(again));
  EXPECT_EQ(again.get(), 7);
}

TEST(BlockingPool, ExceptionInATaskIsLoggedAndThePoolGoesOn) {
  LogCapture logs;
  const bool sink_works = logs.available();
  BlockingPool pool({.core_threads = 1, .max_threads = 1});

  // One thread runs all three tasks in order, so fine becoming ready proves that thread survived
  // both throws. The submitted failure reaches its future; the spawned one can only be seen in the
  // log.
  pool.spawn([] { throw std::runtime_error("spawned task failed"); });
  auto failing = pool.submit([]() -> int { throw std::runtime_error("submitted task failed"); });
  auto fine = pool.submit([] { return 42; });

  ASSERT_TRUE(ready(fine));
  EXPECT_EQ(fine.get(), 42);
  ASSERT_TRUE(ready(failing));
  EXPECT_THROW(failing.get(), std::runtime_error);
  // The skip comes after the future checks so that they run even without a working log sink.
  if (!sink_works) GTEST_SKIP() << "this build's logger does not feed the test sink";
  EXPECT_TRUE(logs.wait_for(logging::Level::Error, "spawned task failed"));
  EXPECT_TRUE(logs.wait_for(logging::Level::Error, "submitted task failed"));
  EXPECT_TRUE(logs.wait_for(logging::Level::Error, "mk-pool-"));
}

TEST(BlockingPool, SubmitTakesMoveOnlyWorkAndReturnsItsValue) {
  BlockingPool pool;
  // The lambda owns a unique_ptr, so it can only be moved into the pool; 5 doubled gives 10.
  auto f = pool.submit([p = std::make_unique<int>(5)] { return *p * 2; });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), 10);
}

TEST(BlockingPool, LongWorkGetsAThreadOfItsOwnBeyondTheCap) {
  BlockingPool pool({.core_threads = 1, .max_threads = 1});
  Gate gate;  // declared after the pool: opens before the pool joins
  pool.spawn(gate.blocker());
  std::promise<std::string> name;
  // The only pooled thread is blocked at a cap of 1, yet this still runs, on a thread with the
  // given name. thread_count staying 1 shows that such threads are not counted.
  pool.spawn_long("mk-upload", [&] { name.set_value(current_thread_name()); });
  auto f = name.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), "mk-upload");
  EXPECT_EQ(pool.thread_count(), 1u);
  gate.open();
}

TEST(BlockingPool, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> done{0};
  {
    BlockingPool pool({.core_threads = 1, .max_threads = 1});
    Gate gate;
    pool.spawn(gate.blocker());
    for (int i = 0; i < 3; ++i) pool.spawn([&] { ++done; });
    pool.spawn_long("mk-long", [&] { ++done; });
    // The three short tasks wait behind the blocker on the single pooled thread.
    EXPECT_GE(pool.queued_count(), 3u);
    gate.open();
  }
  // Three short tasks plus the long one make 4, all run before the pool's destructor returned.
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace mk::rt

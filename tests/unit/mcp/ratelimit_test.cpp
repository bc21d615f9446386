// The per-client token bucket: exact counts at fixed instants, refills, independent clients, and
// exactly the capacity passing when many threads call at one instant.
#include "mcp/ratelimit.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mk::mcp::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const auto kT0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));

int passed(RateLimiter& limiter, const char* id, std::chrono::steady_clock::time_point at, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += limiter.allow_at(id, at) ? 1 : 0;
  return ok;
}

TEST(RateLimiter, BurstThenOnePerSecond) {
  RateLimiter limiter;
  EXPECT_EQ(passed(limiter, "a", kT0, 61), 60);
  // A second client has its own bucket.
  EXPECT_EQ(passed(limiter, "b", kT0, 60), 60);
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(1), 3), 1);
  // Half a second refills half a call: nothing yet; the other half makes one.
  EXPECT_EQ(passed(limiter, "a", kT0 + milliseconds(1500), 1), 0);
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(2), 2), 1);
  // A long pause refills up to the capacity, not beyond.
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(1000), 100), 60);
}

TEST(RateLimiter, RefusedCallsCostNothing) {
  RateLimiter limiter;
  EXPECT_EQ(passed(limiter, "a", kT0, 60), 60);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_FALSE(limiter.allow_at("a", kT0 + milliseconds(10 * i)));
  }
  // 300 ms refused on the way; 5 s after the start five calls are there.
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(5), 10), 5);
}

TEST(RateLimiter, AnEarlierInstantAddsNothing) {
  RateLimiter limiter;
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(10), 60), 60);
  // A caller that read its instant earlier but got the lock later: no refill, and the seconds
  // already counted are not counted again.
  EXPECT_FALSE(limiter.allow_at("a", kT0));
  EXPECT_FALSE(limiter.allow_at("a", kT0 + seconds(10)));
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(12), 5), 2);
}

TEST(RateLimiter, OtherCapacityAndRate) {
  RateLimiter limiter(2, 0.5);
  EXPECT_EQ(passed(limiter, "a", kT0, 5), 2);
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(1), 5), 0);
  EXPECT_EQ(passed(limiter, "a", kT0 + seconds(2), 5), 1);
}

TEST(RateLimiter, ExactlyTheCapacityUnderConcurrency) {
  RateLimiter limiter;
  constexpr int kThreads = 16;
  constexpr int kCallsEach = 20;
  std::atomic<int> ok_a{0};
  std::atomic<int> ok_b{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const char* id = t % 2 == 0 ? "a" : "b";
      auto& ok = t % 2 == 0 ? ok_a : ok_b;
      for (int i = 0; i < kCallsEach; ++i) {
        if (limiter.allow_at(id, kT0)) ok.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  // 160 calls each at one instant: exactly 60 pass per client.
  EXPECT_EQ(ok_a.load(), 60);
  EXPECT_EQ(ok_b.load(), 60);
}

}  // namespace
}  // namespace mk::mcp::ratelimit

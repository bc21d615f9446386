/*
 * Checks a process-wide set of claimed keys. claim returns an optional guard that holds its key
 * until the guard is destroyed or reset, is_alive reports whether a key is held, and claiming a
 * key that is already held gives an empty optional. The tests follow a guard's lifetime and check
 * that keys are compared byte for byte, including the empty key. They also check that moves and
 * move-assignment hand over or release a claim exactly once, and that racing claims of one key
 * produce a single guard.
 */
#include "core/inflight.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

namespace mk::inflight {
namespace {

// The set is process-wide: every test uses keys of its own.

TEST(Inflight, ClaimHoldsTheKeyUntilReleased) {
  EXPECT_FALSE(is_alive("draft-a"));
  {
    auto guard = claim("draft-a");
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->key(), "draft-a");
    EXPECT_TRUE(is_alive("draft-a"));
    // A second claim while the first guard lives returns an empty optional, not a second guard.
    EXPECT_FALSE(claim("draft-a"));
    EXPECT_TRUE(is_alive("draft-a"));  // a refused claim changes nothing
  }
  EXPECT_FALSE(is_alive("draft-a"));
  // The key can be claimed again once the guard's scope has closed; the temporary guard here gives
  // it back at the end of the statement.
  EXPECT_TRUE(claim("draft-a"));
}

TEST(Inflight, KeysAreComparedByteForByte) {
  struct Row {
    const char* name;
    std::string_view held;
    std::string_view other;
  };
  const Row rows[] = {
      {"different ids", "draft-b1", "draft-b2"},
      {"letter case", "Draft-C", "draft-c"},
      {"trailing blank", "draft-d", "draft-d "},
      {"empty key beside a real one", "draft-e", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto held = claim(r.held);
    ASSERT_TRUE(held);
    // Each row pairs a held key with a near miss, so any folding of case or trailing blanks, or
    // treating the empty key as special, would show up as the near miss being alive or refused.
    EXPECT_FALSE(is_alive(r.other));
    auto other = claim(r.other);
    EXPECT_TRUE(other);
    other.reset();
    EXPECT_TRUE(is_alive(r.held));  // releasing one key leaves the other claimed
  }
}

TEST(Inflight, EmptyKeyIsAKeyLikeAnyOther) {
  auto guard = claim("");
  ASSERT_TRUE(guard);
  EXPECT_TRUE(is_alive(""));
  EXPECT_FALSE(claim(""));
  guard.reset();
  EXPECT_FALSE(is_alive(""));
}

TEST(Inflight, MovedGuardReleasesOnce) {
  std::optional<InflightGuard> task_owned;
  {
    auto guard = claim("draft-f");
    ASSERT_TRUE(guard);
    // Moving hands over the claim, so the moved-from guard's destructor at the closing brace must
    // not release draft-f.
    task_owned.emplace(std::move(*guard));
  }  // the moved-from guard dies here
  EXPECT_TRUE(is_alive("draft-f"));

  auto other = claim("draft-g");
  ASSERT_TRUE(other);
  *task_owned = std::move(*other);  // gives up draft-f, takes draft-g
  EXPECT_FALSE(is_alive("draft-f"));
  EXPECT_TRUE(is_alive("draft-g"));
  // Resetting the moved-from optional releases nothing, because only task_owned now owns draft-g.
  other.reset();
  EXPECT_TRUE(is_alive("draft-g"));
  task_owned.reset();
  EXPECT_FALSE(is_alive("draft-g"));
}

TEST(Inflight, ConcurrentClaimsOfOneKeyGiveOneGuard) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::optional<InflightGuard>> got(kThreads);
    // The latch lets all eight threads through together, so each round really races claims of the
    // same key.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = claim("draft-h");
      });
    }
    for (auto& th : threads) th.join();
    // Exactly one claim may succeed; got is declared inside the round, so the winning guard is
    // destroyed before the next round claims again.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& g) { return g.has_value(); }),
              1);
  }
  // Once the last round's guards are gone, the key is no longer held.
  EXPECT_FALSE(is_alive("draft-h"));
}

}  // namespace
}  // namespace mk::inflight

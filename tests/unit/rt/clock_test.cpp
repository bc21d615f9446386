/*
 * Checks the clock and cancellation helpers. ManualClock's sleep_for moves its steady time and its
 * wall time together, and the unix-time readers give nothing, or zero, for a wall time before the
 * epoch. Copies of a CancellationToken see one cancellation, whichever copy cancels.
 */
#include "rt/clock.hpp"
#include "rt/cancel.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace mk::rt {
namespace {

TEST(ManualClock, SleepAdvancesBothTimeLines) {
  ManualClock clock;
  auto steady = clock.steady_now();
  auto secs = unix_seconds_or_zero(clock);
  clock.sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::seconds(10));
  EXPECT_EQ(unix_seconds_or_zero(clock), secs + 10);
}

TEST(UnixSeconds, BeforeEpochIsUnreadable) {
  // The wall time is five seconds before the epoch, so unix_seconds has no value and both _or_zero
  // readers fall back to 0.
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_FALSE(unix_seconds(clock).has_value());
  EXPECT_EQ(unix_seconds_or_zero(clock), 0u);
  EXPECT_EQ(unix_millis_or_zero(clock), 0u);
}

TEST(CancellationToken, CopiesShareOneState) {
  CancellationToken a;
  CancellationToken b = a;
  EXPECT_FALSE(b.is_cancelled());
  // The lambda captures a copy of the token, so b can only wake if the copies share one state.
  std::thread t([a] { a.cancel(); });
  EXPECT_TRUE(b.wait_for(std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

}  // namespace
}  // namespace mk::rt

// The call prompt's top-left corner as a function of the primary monitor and the Zoom flag.
#include "callprompt/callprompt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace mk::callprompt {
namespace {

using shell::MonitorInfo;
using shell::Point;

TEST(CallPromptPlace, RightEdgeOfThePrimaryMonitorInLogicalPixels) {
  struct Row {
    const char* name;
    std::optional<MonitorInfo> primary;
    bool zoom;
    Point expected;
  };
  const int kMax = std::numeric_limits<int>::max();
  const Row rows[] = {
      {"1920 at scale 1", MonitorInfo{{0, 0}, {1920, 1080}, 1.0}, false, {1528, 16}},
      {"3840 at scale 2", MonitorInfo{{0, 0}, {3840, 2160}, 2.0}, false, {1528, 16}},
      {"zoom sits lower", MonitorInfo{{0, 0}, {1920, 1080}, 1.0}, true, {1528, 156}},
      // The monitor's own offset on the desktop is not added.
      {"second monitor's offset ignored",
       MonitorInfo{{1920, 200}, {1280, 1024}, 1.0},
       false,
       {888, 16}},
      // 2880 / 1.5 = 1920.
      {"fractional scale", MonitorInfo{{0, 0}, {2880, 1620}, 1.5}, false, {1528, 16}},
      // 1601 / 2 = 800.5 - 392 = 408.5: truncated.
      {"fraction truncated", MonitorInfo{{0, 0}, {1601, 900}, 2.0}, false, {408, 16}},
      {"exactly 392 wide", MonitorInfo{{0, 0}, {392, 600}, 1.0}, false, {0, 16}},
      {"narrower than 392", MonitorInfo{{0, 0}, {391, 600}, 1.0}, false, {0, 16}},
      {"narrow at scale 2", MonitorInfo{{0, 0}, {700, 600}, 2.0}, true, {0, 156}},
      {"no primary monitor", std::nullopt, false, {100, 16}},
      {"no primary monitor, zoom", std::nullopt, true, {100, 156}},
      // A scale the window system should never report reads as 1.
      {"zero scale", MonitorInfo{{0, 0}, {1920, 1080}, 0.0}, false, {1528, 16}},
      {"negative scale", MonitorInfo{{0, 0}, {1920, 1080}, -2.0}, false, {1528, 16}},
      {"absurd width saturates", MonitorInfo{{0, 0}, {kMax, 1080}, 0.001}, false, {kMax, 16}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(place(row.primary, row.zoom), row.expected);
  }
}

}  // namespace
}  // namespace mk::callprompt

/*
 * Table-driven test of decide, the pure per-tick choice between keeping the capture, following a
 * changed default source, restarting it, or reporting a pinned device gone. Each row builds a
 * SystemWatchInput with designated initializers, so every field a row leaves out keeps its
 * default, and pairs it with the whole SystemWatchDecision it expects. Comparing whole decisions
 * checks the target device string along with the kind.
 */
#include "audio/system_watch.hpp"

#include <gtest/gtest.h>

namespace mk::audio::system_watch {
namespace {

using Kind = SystemWatchDecision::Kind;

// The rows pin these rules. A default that differs from both last_default and current is followed,
// but only when not pinned. A dead capture restarts only when restart_due is set. With liveness
// unknown, 5000 ms of silence is the threshold, so 4999 keeps and 5000 restarts. A live capture is
// never restarted for silence. A restart targets the default when one is known and not pinned,
// otherwise current.
TEST(SystemWatchDecide, Rows) {
  struct Row {
    const char* name;
    SystemWatchInput in;
    SystemWatchDecision out;
  };
  // capture_alive is optional; leaving it out gives the unknown state, where only silent_ms and
  // restart_due decide.
  const auto alive = std::optional<bool>(true);
  const auto dead = std::optional<bool>(false);
  // Rows are independent of each other, so their order carries no meaning.
  const Row rows[] = {
      {"default changed: follow it",
       {.default_source = "B", .last_default = "A", .current = "A", .capture_alive = alive},
       {Kind::FollowDefault, "B"}},
      {"default changed but already followed: falls to the liveness test",
       {.default_source = "B", .last_default = "A", .current = "B", .capture_alive = alive},
       {Kind::Keep, ""}},
      {"already followed, dead, restart due: restart on the default",
       {.default_source = "B",
        .last_default = "A",
        .current = "B",
        .capture_alive = dead,
        .restart_due = true},
       {Kind::Restart, "B"}},
      {"first tick: no previous default, nothing to follow",
       {.default_source = "B", .current = "A", .capture_alive = alive},
       {Kind::Keep, ""}},
      {"pinned device vanished",
       {.default_source = "B",
        .last_default = "B",
        .current = "X",
        .capture_alive = alive,
        .pinned = true,
        .current_present = false},
       {Kind::DeviceGone, "B"}},
      {"pinned device present and alive",
       {.default_source = "B",
        .last_default = "B",
        .current = "X",
        .capture_alive = alive,
        .pinned = true,
        .current_present = true},
       {Kind::Keep, ""}},
      {"pinned: a default change is not followed",
       {.default_source = "B",
        .last_default = "A",
        .current = "X",
        .capture_alive = alive,
        .pinned = true,
        .current_present = true},
       {Kind::Keep, ""}},
      {"pinned on the default itself, not listed: not gone",
       {.default_source = "B",
        .current = "B",
        .capture_alive = alive,
        .pinned = true,
        .current_present = false},
       {Kind::Keep, ""}},
      {"pinned and dead: restart on the pinned device",
       {.default_source = "B",
        .current = "X",
        .capture_alive = dead,
        .pinned = true,
        .current_present = true,
        .restart_due = true},
       {Kind::Restart, "X"}},
      {"no default known, dead, due: restart on current",
       {.current = "A", .capture_alive = dead, .restart_due = true},
       {Kind::Restart, "A"}},
      {"dead but back-off not over",
       {.current = "A", .capture_alive = dead, .restart_due = false},
       {Kind::Keep, ""}},
      {"liveness unknown, 4999 ms silent",
       {.current = "A", .silent_ms = 4999, .restart_due = true},
       {Kind::Keep, ""}},
      {"liveness unknown, 5000 ms silent",
       {.current = "A", .silent_ms = 5000, .restart_due = true},
       {Kind::Restart, "A"}},
      {"alive and silent for a minute: silence alone restarts nothing",
       {.current = "A", .silent_ms = 60000, .capture_alive = alive, .restart_due = true},
       {Kind::Keep, ""}},
      {"unchanged default, dead: restart on the default, not on current",
       {.default_source = "B",
        .last_default = "B",
        .current = "A",
        .capture_alive = dead,
        .restart_due = true},
       {Kind::Restart, "B"}},
  };
  for (const auto& r : rows) {
    // Tags any failure with the row's name, since all rows share one EXPECT.
    SCOPED_TRACE(r.name);
    // Keep rows expect an empty target, so decide must also leave the target empty when it changes
    // nothing.
    EXPECT_EQ(decide(r.in), r.out);
  }
}

}  // namespace
}  // namespace mk::audio::system_watch

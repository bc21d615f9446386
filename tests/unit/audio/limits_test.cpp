/*
 * Drives RecordingLimits through a fixture that holds the shared limit cells and a FakeHost, and
 * checks the StopReason that each evaluate call returns. It also checks what the call leaves on
 * the host: countdown, cleared and warning events, and the cooldown's arm and disarm calls. Within
 * a test, recorded time only grows from call to call, because the limits keep state between calls:
 * a countdown on show, the last disk deadline, and how long the file has not grown. Tests change
 * the plan limit or the free space between calls through the same atomic cells the limits read, so
 * a limit can move during a recording.
 */
#include "audio/limits.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "unit/audio/fake_host.hpp"

namespace mk::audio::recorder {
namespace {

using testing::FakeHost;

// The limits of one recording, its cells as the session and the subscription limits hold them.
// The free-space cell is the fake reading the recording commands would refresh.
struct LimitsFixture {
  // A plan_ms of 0 means no plan limit, and a free_disk of 0 means the free space is unknown, so
  // there is no disk deadline. RecordingLimits is built only after every cell exists, because it
  // is handed the cells.
  explicit LimitsFixture(std::uint64_t plan_ms = 0, bool free_plan = false,
                         std::uint64_t free_disk = 0) {
    cells.file_size_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    cells.output_failed = std::make_shared<std::atomic<bool>>(false);
    cells.plan.max_recording_ms = std::make_shared<std::atomic<std::uint64_t>>(plan_ms);
    cells.plan.free_plan = std::make_shared<std::atomic<bool>>(free_plan);
    cells.free_disk_bytes = std::make_shared<std::atomic<std::uint64_t>>(free_disk);
    limits.emplace("rec-1", cells, host);
  }
  // Evaluates with a file that grows at 192 kbit/s, as a healthy recording's does.
  std::optional<StopReason> at(std::uint64_t recorded_ms) {
    // 24 bytes per ms is 192 kbit/s. For example, at(1'500'000) passes 36'000'001 bytes, and the
    // +1 keeps the size above zero even at 0 ms.
    return limits->evaluate(recorded_ms, 1 + recorded_ms * 24);
  }
  std::vector<FakeHost::Event> countdowns() const { return host.events("recording-countdown"); }
  std::size_t cleared() const { return host.events("recording-countdown-cleared").size(); }

  FakeHost host;
  LimitCells cells;
  // Optional, so that the constructor can fill the cells before it emplaces the limits.
  std::optional<RecordingLimits> limits;
};

TEST(RecordingLimits, FreePlanCountdownArmsCooldownThenStops) {
  // The countdown window opens 300'000 ms before the plan limit: there is none at 1'499'999, and
  // there is one at 1'500'000. A free plan also arms the cooldown with the 300'000 ms that remain.
  LimitsFixture f(1'800'000, true);
  EXPECT_EQ(f.at(1'499'999), std::nullopt);
  EXPECT_TRUE(f.countdowns().empty());
  EXPECT_EQ(f.at(1'500'000), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 1u);
  EXPECT_EQ(f.countdowns()[0].payload.dump(),
            R"({"id":"rec-1","limit_ms":1800000,"reason":"plan","upgrade_available":true})");
  EXPECT_EQ(f.host.service_calls(), std::vector<std::string>{"arm rec-1 300000"});
  EXPECT_EQ(f.at(1'700'000), std::nullopt);
  EXPECT_EQ(f.countdowns().size(), 1u);  // on show for this limit: not again
  // The stop comes exactly at the limit, and no second arm call is made.
  EXPECT_EQ(f.at(1'800'000), StopReason::PlanLimit);
  EXPECT_EQ(f.host.service_calls().size(), 1u);
}

TEST(RecordingLimits, PaidPlanCountdownWithoutUpgradeOrCooldown) {
  // On a paid plan the payload offers no upgrade and no cooldown is armed.
  LimitsFixture f(1'800'000, false);
  EXPECT_EQ(f.at(1'500'000), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 1u);
  EXPECT_EQ(f.countdowns()[0].payload["upgrade_available"], false);
  EXPECT_TRUE(f.host.service_calls().empty());
}

TEST(RecordingLimits, ShortPlanLimitCountsDownFromTheFirstEvaluation) {
  // A limit of 120'000 ms is shorter than the 300'000 ms window, so the first evaluation at 0
  // already counts down and arms the cooldown with the full 120'000 ms.
  LimitsFixture f(120'000, true);
  EXPECT_EQ(f.at(0), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 1u);
  EXPECT_EQ(f.host.service_calls(), std::vector<std::string>{"arm rec-1 120000"});
}

TEST(RecordingLimits, RaisedPlanLimitClearsThenCountsDownAgain) {
  LimitsFixture f(1'800'000, true);
  EXPECT_EQ(f.at(1'500'000), std::nullopt);
  // At 1'600'000 a limit of 3'600'000 leaves the window again, so the countdown is cleared and the
  // cooldown disarmed. The window reopens at 3'600'000 − 300'000 = 3'300'000.
  f.cells.plan.max_recording_ms->store(3'600'000);
  EXPECT_EQ(f.at(1'600'000), std::nullopt);
  EXPECT_EQ(f.cleared(), 1u);
  EXPECT_EQ(f.at(3'299'999), std::nullopt);
  EXPECT_EQ(f.countdowns().size(), 1u);
  EXPECT_EQ(f.at(3'300'000), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 2u);
  EXPECT_EQ(f.countdowns()[1].payload["limit_ms"], 3'600'000);
  EXPECT_EQ(f.host.service_calls(),
            (std::vector<std::string>{"arm rec-1 300000", "disarm rec-1", "arm rec-1 300000"}));
}

TEST(RecordingLimits, LoweredPlanLimitInsideTheWindowIsAnnouncedAgain) {
  LimitsFixture f(1'800'000, true);
  EXPECT_EQ(f.at(1'500'000), std::nullopt);
  // A limit lowered to 1'700'000 is still inside the window at 1'550'000. It is announced as a new
  // countdown with the new limit_ms, and no clear comes in between.
  f.cells.plan.max_recording_ms->store(1'700'000);
  EXPECT_EQ(f.at(1'550'000), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 2u);
  EXPECT_EQ(f.countdowns()[1].payload["limit_ms"], 1'700'000);
  EXPECT_EQ(f.cleared(), 0u);
}

TEST(RecordingLimits, RemovedPlanLimitClearsTheCountdown) {
  LimitsFixture f(1'800'000, true);
  EXPECT_EQ(f.at(1'500'000), std::nullopt);
  // 0 removes the plan limit, so the countdown is cleared and later evaluations announce nothing.
  f.cells.plan.max_recording_ms->store(0);
  EXPECT_EQ(f.at(1'600'000), std::nullopt);
  EXPECT_EQ(f.cleared(), 1u);
  EXPECT_EQ(f.host.service_calls(), (std::vector<std::string>{"arm rec-1 300000", "disarm rec-1"}));
  EXPECT_EQ(f.at(1'900'000), std::nullopt);  // no limit any more
  EXPECT_EQ(f.cleared(), 1u);
}

TEST(RecordingLimits, DiskDeadlineFromFreeSpace) {
  struct Row {
    const char* name;
    std::uint64_t free_bytes;
    std::uint64_t recorded_ms;
    std::uint64_t deadline_ms;
  };
  // The rows trace deadline = recorded + (free − 500'000'000) / 24. With 600 MB free at 0 ms:
  // 100'000'000 / 24 = 4'166'666. Free space at or under the reserve gives the current time, but
  // at least 1, so it is never read as 0 (no deadline). The sum saturates at the maximum instead
  // of wrapping.
  const Row rows[] = {
      {"unknown free space: no deadline", 0, 5000, 0},
      {"600 MB free", 600'000'000, 0, 4'166'666},
      {"600 MB free later in the recording", 600'000'000, 10'000, 4'176'666},
      {"below the reserve: now", 400'000'000, 7000, 7000},
      {"below the reserve at the start: at least 1", 1, 0, 1},
      {"saturates", std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max() - 5, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LimitsFixture f(0, false, r.free_bytes);
    (void)f.limits->evaluate(r.recorded_ms, 1);
    EXPECT_EQ(f.limits->disk_deadline_ms(), r.deadline_ms);
  }
}

TEST(RecordingLimits, DiskCountdownAndStop) {
  // The disk countdown uses the same 300'000 ms window: 4'166'666 − 300'000 = 3'866'666.
  LimitsFixture f(0, true, 600'000'000);
  EXPECT_EQ(f.at(0), std::nullopt);
  EXPECT_EQ(f.at(3'866'665), std::nullopt);
  EXPECT_TRUE(f.countdowns().empty());
  EXPECT_EQ(f.at(3'866'666), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 1u);
  EXPECT_EQ(f.countdowns()[0].payload.dump(),
            R"({"id":"rec-1","limit_ms":4166666,"reason":"disk","upgrade_available":false})");
  EXPECT_TRUE(f.host.service_calls().empty());  // a disk limit never arms the cooldown
  EXPECT_EQ(f.at(4'166'666), StopReason::DiskSpace);
}

// The free space is re-read while the file grows: a deadline that moves by a second or less is
// the same countdown; a larger move is announced again.
TEST(RecordingLimits, DiskCountdownReannouncedOnlyWhenItMovesMoreThanASecond) {
  constexpr std::uint64_t kStart = 3'900'000;
  constexpr std::uint64_t kFree = 600'000'000;
  LimitsFixture f(0, false, kFree);
  EXPECT_EQ(f.at(kStart), std::nullopt);
  const std::uint64_t deadline = f.limits->disk_deadline_ms();
  // The first reading sets the deadline that later readings are compared with.
  ASSERT_EQ(deadline, kStart + 4'166'666);
  // The free space as the commands re-read it: what the file wrote since is gone, and other
  // writers add up to 12 kB (half a second of recording) of noise.
  auto free_at = [&](std::uint64_t t, std::uint64_t noise) {
    // Takes away the 24 bytes per ms the file wrote since kStart, so without noise the deadline
    // stays put. Noise of 12'000 bytes moves the deadline 500 ms earlier.
    return kFree - (t - kStart) * 24 - noise;
  };
  // 200'000 ms before the deadline is inside the window, so this is the first announcement.
  std::uint64_t t = deadline - 200'000;
  EXPECT_EQ(f.at(t), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 1u);
  // Fifty re-reads, 2000 ms apart, move the deadline by 0 or 500 ms in turn. Neither is
  // re-announced or cleared.
  for (int i = 0; i < 50; ++i) {
    t += 2000;
    f.cells.free_disk_bytes->store(free_at(t, i % 2 == 0 ? 12'000 : 0));
    EXPECT_EQ(f.at(t), std::nullopt);
  }
  EXPECT_EQ(f.countdowns().size(), 1u);
  EXPECT_EQ(f.cleared(), 0u);
  // Another program frees 48 MB: the deadline moves 2000 s away, the countdown is cleared.
  t += 10;
  // 48'000'000 / 24 = 2'000'000 ms later, which is far outside the window, so the countdown is
  // cleared.
  f.cells.free_disk_bytes->store(free_at(t, 0) + 48'000'000);
  EXPECT_EQ(f.at(t), std::nullopt);
  EXPECT_EQ(f.cleared(), 1u);
  // Then it fills 1 MB more than it freed: 41 s before the first deadline, announced again.
  t += 10;
  // Noise of 1'000'000 bytes is 1'000'000 / 24 = 41'666 ms before the first deadline.
  f.cells.free_disk_bytes->store(free_at(t, 1'000'000));
  EXPECT_EQ(f.at(t), std::nullopt);
  ASSERT_EQ(f.countdowns().size(), 2u);
  EXPECT_EQ(f.countdowns()[1].payload["limit_ms"], deadline - 41'666);
  // A move of 1.5 s is announced too.
  t += 10;
  // 36'000 bytes more than the last reading is 1'500 ms, which is over the one-second tolerance.
  f.cells.free_disk_bytes->store(free_at(t, 1'036'000));
  EXPECT_EQ(f.at(t), std::nullopt);
  EXPECT_EQ(f.countdowns().size(), 3u);
}

TEST(RecordingLimits, FreeSpaceBelowTheReserveStopsAtOnce) {
  LimitsFixture f(0, false, 900'000'000);
  EXPECT_EQ(f.at(60'000), std::nullopt);
  // One byte under the 500'000'000-byte reserve stops the recording on the next evaluation.
  f.cells.free_disk_bytes->store(499'999'999);
  EXPECT_EQ(f.at(61'000), StopReason::DiskSpace);
}

TEST(RecordingLimits, PlanAndDiskLimitTogether) {
  struct Row {
    const char* name;
    std::uint64_t plan_ms;
    std::uint64_t free_bytes;
    std::uint64_t recorded_ms;
    const char* reason;  // of the countdown
    std::optional<StopReason> stop;
  };
  // 524 MB free at 0 ms: the disk deadline is 1'000'000 ms.
  const Row rows[] = {
      {"disk strictly earlier", 1'000'001, 524'000'000, 1'000'000, "disk", StopReason::DiskSpace},
      {"equal: counts as the plan's", 1'000'000, 524'000'000, 1'000'000, "plan",
       StopReason::PlanLimit},
      {"plan earlier", 999'999, 524'000'000, 999'999, "plan", StopReason::PlanLimit},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LimitsFixture f(r.plan_ms, true, r.free_bytes);
    EXPECT_EQ(f.at(0), std::nullopt);
    // 100'000 ms before the stop lies inside both windows. The countdown names the earlier limit,
    // and a tie goes to the plan.
    EXPECT_EQ(f.at(r.recorded_ms - 100'000), std::nullopt);
    ASSERT_EQ(f.countdowns().size(), 1u);
    EXPECT_EQ(f.countdowns()[0].payload["reason"], r.reason);
    EXPECT_EQ(f.at(r.recorded_ms), r.stop);
  }
}

TEST(RecordingLimits, StalledFileFailsTheRecording) {
  mk::testing::LogCapture logs;
  LimitsFixture f;
  // The size stays 0 from the start: 3000 ms without growth still passes, and 3001 fails the
  // recording, sets output_failed and logs once.
  EXPECT_EQ(f.limits->evaluate(3000, 0), std::nullopt);
  EXPECT_EQ(f.limits->evaluate(3001, 0), StopReason::WriteFailed);
  EXPECT_TRUE(f.cells.output_failed->load());
  EXPECT_EQ(
      logs.count_exact("Sustained write failure (file not growing 3000ms) — aborting capture"), 1u);

  LimitsFixture g;  // growth resets the watch; a file that stops later fails 3001 ms after that
  // Growth at 2000 ms restarts the watch, so the failure comes at 2000 + 3001 = 5001.
  EXPECT_EQ(g.limits->evaluate(2000, 576), std::nullopt);
  EXPECT_EQ(g.limits->evaluate(5000, 576), std::nullopt);
  EXPECT_EQ(g.limits->evaluate(5001, 576), StopReason::WriteFailed);
  EXPECT_EQ(*g.cells.file_size_bytes, 576u);
}

TEST(RecordingLimits, CeilingsAndOnceOnlyWarnings) {
  struct Row {
    const char* name;
    std::uint64_t recorded_ms;
    std::uint64_t size;
    std::optional<StopReason> stop;
    const char* warning_kind;  // nullptr: none
  };
  // A warning comes at 1'400'000'000 bytes or 17'640'000 ms. A stop comes at 1'500'000'000 bytes
  // or 17'940'000 ms.
  const Row rows[] = {
      {"below everything", 1000, 1'399'999'000, std::nullopt, nullptr},
      {"size warning", 1000, 1'400'000'000, std::nullopt, "file_size"},
      {"size limit", 1000, 1'500'000'000, StopReason::FileSizeLimit, nullptr},
      {"duration warning", 17'640'000, 100, std::nullopt, "duration"},
      {"duration limit", 17'940'000, 100, StopReason::DurationLimit, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LimitsFixture f;
    EXPECT_EQ(f.limits->evaluate(r.recorded_ms, r.size), r.stop);
    // A second evaluation a moment later (the file grew a little) warns no more.
    if (!r.stop) {
      // The file grows one byte and 10 ms later, yet no second warning of the same kind appears.
      EXPECT_EQ(f.limits->evaluate(r.recorded_ms + 10, r.size + 1), std::nullopt);
    }
    const auto warnings = f.host.events("recording-warning");
    if (r.warning_kind == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].payload["kind"], r.warning_kind);
      EXPECT_TRUE(warnings[0].payload["remaining_minutes"].is_null());
    }
  }
}

TEST(RecordingLimits, PublishesTheFileSize) {
  LimitsFixture f;
  (void)f.limits->evaluate(100, 4242);
  // Each evaluation publishes the size it was given to the file_size_bytes cell.
  EXPECT_EQ(*f.cells.file_size_bytes, 4242u);
}

TEST(StopReason, Texts) {
  // These are the exact texts for each StopReason; the stop events carry them in their reason
  // field.
  EXPECT_EQ(stop_reason_text(StopReason::User), "user");
  EXPECT_EQ(stop_reason_text(StopReason::SystemSleep), "system_sleep");
  EXPECT_EQ(stop_reason_text(StopReason::WriteFailed), "write_failed");
  EXPECT_EQ(stop_reason_text(StopReason::PlanLimit), "plan_limit");
  EXPECT_EQ(stop_reason_text(StopReason::DiskSpace), "disk_space");
  EXPECT_EQ(stop_reason_text(StopReason::FileSizeLimit), "file_size_limit");
  EXPECT_EQ(stop_reason_text(StopReason::DurationLimit), "duration_limit");
}

}  // namespace
}  // namespace mk::audio::recorder

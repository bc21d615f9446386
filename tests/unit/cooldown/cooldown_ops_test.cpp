// The cooldown's operations over a hand-moved wall clock and boot clock: the state they leave in
// memory and in the file, the events they send, and the time left as the two clocks disagree.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cooldown/cooldown.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::cooldown {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixed wall-clock start in milliseconds since the epoch; expected file times are built from it.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Bundles everything a cooldown needs. The bundle holds a temporary folder for the file, a log
// capture, a hand-moved wall clock, an atomic boot-clock counter, a shared server clock, and a
// list that collects the events the cooldown sends.
struct Rig {
  Rig() { make(); }
  // Replaces the cooldown with one built from the given record, as at a program start. The folder,
  // clocks and server clock stay the same, and the boot clock is read through a lambda, so later
  // changes to boot are seen.
  void make(CooldownFile file = {}) {
    cooldown = std::make_unique<RecordingCooldown>(
        std::move(file), dir.path() / "recording_cooldown.json", server_clock,
        TimeSource{.wall = &wall, .boot_ms = [this] { return boot.load(); }});
  }
  std::string file_text() const {
    std::ifstream in(dir.path() / "recording_cooldown.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  RecordingCooldown::Emit emitter() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      // Each event is stored as its name, a space and its compact JSON payload, so tests compare
      // plain strings.
      events.push_back(std::string(event) + " " + payload.dump());
    };
  }

  mk::testing::TempDir dir;
  mk::testing::LogCapture logs;
  rt::ManualClock wall{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
  // Boot-clock milliseconds, moved by hand and apart from the wall clock, so tests can make the
  // two disagree.
  std::atomic<std::uint64_t> boot{5'000'000};
  std::shared_ptr<api::ServerClock> server_clock = std::make_shared<api::ServerClock>();
  std::unique_ptr<RecordingCooldown> cooldown;
  std::vector<std::string> events;
};

TEST(CooldownOps, ArmFinishDiscardThroughTheFile) {
  Rig r;
  // Arming with a 120000 ms limit writes an end of now + 120000 + 600000 = kNowMs + 720000, yet
  // the time left is capped at the 600000 ms pause.
  r.cooldown->arm("rec-1", 120'000);
  EXPECT_EQ(r.file_text(), R"({"recording_id":"rec-1","armed":true,"until_utc_ms":)" +
                               std::to_string(kNowMs + 720'000) + R"(,"server_offset_ms":null})");
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);
  EXPECT_EQ(r.logs.count_exact("cooldown: armed by rec-1 (limit in 120000ms)"), 1u);
  EXPECT_TRUE(r.events.empty());

  // Another recording's end starts nothing.
  EXPECT_FALSE(r.cooldown->finish(r.emitter(), "rec-2").started);
  EXPECT_TRUE(r.events.empty());

  r.wall.advance(30s);
  r.boot += 30'000;
  // After 30 s the pause starts at the finish: the file's end becomes kNowMs + 30000 + 600000,
  // armed turns false, and one event is sent.
  const auto outcome = r.cooldown->finish(r.emitter(), "rec-1");
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.remaining_ms, 600'000u);
  EXPECT_EQ(r.events, std::vector<std::string>{
                          R"(recording-cooldown-changed {"remaining_ms":600000,"started":true})"});
  EXPECT_EQ(r.logs.count_exact("cooldown: started after rec-1, 600000ms"), 1u);
  const CooldownFile running = load_file(r.dir.path() / "recording_cooldown.json");
  EXPECT_EQ(running.recording_id, "rec-1");
  EXPECT_FALSE(running.armed);
  EXPECT_EQ(running.until_utc_ms, kNowMs + 30'000 + 600'000);

  // A running pause is not disarmed, and the recording can start no second one.
  r.cooldown->disarm("rec-1");
  EXPECT_FALSE(r.cooldown->finish(r.emitter(), "rec-1").started);
  EXPECT_EQ(load_file(r.dir.path() / "recording_cooldown.json"), running);

  r.wall.advance(100s);
  r.boot += 100'000;
  // 100 s into a 600000 ms pause leaves 600000 − 100000 = 500000 ms.
  EXPECT_EQ(r.cooldown->remaining_ms(), 500'000u);

  r.cooldown->discard(r.emitter(), "rec-2");  // not its pause
  EXPECT_EQ(r.cooldown->remaining_ms(), 500'000u);
  r.cooldown->discard(r.emitter(), "rec-1");
  EXPECT_EQ(r.cooldown->remaining_ms(), 0u);
  EXPECT_EQ(r.events.back(), R"(recording-cooldown-changed {"remaining_ms":0,"started":false})");
  // Discarding the cause's own pause writes the default record and sends an event with zero time
  // left.
  EXPECT_EQ(r.file_text(),
            R"({"recording_id":null,"armed":false,"until_utc_ms":0,"server_offset_ms":null})");
}

TEST(CooldownOps, DisarmOnlyTheArmedRecording) {
  Rig r;
  r.cooldown->arm("rec-1", 1000);
  // Disarming with a different id changes nothing; only the id that armed the cooldown can disarm
  // it.
  r.cooldown->disarm("rec-2");
  EXPECT_TRUE(r.cooldown->file().armed);
  r.cooldown->disarm("rec-1");
  EXPECT_EQ(r.cooldown->file(), CooldownFile{});
  EXPECT_EQ(r.logs.count_exact("cooldown: disarmed (limit raised) for rec-1"), 1u);
  EXPECT_EQ(r.cooldown->remaining_ms(), 0u);
}

TEST(CooldownOps, ArmDuringAPauseReplacesIt) {
  Rig r;
  // A limit of 0 puts the end 600000 ms ahead, and the finish starts the pause; after 590 s, 10000
  // ms remain.
  r.cooldown->arm("rec-1", 0);
  r.cooldown->finish(r.emitter(), "rec-1");
  r.wall.advance(590s);
  r.boot += 590'000;
  EXPECT_EQ(r.cooldown->remaining_ms(), 10'000u);
  r.cooldown->arm("rec-2", 5000);
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);
  // The old pause's boot deadline is gone: only the wall clock counts now.
  r.wall.advance(5s + 600s - 1ms);
  // rec-2's end is now + 5000 + 600000, so 605000 − 1 ms later exactly 1 ms remains.
  EXPECT_EQ(r.cooldown->remaining_ms(), 1u);
}

TEST(CooldownOps, TimeLeftWhenTheClocksDisagree) {
  struct Row {
    const char* name;
    std::int64_t wall_shift_ms;  // after the start, besides the time that passed
    std::uint64_t passed_ms;     // on both clocks
    std::uint64_t expected;
  };
  // The rows trace the rule. While the boot deadline is ahead, its remainder holds even if the
  // wall clock jumps ahead. Once it has passed, a wall remainder of 3000 ms counts as over, but
  // one of 6000 ms is kept. A wall clock set back an hour gives the full 600000 ms cap.
  const Row rows[] = {
      {"both clocks agree", 0, 200'000, 400'000},
      {"wall clock set an hour ahead: the boot clock holds", 3'600'000, 200'000, 400'000},
      {"wall clock set an hour back: the full pause", -3'600'000, 700'000, 600'000},
      {"boot deadline passed, wall 3 s short: over", -3'000, 600'000, 0},
      {"boot deadline not passed, wall 3 s left", 0, 597'000, 3'000},
      {"boot deadline passed, wall 6 s short: the wall's remainder", -6'000, 600'000, 6'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.cooldown->arm("rec", 0);
    r.cooldown->finish(r.emitter(), "rec");
    r.wall.advance(std::chrono::milliseconds(row.passed_ms));
    r.boot += row.passed_ms;
    // The shift comes after both clocks have moved together, so only the wall clock jumps.
    r.wall.set_system(r.wall.system_now() + std::chrono::milliseconds(row.wall_shift_ms));
    EXPECT_EQ(r.cooldown->remaining_ms(), row.expected);
  }
}

TEST(CooldownOps, AfterARestartOnlyTheWallClockCounts) {
  Rig r;
  // A loaded record has no boot deadline, so only the wall clock counts: an end 3000 ms ahead
  // leaves 3000 ms, and one an hour ahead is capped at 600000.
  r.make(CooldownFile{.recording_id = "rec", .armed = false, .until_utc_ms = kNowMs + 3'000});
  EXPECT_EQ(r.cooldown->remaining_ms(), 3'000u);
  r.make(CooldownFile{.recording_id = "rec", .armed = false, .until_utc_ms = kNowMs + 3'600'000});
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);
  // Times from the file are whatever was written: no overflow at the ends of the range.
  r.make(CooldownFile{.until_utc_ms = std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(r.cooldown->remaining_ms(), 0u);
  r.make(CooldownFile{.until_utc_ms = std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);
  // With the smallest measured offset and the largest end, the computation must not wrap; the cap
  // still gives 600000.
  r.server_clock->offset_ms = std::numeric_limits<std::int64_t>::min();
  r.server_clock->source = api::ServerClock::kSourceMeasured;
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);
}

TEST(CooldownOps, StartedInCooldown) {
  const std::int64_t until = kNowMs + 600'000;
  const CooldownFile running{.recording_id = "cause", .armed = false, .until_utc_ms = until};
  struct Row {
    const char* name;
    CooldownFile file;
    std::string id;
    std::int64_t start;
    bool expected;
  };
  // A start counts as inside the pause only for another recording, while the pause is running
  // rather than armed. It must also fall from the pause's start, until − 600000, up to until −
  // 60001. Starts within the last 60000 ms before the end, before the pause, or after it do not
  // count.
  const Row rows[] = {
      {"the recording that caused it", running, "cause", until - 300'000, false},
      {"while armed", CooldownFile{.recording_id = "cause", .armed = true, .until_utc_ms = until},
       "other", until - 300'000, false},
      {"no pause", CooldownFile{}, "other", kNowMs, false},
      {"one ms less than 600000 before the end", running, "other", until - 599'999, true},
      {"exactly at the pause's start", running, "other", until - 600'000, true},
      {"before the pause", running, "other", until - 600'001, false},
      {"60000 ms before the end", running, "other", until - 60'000, false},
      {"60001 ms before the end", running, "other", until - 60'001, true},
      {"after the end", running, "other", until + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.make(row.file);
    EXPECT_EQ(r.cooldown->started_in_cooldown(row.id, row.start), row.expected);
  }
}

TEST(CooldownOps, SavesTheServerOffsetAndSurvivesAFailedSave) {
  Rig r;
  // A measured offset is saved in the file and added to the wall time, so the end is kNowMs + 2500
  // + 600000.
  r.server_clock->offset_ms = 2500;
  r.server_clock->source = api::ServerClock::kSourceMeasured;
  r.cooldown->arm("rec", 0);
  EXPECT_EQ(load_file(r.dir.path() / "recording_cooldown.json").server_offset_ms, 2500);
  EXPECT_EQ(r.cooldown->file().until_utc_ms, kNowMs + 2500 + 600'000);

  // A folder where the file should go: the save fails, the state in memory holds.
  fs::remove(r.dir.path() / "recording_cooldown.json");
  // A non-empty folder now sits at the file's path, so saving the record there fails.
  fs::create_directory(r.dir.path() / "recording_cooldown.json");
  fs::create_directory(r.dir.path() / "recording_cooldown.json" / "x");
  const auto outcome = r.cooldown->finish(r.emitter(), "rec");
  EXPECT_TRUE(outcome.started);
  // Exactly one log line starts with this prefix; the rest of the line depends on the error text.
  EXPECT_EQ(r.logs.count_prefix("cooldown: file not saved: IO error: "), 1u);
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);
  // The failed save still lets the pause start and the event go out, since the state in memory is
  // kept.
  EXPECT_EQ(r.events.size(), 1u);
}

// wait_changed_for(0ms) reports at once whether a change signal is pending. The rows expect it
// only for operations that change state and for wake(); actions aimed at another id and plain
// reads expect no signal.
TEST(CooldownOps, ChangesWakeTheTimerAfterTheirLock) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> setup;
    std::function<void(Rig&)> change;
    bool wakes;
  };
  const auto armed = [](Rig& r) { r.cooldown->arm("rec", 0); };
  const auto running = [](Rig& r) {
    r.cooldown->arm("rec", 0);
    // An empty emitter is passed, since this setup does not need the finish event.
    r.cooldown->finish({}, "rec");
  };
  const Row rows[] = {
      {"arm", nullptr, [](Rig& r) { r.cooldown->arm("rec", 1000); }, true},
      {"disarm of the armed one", armed, [](Rig& r) { r.cooldown->disarm("rec"); }, true},
      {"disarm of another", armed, [](Rig& r) { r.cooldown->disarm("other"); }, false},
      {"finish", armed, [](Rig& r) { r.cooldown->finish(r.emitter(), "rec"); }, true},
      {"finish of another", armed, [](Rig& r) { r.cooldown->finish(r.emitter(), "x"); }, false},
      {"discard", running, [](Rig& r) { r.cooldown->discard(r.emitter(), "rec"); }, true},
      {"discard of another", running, [](Rig& r) { r.cooldown->discard(r.emitter(), "x"); }, false},
      {"wake after a resume", nullptr, [](Rig& r) { r.cooldown->wake(); }, true},
      {"reading the time left", running, [](Rig& r) { (void)r.cooldown->remaining_ms(); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    if (row.setup) row.setup(r);
    // Whatever the setup left pending is not this row's doing.
    (void)r.cooldown->wait_changed_for(0ms);
    row.change(r);
    EXPECT_EQ(r.cooldown->wait_changed_for(0ms), row.wakes);
  }
}

TEST(CooldownOps, ArmWakesABlockedWaiter) {
  Rig r;
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    // Blocks until another thread signals a change; here the arm below does it.
    r.cooldown->wait_changed();
    // The change is visible to the woken thread.
    woken = r.cooldown->remaining_ms() == 600'000u;
  });
  r.cooldown->arm("rec", 1000);
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(CooldownOps, AbsurdTimesSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* name;
    std::int64_t until_utc_ms;  // from the file
    std::optional<std::int64_t> offset_ms;
    std::uint64_t boot_ms;
    std::function<void(Rig&)> act;
    std::uint64_t expected;
  };
  // A limit at the unsigned 64-bit maximum pushes the end past the range, so the end must saturate
  // rather than wrap.
  const auto arm_huge = [](Rig& r) {
    r.cooldown->arm("rec", std::numeric_limits<std::uint64_t>::max());
  };
  const auto arm_finish = [](Rig& r) {
    r.cooldown->arm("rec", 0);
    r.cooldown->finish({}, "rec");
  };
  // Each row expects saturation at the edges of the range. A finish with the boot clock 10 ms from
  // its end would overflow when 600000 is added, yet it still gives the full pause.
  const Row rows[] = {
      {"end just above the smallest time", kMin + 1, std::nullopt, 0, nullptr, 0},
      {"end just below the largest time", kMax - 1, std::nullopt, 0, nullptr, 600'000},
      {"largest offset, end in the past", kNowMs, kMax, 0, nullptr, 0},
      {"smallest offset, end at the smallest time", kMin, kMin, 0, nullptr, 0},
      {"smallest offset, end at the largest time", kMax, kMin, 0, nullptr, 600'000},
      {"arm with the largest time to the limit", 0, std::nullopt, 0, arm_huge, 600'000},
      {"arm with the largest time and offset", 0, kMax, 0, arm_huge, 0},
      {"arm with the smallest offset", 0, kMin, 0, arm_huge, 600'000},
      {"finish with the boot clock at its end", 0, std::nullopt,
       std::numeric_limits<std::uint64_t>::max() - 10, arm_finish, 600'000},
      // The wall clock says over at once; the boot clock holds the pause.
      {"finish with the largest offset", 0, kMax, 0, arm_finish, 600'000},
      {"finish with the smallest offset", 0, kMin, 0, arm_finish, 600'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    if (row.offset_ms) {
      r.server_clock->offset_ms = *row.offset_ms;
      r.server_clock->source = api::ServerClock::kSourceMeasured;
    }
    // Set before the cooldown is rebuilt, so the cooldown's first reads of the boot clock see this
    // value.
    r.boot = row.boot_ms;
    r.make(CooldownFile{.recording_id = "old", .until_utc_ms = row.until_utc_ms});
    if (row.act) row.act(r);
    EXPECT_EQ(r.cooldown->remaining_ms(), row.expected);
    // Neither end of the range makes a start count as inside the pause.
    EXPECT_FALSE(r.cooldown->started_in_cooldown("other", kMin));
    EXPECT_FALSE(r.cooldown->started_in_cooldown("other", kMax));
  }
}

}  // namespace
}  // namespace mk::cooldown

// The cooldown timer's loop over hand-moved clocks: the waits it asks for stand for the time that
// passes, so a ten-minute pause takes no real time. What it does shows as one trace of tray
// refreshes, waits, events and detector messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cooldown/cooldown.hpp"
#include "cooldown/timer.hpp"
#include "rt/channel.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::cooldown {
namespace {

using namespace std::chrono_literals;
using Trace = std::vector<std::string>;

constexpr std::int64_t kNowMs = 1'700'000'000'000;

struct Rig {
  explicit Rig(CooldownFile file = {}) {
    cooldown = std::make_shared<RecordingCooldown>(
        std::move(file), dir.path() / "recording_cooldown.json",
        std::make_shared<api::ServerClock>(),
        TimeSource{.wall = &wall, .boot_ms = [this] { return boot.load(); }});
  }
  // Time passing on both clocks, as while the machine is awake.
  void pass(std::chrono::milliseconds d) {
    wall.advance(d);
    boot += static_cast<std::uint64_t>(d.count());
  }
  void record(std::string line) { trace.send(std::move(line)); }
  TimerHooks hooks() {
    TimerHooks h;
    h.refresh_tray = [this] { record("tray"); };
    h.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      record(std::string(event) + " " + payload.dump());
    };
    h.cooldown_ended = [this] { record("CooldownEnded"); };
    return h;
  }
  Trace drain() {
    Trace out;
    while (auto line = trace.try_recv()) out.push_back(std::move(*line));
    return out;
  }

  mk::testing::TempDir dir;
  mk::testing::LogCapture logs;
  rt::ManualClock wall{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
  std::atomic<std::uint64_t> boot{5'000'000};
  std::shared_ptr<RecordingCooldown> cooldown;
  rt::Channel<std::string> trace;
};

constexpr const char* kEnded = R"(recording-cooldown-changed {"remaining_ms":0,"started":false})";

// Runs the loop on the test's thread: a timed wait lets its time pass, and the first wait for a
// change ends the loop.
Trace run_until_idle(Rig& r) {
  TimerHooks h = r.hooks();
  h.wait = [&r](std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) {
      r.record("wait change");
      return false;
    }
    r.record("wait " + std::to_string(timeout->count()));
    r.pass(*timeout);
    return true;
  };
  run_timer(*r.cooldown, h);
  return r.drain();
}

TEST(CooldownTimer, FollowsAPauseToItsEnd) {
  struct Row {
    const char* name;
    CooldownFile file;
    bool finish_now;  // a pause started in this run, followed on both clocks
    Trace expected;
  };
  const CooldownFile restored{.recording_id = "rec", .until_utc_ms = kNowMs + 150'000};
  const Row rows[] = {
      {"150000 ms left after a restart",
       restored,
       false,
       {"tray", "wait 60000", "tray", "wait 60000", "tray", "wait 30000", kEnded, "tray",
        "CooldownEnded", "wait change"}},
      {"a pause just started",
       CooldownFile{},
       true,
       {"tray", "wait 60000", "tray", "wait 60000", "tray",          "wait 60000",
        "tray", "wait 60000", "tray", "wait 60000", "tray",          "wait 60000",
        "tray", "wait 60000", "tray", "wait 60000", "tray",          "wait 60000",
        "tray", "wait 60000", kEnded, "tray",       "CooldownEnded", "wait change"}},
      {"a file whose pause ended while the program was away",
       CooldownFile{.recording_id = "rec", .until_utc_ms = kNowMs - 1},
       false,
       {"wait change"}},
      {"no pause", CooldownFile{}, false, {"wait change"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r(row.file);
    if (row.finish_now) {
      r.cooldown->arm("rec", 0);
      r.cooldown->finish({}, "rec");
    }
    EXPECT_EQ(run_until_idle(r), row.expected);
    EXPECT_EQ(r.logs.count_exact("cooldown: ended"), row.expected.size() > 1 ? 1u : 0u);
  }
}

// The loop on a thread of its own, waiting on the cooldown's real change notification. A timed
// wait reports itself and then takes a step from the test: let the time pass, or wait for the
// change the test has just made.
class Driven {
 public:
  enum class Step { Pass, Change, Stop };

  explicit Driven(Rig& r) : r_(r) {
    TimerHooks h = r.hooks();
    h.wait = [this](std::optional<std::chrono::milliseconds> timeout) {
      if (!timeout) {
        r_.record("wait change");
        r_.cooldown->wait_changed();
        return !stopping_.load();
      }
      r_.record("wait " + std::to_string(timeout->count()));
      const auto step = steps_.recv();
      if (!step || *step == Step::Stop) return false;
      if (*step == Step::Pass) {
        r_.pass(*timeout);
      } else {
        r_.cooldown->wait_changed();  // must have been notified: returns at once
      }
      return true;
    };
    thread_ = std::thread([this, h] { run_timer(*r_.cooldown, h); });
  }
  ~Driven() {
    stopping_ = true;
    steps_.close();
    r_.cooldown->wake();
    thread_.join();
  }

  void step(Step s) { steps_.send(s); }
  // The next `n` lines of the trace, waiting for them as the loop produces them.
  Trace next(std::size_t n) {
    Trace out;
    while (out.size() < n) {
      auto line = r_.trace.recv_for(60s);  // only a hung loop takes this long
      if (!line) break;
      out.push_back(std::move(*line.value));
    }
    return out;
  }

 private:
  Rig& r_;
  rt::Channel<Step> steps_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(CooldownTimer, ArmWakesAnIdleTimerAndADisarmEndsWhatItSaw) {
  Rig r;
  Driven loop(r);
  EXPECT_EQ(loop.next(1), Trace{"wait change"});

  r.cooldown->arm("rec", 240'000);
  EXPECT_EQ(loop.next(2), (Trace{"tray", "wait 60000"}));
  // The armed phase reads as the full pause, refreshed once a minute.
  for (int minute = 0; minute < 3; ++minute) {
    loop.step(Driven::Step::Pass);
    EXPECT_EQ(loop.next(2), (Trace{"tray", "wait 60000"}));
  }
  EXPECT_EQ(r.cooldown->remaining_ms(), 600'000u);

  // The limit was raised: no pause ran, and still the end is announced.
  r.cooldown->disarm("rec");
  loop.step(Driven::Step::Change);
  EXPECT_EQ(loop.next(4), (Trace{kEnded, "tray", "CooldownEnded", "wait change"}));
  EXPECT_EQ(r.logs.count_exact("cooldown: ended"), 1u);
}

TEST(CooldownTimer, DiscardOfARunningPauseIsAnnouncedTwice) {
  Rig r;
  r.cooldown->arm("rec", 0);
  r.cooldown->finish({}, "rec");
  Driven loop(r);
  EXPECT_EQ(loop.next(2), (Trace{"tray", "wait 60000"}));
  r.cooldown->discard(r.hooks().emit, "rec");
  loop.step(Driven::Step::Change);
  EXPECT_EQ(loop.next(5), (Trace{kEnded, kEnded, "tray", "CooldownEnded", "wait change"}));
}

TEST(CooldownTimer, AWakeAfterSleepReadsTheTimeLeftAtOnce) {
  Rig r;
  r.cooldown->arm("rec", 0);
  r.cooldown->finish({}, "rec");
  Driven loop(r);
  EXPECT_EQ(loop.next(2), (Trace{"tray", "wait 60000"}));
  // Twenty minutes asleep: the boot and wall clocks moved, the monotonic wait did not.
  r.wall.advance(20min);
  r.boot += 1'200'000;
  r.cooldown->wake();
  loop.step(Driven::Step::Change);
  EXPECT_EQ(loop.next(4), (Trace{kEnded, "tray", "CooldownEnded", "wait change"}));
}

}  // namespace
}  // namespace mk::cooldown

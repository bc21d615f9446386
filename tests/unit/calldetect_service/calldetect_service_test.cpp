// The detector service: from watcher signals, control messages and its timer to events, the
// pending prompt and the prompt window; the two presenters of the recorder and the sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calldetect/calldetect.hpp"
#include "rt/clock.hpp"
#include "support/log_capture.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::calldetect {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// What the fakes and hooks saw, in order, and a wait for a condition on it.
struct Journal {
  // Guards every field below; the hooks write from the loop thread while the test reads.
  std::mutex mu;
  // Notified after every change to steps, events or turns, so `wait` re-checks its condition.
  std::condition_variable cv;
  std::vector<std::string> steps;  // "rescan", "on_wake", "hide", "show", ...
  std::vector<std::pair<std::string, Json>> events;
  std::map<std::string, int> turns;  // by what woke the loop: "control", "signal", "deadline"

  // The notify happens after the lock is released, so a woken waiter can take the lock at once.
  void note(std::string step) {
    {
      std::lock_guard lock(mu);
      steps.push_back(std::move(step));
    }
    cv.notify_all();
  }
  int count(const std::string& step) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(steps.begin(), steps.end(), step));
  }
  // Copies the matching events under the lock, so the caller can read them without holding it.
  std::vector<std::pair<std::string, Json>> events_named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  // Waits for `done` (checked after every change); a generous limit only ends a broken test.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    // The lock is released while `done` runs, because the conditions used here call `count` or
    // `turns`, which lock `mu` themselves; a non-recursive mutex would deadlock otherwise. The
    // function returns false only when the limit expires.
    return cv.wait_for(lock, 60s, [&] {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      return ok;
    });
  }
};

// On start it hands the loop's signal sender to the shared `out_`, so the test can inject signals
// as if they came from the watcher. Rescans and stops are recorded in the journal.
class FakeMic final : public MicActivityWatcher {
 public:
  FakeMic(std::shared_ptr<Journal> journal, std::shared_ptr<SignalSender> out, bool fail)
      : journal_(std::move(journal)), out_(std::move(out)), fail_(fail) {}
  Status start(SignalSender signals) override {
    // When failing, the sender is never stored, so `signal()` cannot be used in that test.
    if (fail_) return AppError::internal("no sound server");
    *out_ = std::move(signals);
    return {};
  }
  void rescan() override { journal_->note("rescan"); }
  void stop() override { journal_->note("mic stopped"); }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<SignalSender> out_;
  bool fail_;
};

// Its sender is dropped; tests send wake signals through the microphone watcher's sender instead.
class FakeWake final : public WakeWatcher {
 public:
  explicit FakeWake(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Status start(SignalSender) override { return {}; }
  void stop() override { journal_->note("wake stopped"); }

 private:
  std::shared_ptr<Journal> journal_;
};

MicStarted mic_started(std::string name, std::uint32_t pid) {
  MicStarted s;
  s.name = std::move(name);
  s.pid = pid;
  return s;
}
MicStopped mic_stopped(std::string name, std::uint32_t pid) {
  MicStopped s;
  s.name = std::move(name);
  s.pid = pid;
  return s;
}

class DetectorService : public ::testing::Test {
 protected:
  // The defaults are signed in, a working microphone watcher and no cooldown.
  struct Options {
    bool signed_in = true;
    bool mic_fails = false;
    std::uint64_t cooldown_ms = 0;
    bool cooldown_applies = true;
  };

  void start() { start(Options()); }
  void start(Options options) {
    // The options are copied into atomics because the hooks read them on the loop thread at every
    // call. This lets a test flip them between steps.
    signed_in_ = options.signed_in;
    cooldown_ms_ = options.cooldown_ms;
    cooldown_applies_ = options.cooldown_applies;
    DetectorHooks h;
    h.executor = &executor_;
    h.clock = &clock_;
    h.data_dir = "/nonexistent/calldetect-test";
    h.self_pid = 1;
    h.signed_in = [this] { return signed_in_.load(); };
    h.recording_active = [this] { return recording_.load(); };
    h.cooldown_remaining_ms = [this] { return cooldown_ms_.load(); };
    h.cooldown_applies = [this] { return cooldown_applies_.load(); };
    // Each hook captures the `journal_` current at start, so a row that replaces `journal_` gets a
    // fresh record for its own loop.
    h.emit = [j = journal_](std::string_view event, const Json& payload) {
      {
        std::lock_guard lock(j->mu);
        j->events.emplace_back(std::string(event), payload);
      }
      j->cv.notify_all();
    };
    h.show_prompt = [j = journal_] { j->note("show"); };
    h.hide_prompt = [j = journal_] { j->note("hide"); };
    h.main_visible_and_focused = [this] { return main_in_front_.load(); };
    h.on_wake = [j = journal_] { j->note("on_wake"); };
    // The pid and browser arguments are ignored, and a copy of `scan_` is returned under
    // `scan_mu_`.
    h.scan_windows = [this](std::optional<std::uint32_t>, std::optional<BrowserKind>) {
      std::lock_guard lock(scan_mu_);
      return scan_;
    };
    h.mic_watcher = std::make_unique<FakeMic>(journal_, mic_out_, options.mic_fails);
    h.wake_watcher = std::make_unique<FakeWake>(journal_);
    // Counting turns by their cause is what `signal()` and `control()` wait on to know the loop
    // has handled a message.
    h.on_turn = [j = journal_](std::string_view woken_by) {
      {
        std::lock_guard lock(j->mu);
        ++j->turns[std::string(woken_by)];
      }
      j->cv.notify_all();
    };
    handle_ = spawn(std::move(h));
  }

  // `operator[]` inserts a zero count for a cause not seen yet.
  int turns(const std::string& woken_by) {
    std::lock_guard lock(journal_->mu);
    return journal_->turns[woken_by];
  }
  // Sends a signal as the watcher would and waits for the turn that handles it.
  void signal(RawSignal s) {
    // The count is taken before sending, so a turn that was already counted is not mistaken for
    // this one.
    const int before = turns("signal");
    // This only works once the fake watcher's start has stored the sender.
    ASSERT_EQ(mic_out_->try_send(std::move(s)), rt::SendResult::Sent);
    ASSERT_TRUE(journal_->wait([&] { return turns("signal") > before; }));
  }
  // Sends a control message and waits for its turn (and any tick it makes due).
  void control(ControlMsg m) {
    const int before = turns("control");
    handle_->send(std::move(m));
    ASSERT_TRUE(journal_->wait([&] { return turns("control") > before; }));
  }
  // Moves the clock and lets the loop look at it. The loop alternates between a waiting message
  // and a due deadline, so the tick of a deadline that fell due has run by the second nudge.
  void advance(std::chrono::steady_clock::duration d) {
    // Each poke gives the loop one turn, so the second poke guarantees the deadline tick that the
    // new time made due has run.
    clock_.advance(d);
    control(PromptShown{"poke"});
    control(PromptShown{"poke"});
  }
  // Expects exactly one call-detected event after the microphone starts for this pid.
  void prompt_zoom() {
    signal(mic_started("zoom", 4242));
    ASSERT_EQ(journal_->events_named("calldetect://call-detected").size(), 1u);
  }

  mk::testing::LogCapture logs_;
  rt::ManualClock clock_;
  // The executor takes the clock, so `clock_` must be declared above it.
  test::ManualExecutor executor_{clock_};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<SignalSender> mic_out_ = std::make_shared<SignalSender>();
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> recording_{false};
  std::atomic<std::uint64_t> cooldown_ms_{0};
  std::atomic<bool> cooldown_applies_{true};
  std::atomic<bool> main_in_front_{false};
  std::mutex scan_mu_;
  WindowScan scan_;                             // guarded by scan_mu_
  std::shared_ptr<CallDetectorHandle> handle_;  // last: goes first, so the loop ends first
};

// ZOOM_ACTIVE is global state, so it is cleared before the loop starts; the prompt must set it.
// With default settings the payload carries confidence 60, auto_record false and a null cooldown.
// The pending prompt shares the event's call_id.
TEST_F(DetectorService, AZoomCallIsPromptedWithDefaultSettingsWhenSignedIn) {
  ZOOM_ACTIVE.store(false);
  start();
  prompt_zoom();

  const Json payload = journal_->events_named("calldetect://call-detected")[0].second;
  EXPECT_EQ(payload["platform"], "zoom");
  EXPECT_EQ(payload["app_name"], "zoom");
  EXPECT_EQ(payload["confidence"], 60);
  EXPECT_EQ(payload["auto_record"], false);
  EXPECT_TRUE(payload["cooldown_remaining_ms"].is_null());
  EXPECT_EQ(payload["resumed"], false);
  EXPECT_EQ(journal_->count("show"), 1);
  EXPECT_TRUE(ZOOM_ACTIVE.load());
  const auto pending = handle_->pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(to_json(*pending)["kind"], "call_detected");
  EXPECT_EQ(to_json(*pending)["call_id"], payload["call_id"]);
  EXPECT_EQ(logs_.count_exact("calldetect: call detected (app=zoom, platform=zoom, confidence=60)"),
            1u);
  // No auto-start: nothing says what started one.
  EXPECT_EQ(logs_.count_containing("auto-record"), 0u);
}

// Signed out, the detection is only logged: there is no event, no window and no pending prompt.
TEST_F(DetectorService, APromptWhileSignedOutIsOnlyLogged) {
  start({.signed_in = false});
  signal(mic_started("zoom", 4242));

  EXPECT_EQ(logs_.count_exact("calldetect: call detected (app=zoom) but user is not "
                              "authenticated — prompt suppressed"),
            1u);
  EXPECT_TRUE(journal_->events_named("calldetect://call-detected").empty());
  EXPECT_EQ(journal_->count("show"), 0);
  EXPECT_FALSE(handle_->pending().has_value());

  // Signing in during the same call does not bring the prompt back.
  signed_in_ = true;
  // Any control message gives the loop a turn in which it could re-check sign-in; it still must
  // not prompt for this call.
  control(PromptShown{"any"});
  EXPECT_TRUE(journal_->events_named("calldetect://call-detected").empty());
}

// Only a nonzero time left that applies adds `cooldown_remaining_ms` and the log line. For
// example, 120000 with applies=false gives a null field.
TEST_F(DetectorService, APromptDuringTheCooldownCarriesTheTimeLeftWhenItApplies) {
  struct Row {
    const char* name;
    std::uint64_t left;
    bool applies;
    bool annotated;
  };
  const Row rows[] = {
      {"cooldown applies", 120000, true, true},
      {"not to the default workspace", 120000, false, false},
      {"no cooldown", 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The journal and sender are replaced so each row's loop writes to its own record.
    journal_ = std::make_shared<Journal>();
    mic_out_ = std::make_shared<SignalSender>();
    logs_.clear();
    start({.cooldown_ms = row.left, .cooldown_applies = row.applies});
    prompt_zoom();
    const Json payload = journal_->events_named("calldetect://call-detected")[0].second;
    if (row.annotated) {
      EXPECT_EQ(payload["cooldown_remaining_ms"], 120000);
      EXPECT_EQ(logs_.count_exact("calldetect: prompt during cooldown (120000ms left)"), 1u);
    } else {
      EXPECT_TRUE(payload["cooldown_remaining_ms"].is_null());
      EXPECT_EQ(logs_.count_containing("prompt during cooldown"), 0u);
    }
    // Resetting the handle ends the loop; waiting for the watcher's stop keeps one row's loop from
    // overlapping the next.
    handle_.reset();
    ASSERT_TRUE(journal_->wait([&] { return journal_->count("mic stopped") == 1; }));
  }
}

// CooldownEnded re-prompts the same call with resumed=true and no annotation, although the hook
// still reports 120000 left. The cooldown log line therefore counts only the first prompt.
TEST_F(DetectorService, TheRepromptWhenTheCooldownEndsIsNotAnnotated) {
  start({.cooldown_ms = 120000, .cooldown_applies = true});
  prompt_zoom();
  // The cooldown timer says it ended, though the reading still shows time left.
  control(CooldownEnded{});

  const auto prompts = journal_->events_named("calldetect://call-detected");
  ASSERT_EQ(prompts.size(), 2u);  // the first one marked the call for the re-prompt
  EXPECT_EQ(prompts[1].second["resumed"], true);
  EXPECT_TRUE(prompts[1].second["cooldown_remaining_ms"].is_null());
  EXPECT_EQ(prompts[1].second["call_id"], prompts[0].second["call_id"]);
  EXPECT_EQ(logs_.count_containing("prompt during cooldown"), 1u);
}

TEST_F(DetectorService, ACallEndsWithAnEventAndTheWindowOnlyWhileRecording) {
  struct Row {
    const char* name;
    bool recording;
    std::chrono::seconds grace;
  };
  const Row rows[] = {{"nothing recorded", false, 10s}, {"recording", true, 20s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    journal_ = std::make_shared<Journal>();
    mic_out_ = std::make_shared<SignalSender>();
    // This is cleared before the prompt, since the previous row left it set.
    recording_ = false;
    start();
    prompt_zoom();
    const Json call_id = journal_->events_named("calldetect://call-detected")[0].second["call_id"];
    // This is set after the prompt and before the stop, so only the end sees the recording.
    recording_ = row.recording;
    signal(mic_stopped("zoom", 4242));
    // The clock is moved by the row's grace before the end event is expected.
    advance(row.grace);

    const auto ended = journal_->events_named("calldetect://call-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].second, (Json{{"call_id", call_id}, {"recording_active", row.recording}}));
    EXPECT_EQ(journal_->count("hide"), 1);
    EXPECT_EQ(logs_.count_exact(
                  fmt::format("calldetect: call ended (recording_active={})", row.recording)),
              1u);
    const auto pending = handle_->pending();
    if (row.recording) {
      EXPECT_EQ(journal_->count("show"), 2);
      ASSERT_TRUE(pending.has_value());
      EXPECT_EQ(to_json(*pending)["kind"], "call_ended");
    } else {
      EXPECT_EQ(journal_->count("show"), 1);
      // Without a recording, only the hide happens and no second window is shown.
      EXPECT_FALSE(pending.has_value());  // emptied by the hide before the end
    }
    handle_.reset();
    ASSERT_TRUE(journal_->wait([&] { return journal_->count("mic stopped") == 1; }));
  }
}

// Each title probe is a blocking task on the executor whose result returns to the loop as a
// signal. Between attempts the clock moves by 3, 5, 7, 15 and 30 seconds. After the sixth attempt,
// even ten minutes schedule no further probe, and the empty scan never prompts.
TEST_F(DetectorService, ABrowserCallGetsAtMostSixTitleProbes) {
  start();
  signal(mic_started("firefox", 100));
  const std::chrono::seconds gaps[] = {3s, 5s, 7s, 15s, 30s};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    // Exactly one blocking task must be queued before it is run.
    ASSERT_TRUE(journal_->wait([&] { return executor_.pending_blocking() == 1; }));
    const int before = turns("signal");
    ASSERT_EQ(executor_.run_blocking(), 1u);  // the probe, whose result goes back to the loop
    ASSERT_TRUE(journal_->wait([&] { return turns("signal") > before; }));
    // There is no advance after the sixth attempt; the ten-minute advance below checks that
    // nothing more is queued.
    if (attempt < 6) advance(gaps[attempt - 1]);
  }
  advance(10min);
  EXPECT_EQ(executor_.pending_blocking(), 0u);
  EXPECT_EQ(logs_.count_exact("calldetect: titles for \"firefox\" (pid=100, browser=Firefox) "
                              "attempt 6/6: windows=0, unnamed=0, matched=none weak=false"),
            1u);
  EXPECT_EQ(logs_.count_containing("attempt 7/"), 0u);
  EXPECT_TRUE(journal_->events_named("calldetect://call-detected").empty());
}

// With this config the payload reports auto_record true. The log counts windows=3 from the two
// titles plus one unnamed window, and the auto-start log names the stream, its owner and the
// matching title.
TEST_F(DetectorService, AMatchingTitlePromptsTheBrowserCallAndAnAutoStartSaysWhy) {
  start();
  control(SetConfig{DetectorConfig{true, true, {}}});
  {
    std::lock_guard lock(scan_mu_);
    scan_.titles = {"Inbox - Mail", "Google Meet - abc-defg-hij"};
    scan_.unnamed = 1;
  }
  signal(mic_started("firefox", 100));
  ASSERT_TRUE(journal_->wait([&] { return executor_.pending_blocking() == 1; }));
  executor_.run_blocking();
  ASSERT_TRUE(journal_->wait(
      [&] { return !journal_->events_named("calldetect://call-detected").empty(); }));

  const Json payload = journal_->events_named("calldetect://call-detected")[0].second;
  EXPECT_EQ(payload["platform"], "meet");
  EXPECT_EQ(payload["auto_record"], true);
  EXPECT_EQ(logs_.count_exact("calldetect: titles for \"firefox\" (pid=100, browser=Firefox) "
                              "attempt 1/6: windows=3, unnamed=1, matched=meet weak=false"),
            1u);
  const std::string call_id = payload["call_id"];
  EXPECT_EQ(logs_.count_exact("calldetect: auto-record for call " + call_id +
                              " caused by stream \"firefox\" (pid=100, owner=Browser(Firefox)), "
                              "title=\"Google Meet - abc-defg-hij\""),
            1u);
}

TEST_F(DetectorService, DismissingWithIgnoreHidesAndReportsTheFamily) {
  start();
  prompt_zoom();
  const std::string call_id =
      journal_->events_named("calldetect://call-detected")[0].second["call_id"];
  // The second field asks to ignore the app, which hides the window, clears the pending prompt and
  // reports the app's family.
  control(Dismiss{call_id, true});

  EXPECT_EQ(journal_->count("hide"), 1);
  EXPECT_FALSE(handle_->pending().has_value());
  const auto ignored = journal_->events_named("calldetect://app-ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].second, (Json{{"app_name", "zoom"}}));
}

// These presenters are called on the handle directly, and their effects are checked at once
// without waiting for a turn. While the main window is visible and focused they emit nothing, show
// nothing and leave no pending prompt.
TEST_F(DetectorService, TheLimitAndUnprotectedPromptsStayAwayWhileTheMainWindowIsInFront) {
  start();
  main_in_front_ = true;
  handle_->present_limit_finished(3600000, "plan_limit", 600000);
  handle_->present_session_dead();
  EXPECT_TRUE(journal_->events.empty());
  EXPECT_EQ(journal_->count("show"), 0);
  EXPECT_FALSE(handle_->pending().has_value());

  main_in_front_ = false;
  handle_->present_limit_finished(3600000, "plan_limit", std::nullopt);
  auto limit = journal_->events_named("calldetect://recording-limit-finished");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].second,
            (Json{{"duration_ms", 3600000}, {"reason", "plan_limit"}, {"cooldown_ms", nullptr}}));
  EXPECT_EQ(to_json(*handle_->pending())["kind"], "recording_limit_finished");

  handle_->present_session_dead();
  auto dead = journal_->events_named("calldetect://recording-unprotected");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].second.dump(), "{}");
  EXPECT_EQ(to_json(*handle_->pending()).dump(), R"({"kind":"recording_unprotected"})");
  EXPECT_EQ(journal_->count("show"), 2);
}

TEST_F(DetectorService, AWakeRescansTheMicrophoneBeforeTheStateMachineSeesIt) {
  start();
  prompt_zoom();
  signal(Wake{});
  // The lock is held so the steps can be compared directly.
  std::lock_guard lock(journal_->mu);
  // show (the prompt), then the rescan, the cooldown's wake, and the hide of the prompted call.
  EXPECT_EQ(journal_->steps, (std::vector<std::string>{"show", "rescan", "on_wake", "hide"}));
}

// A watcher that fails to start is logged once and the loop keeps running. Ending the handle still
// stops both watchers.
TEST_F(DetectorService, TheLoopEndsWithItsHandleAndStopsTheWatchers) {
  start({.mic_fails = true});
  EXPECT_EQ(logs_.count_exact("calldetect: platform watcher failed to start: no sound server"), 1u);
  // The loop runs on without the watcher.
  control(PromptShown{"x"});
  handle_.reset();
  ASSERT_TRUE(journal_->wait(
      [&] { return journal_->count("mic stopped") == 1 && journal_->count("wake stopped") == 1; }));
}

// A default handle has no loop: `send` is dropped, yet a presenter still sets the pending prompt,
// and `clear_pending` empties it.
TEST_F(DetectorService, AHandleWithoutALoopDropsMessages) {
  CallDetectorHandle handle;
  handle.send(Dismiss{"x", false});
  handle.present_session_dead();
  ASSERT_TRUE(handle.pending().has_value());
  handle.clear_pending();
  EXPECT_FALSE(handle.pending().has_value());
}

}  // namespace
}  // namespace mk::calldetect

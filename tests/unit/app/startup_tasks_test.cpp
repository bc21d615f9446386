// The start-up tasks: the secret-store retry schedule, the session-expired listener and the
// recordings-folder fallback notice.
#include "app/startup_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "rt/broadcast.hpp"
#include "rt/sync.hpp"
#include "support/log_capture.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::app {
namespace {

using namespace std::chrono_literals;

// Collects emitted events and the start-up tasks' log lines.
class Recorder {
 public:
  EmitFn emit() {
    // The closure captures this, so the Recorder has to outlive every emitter it gives out.
    return [this](std::string event, nlohmann::json payload) {
      {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::move(event), std::move(payload));
      }
      // Notified after the lock is released, so a waiter that wakes up can take the lock at once.
      emitted_.notify_one();
    };
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mu_);
    // A copy taken under the lock, so callers can read it while emits continue.
    return events_;
  }
  std::vector<std::string> logs() const { return logs_.messages_from("mirekoda_recorder"); }
  // The wait is capped at five seconds, so a missing event fails the test instead of hanging it.
  bool wait_event() { return emitted_.wait_for(5s); }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;  // guarded by mu_
  rt::Notify emitted_;
  mk::testing::LogCapture logs_;
};

class RetryTest : public ::testing::Test {
 protected:
  // clock_ is declared before executor_, so the clock already exists when the executor is given
  // it.
  RetryTest() : executor_(clock_) {}

  // Runs the task's timers and attempts until it stops scheduling; the delays it waited.
  std::vector<std::chrono::steady_clock::duration> drive() {
    std::vector<std::chrono::steady_clock::duration> delays;
    // Each fired timer is followed by run_blocking, so the attempt that timer scheduled finishes
    // before the next timer is looked for.
    while (auto delay = executor_.fire_next_timer()) {
      delays.push_back(*delay);
      executor_.run_blocking();
    }
    return delays;
  }

  // Attempt n (counting from zero) succeeds only if answers[n] is true; past the end of answers it
  // fails. still_needed turns false once definite_after attempts have run, and the default of 1000
  // leaves it true for every test here.
  SecretStoreRetry retry(std::vector<bool> answers, int definite_after = 1000) {
    return SecretStoreRetry{
        .retry_load =
            [this, answers] {
              bool got = attempts_ < static_cast<int>(answers.size()) && answers[attempts_];
              ++attempts_;
              return got;
            },
        .still_needed = [this, definite_after] { return attempts_ < definite_after; },
    };
  }

  rt::ManualClock clock_;
  test::ManualExecutor executor_;
  Recorder recorder_;
  int attempts_ = 0;
};

TEST_F(RetryTest, SecretServiceThatNeverAnswersGetsFiveAttemptsOnTheSchedule) {
  spawn_secret_store_retry(retry({}), recorder_.emit(), executor_);
  // When no attempt ever succeeds, the schedule is 2, 4, 8, 15 and 30 seconds, and the task stops
  // after the fifth attempt.
  EXPECT_EQ(drive(), (std::vector<std::chrono::steady_clock::duration>{2s, 4s, 8s, 15s, 30s}));
  EXPECT_EQ(attempts_, 5);
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_TRUE(recorder_.logs().empty());
}

TEST_F(RetryTest, KeyThatComesBackRestoresTheTokensOnce) {
  // The third attempt succeeds after waits of 2, 4 and 8 seconds, and no further timer is set.
  spawn_secret_store_retry(retry({false, false, true}), recorder_.emit(), executor_);
  EXPECT_EQ(drive(), (std::vector<std::chrono::steady_clock::duration>{2s, 4s, 8s}));
  EXPECT_EQ(attempts_, 3) << "no attempt after the tokens are back";
  ASSERT_EQ(recorder_.events().size(), 1u);
  EXPECT_EQ(recorder_.events()[0].first, "auth://tokens-restored");
  // The tokens-restored event carries a null payload.
  EXPECT_TRUE(recorder_.events()[0].second.is_null());
  EXPECT_EQ(recorder_.logs(), std::vector<std::string>{"Tokens restored after keyring retry"});
}

TEST_F(RetryTest, FailedAttemptsAreRetriedWithoutALogLine) {
  // Attempts one and two throw; the third returns true.
  SecretStoreRetry failing{.retry_load = [this]() -> bool {
                             ++attempts_;
                             if (attempts_ < 3) throw std::runtime_error("pool gone");
                             return true;
                           },
                           .still_needed = [] { return true; }};
  spawn_secret_store_retry(failing, recorder_.emit(), executor_);
  // Throwing attempts follow the same schedule as attempts that return false.
  EXPECT_EQ(drive(), (std::vector<std::chrono::steady_clock::duration>{2s, 4s, 8s}));
  EXPECT_EQ(recorder_.logs(), std::vector<std::string>{"Tokens restored after keyring retry"})
      << "only the restore is logged";
  ASSERT_EQ(recorder_.events().size(), 1u);
}

TEST_F(RetryTest, DefiniteAnswerWithoutAKeyEndsTheTask) {
  // After the first attempt still_needed is false, so one timer fires and the task ends without an
  // event.
  spawn_secret_store_retry(retry({}, /*definite_after=*/1), recorder_.emit(), executor_);
  EXPECT_EQ(drive().size(), 1u);
  EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(RetryTest, EachDelayCountsFromTheEndOfTheAttempt) {
  SecretStoreRetry slow{.retry_load =
                            [this] {
                              // Advancing the manual clock inside the attempt makes each attempt
                              // take three seconds of the clock's time.
                              clock_.advance(3s);  // an attempt that takes its whole time-out
                              ++attempts_;
                              return false;
                            },
                        .still_needed = [] { return true; }};
  spawn_secret_store_retry(slow, recorder_.emit(), executor_);
  auto start = clock_.steady_now();
  drive();
  // The delays add up to 59 s, plus five attempts of 3 s each, giving 74 s. That total holds only
  // if each wait starts once the previous attempt has returned.
  EXPECT_EQ(clock_.steady_now() - start, 2s + 4s + 8s + 15s + 30s + 5 * 3s);
}

TEST(SessionListener, EverySignalBecomesOneEventUntilTheBroadcastCloses) {
  rt::ManualClock clock;
  Recorder recorder;
  rt::Signal expired;
  {
    // Scoped, so the executor is destroyed, and its threads joined, before the events are read.
    test::ManualExecutor executor(clock);
    // Before the setup step hands the state over there is nothing to unload.
    spawn_session_expired_listener(
        expired.subscribe(), [] { return nullptr; }, recorder.emit(), executor);
    // Each notify is waited for before the next, so the two signals produce two separate events.
    expired.notify();
    ASSERT_TRUE(recorder.wait_event());
    expired.notify();
    ASSERT_TRUE(recorder.wait_event());
    expired.close();  // the listener's thread ends; the executor joins it
  }
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "auth://session-expired");
    EXPECT_TRUE(payload.is_null());
  }
  EXPECT_EQ(recorder.logs(),
            std::vector<std::string>(2, "auth: refresh rejected — session expired"));
}

TEST(FallbackNotice, ArrivesHalfASecondLaterWithBothFolders) {
  rt::ManualClock clock;
  test::ManualExecutor executor(clock);
  Recorder recorder;
  spawn_fallback_notice("/media/usb/recs", "/home/u/.local/share/x/recordings", recorder.emit(),
                        executor);
  // Nothing is emitted before the timer fires.
  EXPECT_TRUE(recorder.events().empty());
  // The single pending timer is the 500 ms delay, and firing it emits the notice.
  EXPECT_EQ(executor.fire_next_timer(), std::chrono::steady_clock::duration(500ms));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "recordings_path_fallback");
  // The dump lists keys alphabetically, which is how nlohmann::json orders object keys by default.
  EXPECT_EQ(events[0].second.dump(),
            R"({"current":"/home/u/.local/share/x/recordings","previous":"/media/usb/recs"})");
}

TEST(FallbackNotice, PathsThatAreNotUtf8CarryReplacementCharacters) {
  // Each byte that is not valid UTF-8 becomes the three-byte UTF-8 form of U+FFFD.
  auto payload = fallback_payload(std::string("/mnt/d\xe9j\xe0"), "/rec");
  EXPECT_EQ(payload["previous"], "/mnt/d\xef\xbf\xbdj\xef\xbf\xbd");
  // An empty previous path gives an empty string rather than a missing key.
  EXPECT_EQ(fallback_payload({}, "/rec")["previous"], "") << "no previous folder: empty text";
}

}  // namespace
}  // namespace mk::app

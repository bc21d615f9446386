// The hidden-window poller: when a round reconciles, and how rounds follow one another.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "notify/notify.hpp"
#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::notify {
namespace {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;
using storage::drafts::DraftStore;

// Fixture that gives each test a draft store switched to user 42 under a temporary recordings
// folder, a manual clock and executor, and atomic switches that the hooks read when called, so a
// test can change the round's conditions and the reconcile outcome between rounds without building
// new hooks.
class HiddenPoller : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "recordings";
    store_ = std::make_shared<DraftStore>(root_);
    ASSERT_TRUE(store_->switch_user(42, root_, {root_}).ok());
  }

  // Adds a draft whose file lies in user 42's folder under root_. with_order decides whether it
  // gets an order code, which is one of the things a round checks.
  void add(const std::string& id, DraftStatus status, bool with_order) {
    Draft d;
    d.id = id;
    d.filename = id + ".mp3";
    d.file_path = (root_ / storage::drafts::user_dir_name(42) / id / "recording.mp3").string();
    d.status = status;
    if (with_order) d.order_code = "o-" + id;
    ASSERT_TRUE(store_->add(d).ok());
  }

  HiddenPollerHooks hooks() {
    HiddenPollerHooks h;
    h.executor = &executor_;
    h.drafts = store_;
    h.signed_in = [this] { return signed_in_.load(); };
    h.main_hidden = [this] { return hidden_.load(); };
    // Counts each reconcile call in passes_, then throws or returns an error when the test asks
    // for it, so the tests see both how often a round reconciles and how a failing pass is
    // handled.
    h.reconcile = [this]() -> Status {
      ++passes_;
      if (throws_) throw std::runtime_error("store went away");
      if (fails_) return AppError::internal("no backend");
      return ok_status();
    };
    return h;
  }

  mk::testing::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<DraftStore> store_;
  rt::ManualClock clock_;
  test::ManualExecutor executor_{clock_};
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> hidden_{true};
  std::atomic<int> passes_{0};
  std::atomic<bool> fails_{false};
  std::atomic<bool> throws_{false};
};

// A round reconciles only if the user is signed in, the store is loaded, the main window is hidden
// and some draft is Processing with an order code. Each row breaks one of these conditions. d1,
// Completed with an order, never qualifies on its own.
TEST_F(HiddenPoller, ARoundReconcilesOnlyWhenEverythingHolds) {
  struct Row {
    const char* name;
    bool signed_in;
    bool active;
    bool hidden;
    DraftStatus status;
    bool with_order;
    bool runs;
  };
  const Row rows[] = {
      {"all hold", true, true, true, DraftStatus::Processing, true, true},
      {"signed out", false, true, true, DraftStatus::Processing, true, false},
      {"store inactive", true, false, true, DraftStatus::Processing, true, false},
      {"main window visible", true, true, false, DraftStatus::Processing, true, false},
      {"processing without an order", true, true, true, DraftStatus::Processing, false, false},
      {"failed with an order", true, true, true, DraftStatus::Failed, true, false},
      {"uploading with an order", true, true, true, DraftStatus::Uploading, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Switching the user again and removing every draft resets the store for each row, including
    // after an earlier row unloaded it.
    ASSERT_TRUE(store_->switch_user(42, root_, {root_}).ok());
    for (const auto& d : store_->list()) (void)store_->remove(d.id);
    add("d1", DraftStatus::Completed, true);
    add("d2", row.status, row.with_order);
    if (!row.active) store_->unload();
    signed_in_ = row.signed_in;
    hidden_ = row.hidden;
    passes_ = 0;
    // hidden_poll_round returns whether it reconciled, and passes_ must agree: exactly one pass
    // when it did, none when it did not.
    EXPECT_EQ(hidden_poll_round(hooks()), row.runs);
    EXPECT_EQ(passes_.load(), row.runs ? 1 : 0);
  }
}

TEST_F(HiddenPoller, RoundsFollowEvery15sOneAfterAnother) {
  add("d1", DraftStatus::Processing, true);
  // Spawning queues only a timer. No blocking work exists until that timer fires.
  spawn_hidden_poller(hooks());
  EXPECT_EQ(executor_.pending_blocking(), 0u);

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(executor_.pending_timers(), 1u);
    // fire_next_timer reports the delay it waited, which must equal the poll period in every
    // round.
    EXPECT_EQ(executor_.fire_next_timer(), std::chrono::steady_clock::duration(kHiddenPollPeriod));
    // The round itself runs on the blocking pool; the next timer starts only once it ended.
    EXPECT_EQ(executor_.pending_timers(), 0u);
    EXPECT_EQ(executor_.run_blocking(), 1u);
    EXPECT_EQ(passes_.load(), round);
  }

  // A skipped round still leads to the next one.
  hidden_ = false;
  // With the main window shown, the round skips reconciling, yet the timer for the next round is
  // still queued once the round ends.
  executor_.fire_next_timer();
  executor_.run_blocking();
  EXPECT_EQ(passes_.load(), 3);
  EXPECT_EQ(executor_.pending_timers(), 1u);
}

// An error status and an exception from reconcile each produce one Info line carrying the message,
// and neither one stops the next round from being scheduled.
TEST_F(HiddenPoller, AFailedPassIsLoggedAndTheRoundsGoOn) {
  struct Row {
    const char* name;
    bool fails;
    bool throws;
    const char* line;  // null: nothing logged
  };
  const Row rows[] = {
      {"the pass succeeds", false, false, nullptr},
      {"the pass fails", true, false, "notify: hidden resolve failed: no backend"},
      {"the pass throws", false, true, "notify: hidden resolve failed: store went away"},
  };
  add("d1", DraftStatus::Processing, true);
  spawn_hidden_poller(hooks());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mk::testing::LogCapture logs;
    fails_ = row.fails;
    throws_ = row.throws;
    ASSERT_EQ(executor_.pending_timers(), 1u);
    executor_.fire_next_timer();
    EXPECT_EQ(executor_.run_blocking(), 1u);
    const auto lines = logs.matching("hidden resolve failed");
    if (row.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, row.line);
      EXPECT_EQ(lines[0].level, logging::Level::Info);
    }
  }
  // Every round led to the next one, the failed ones too.
  EXPECT_EQ(passes_.load(), 3);
  EXPECT_EQ(executor_.pending_timers(), 1u);
}

}  // namespace
}  // namespace mk::notify

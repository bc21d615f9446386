// The detector service with its real PulseAudio watcher against a private daemon: a recorder
// that calls itself "zoom" opens the virtual microphone, the call is prompted; it closes, and
// after the end grace the prompt is hidden and the call reported ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calldetect/calldetect.hpp"
#include "rt/executor.hpp"
#include "support/dbus_session.hpp"
#include "support/pulse_daemon.hpp"

namespace mk::calldetect {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class NoWake final : public WakeWatcher {
 public:
  Status start(SignalSender) override { return {}; }
  void stop() override {}
};

class DetectorWithPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_programs({"pulseaudio", "pactl", "pacat"})) {
      GTEST_SKIP() << *missing;
    }
    pa_ = test::PulseDaemon::start();
    ASSERT_TRUE(pa_) << test::PulseDaemon::last_error();

    DetectorHooks h;
    h.executor = &runtime_;
    h.data_dir = test::make_temp_dir("calldetect-service");
    h.signed_in = [] { return true; };
    h.recording_active = [] { return false; };
    h.cooldown_remaining_ms = [] { return std::uint64_t{0}; };
    h.cooldown_applies = [] { return false; };
    h.emit = [this](std::string_view event, const Json& payload) {
      note(std::string(event), payload);
    };
    h.show_prompt = [this] { note("show", nullptr); };
    h.hide_prompt = [this] { note("hide", nullptr); };
    h.main_visible_and_focused = [] { return false; };
    h.mic_watcher = make_linux_mic_watcher(pa_->server());
    h.wake_watcher = std::make_unique<NoWake>();
    handle_ = spawn(std::move(h));
  }

  void TearDown() override {
    end_call();
    handle_.reset();
  }

  void note(std::string what, Json payload) {
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(std::move(what), std::move(payload));
    }
    cv_.notify_all();
  }
  // Waits for `what`; a generous limit only ends a broken test.
  std::optional<Json> wait_for(const std::string& what) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, 90s, [&] {
      for (const auto& [w, payload] : seen_) {
        if (w == what) found = payload;
      }
      return found.has_value();
    });
    return found;
  }

  void start_call() {
    call_ = pa_->record_as("test_mic", "zoom");
    ASSERT_GT(call_, 0);
  }
  void end_call() {
    if (pa_) pa_->stop_player(call_);
  }

  // The loop's hooks use these until the runtime has joined it: declared before the runtime.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> seen_;  // guarded by mu_
  std::unique_ptr<test::PulseDaemon> pa_;
  rt::AsyncRuntime runtime_;
  std::shared_ptr<CallDetectorHandle> handle_;  // goes first: the loop ends with it
  pid_t call_ = -1;
};

TEST_F(DetectorWithPulse, ARecorderCalledZoomIsPromptedAndItsEndReported) {
  ASSERT_NO_FATAL_FAILURE(start_call());
  const auto detected = wait_for("calldetect://call-detected");
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ((*detected)["platform"], "zoom");
  EXPECT_EQ((*detected)["app_name"], "zoom");
  EXPECT_EQ((*detected)["auto_record"], false);
  ASSERT_TRUE(wait_for("show").has_value());
  ASSERT_TRUE(handle_->pending().has_value());

  end_call();
  const auto ended = wait_for("calldetect://call-ended");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (Json{{"call_id", (*detected)["call_id"]}, {"recording_active", false}}));
  EXPECT_TRUE(wait_for("hide").has_value());
  EXPECT_FALSE(handle_->pending().has_value());
}

}  // namespace
}  // namespace mk::calldetect

// The level preview against a private PulseAudio daemon.
#include "audio/preview.hpp"

#include "capture_fixture.hpp"

namespace mk::audio::testing {
namespace {

using LevelPreview = CaptureTest;

// Collects the "audio-level" emissions from the preview's callback thread under `mu`, so the test
// thread can wait on them and read their maxima.
struct Levels {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<float, float>> seen;  // guarded by mu

  // The lambda captures `this`, so the Levels must outlive every call; each test declares the
  // preview after it, so the preview is destroyed first.
  EmitFn emitter() {
    return [this](std::string_view event, const nlohmann::ordered_json& p) {
      if (event != "audio-level") return;
      {
        std::lock_guard lock(mu);
        seen.emplace_back(p["mic"].get<float>(), p["system"].get<float>());
      }
      // Notifies after the lock is released, so a woken waiter can take `mu` at once and recheck
      // `seen`.
      cv.notify_all();
    };
  }
  // Waits for an emission whose levels are both near the expected ones.
  bool wait_for(float mic, float system, float tolerance = 0.03f) {
    std::unique_lock lock(mu);
    // The predicate scans every emission so far, so one that came before the wait began also
    // counts; the result is false once kWaitLimit passes without a match.
    return cv.wait_for(lock, kWaitLimit, [&] {
      for (const auto& [m, s] : seen) {
        if (std::abs(m - mic) < tolerance && std::abs(s - system) < tolerance) return true;
      }
      return false;
    });
  }
  float max_mic() {
    std::lock_guard lock(mu);
    // Starts at 0, so the maximum is also 0 when nothing was emitted.
    float m = 0;
    for (const auto& l : seen) m = std::max(m, l.first);
    return m;
  }
  float max_system() {
    std::lock_guard lock(mu);
    float m = 0;
    for (const auto& l : seen) m = std::max(m, l.second);
    return m;
  }
};

TEST_F(LevelPreview, ReportsTheLevelOfEachSide) {
  pa_->play_into_mic(tone(440, 0.5));
  pa_->play_into("spk_a", tone(1000, 0.25));
  // The expected levels are RMS values, a sine's amplitude over √2: 0.5 gives about 0.354 and 0.25
  // about 0.177.
  const float mic = 0.5f / std::sqrt(2.0f);
  const float system = 0.25f / std::sqrt(2.0f);
  struct Row {
    const char* name;
    bool include_mic;
    const char* system_device;
    float mic_expected;
    float system_expected;
  };
  // "none", an empty id and an unknown monitor must all leave the system level at 0 while the mic
  // is still reported.
  const Row rows[] = {
      {"both", true, "default", mic, system},
      {"microphone left out", false, "default", 0, system},
      {"no system audio (none)", true, "none", mic, 0},
      {"no system audio (empty)", true, "", mic, 0},
      {"missing system device", true, "no_such_sink.monitor", mic, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Levels levels;
    auto preview =
        PreviewSession::start(r.include_mic, "default", r.system_device, levels.emitter());
    ASSERT_TRUE(preview.ok());
    EXPECT_TRUE(levels.wait_for(r.mic_expected, r.system_expected));
    EXPECT_TRUE((*preview)->stop().ok());
    // The exact-zero checks run after stop, so no emission can be added while `seen` is read.
    if (r.mic_expected == 0) EXPECT_EQ(levels.max_mic(), 0.0f);
    if (r.system_expected == 0) EXPECT_EQ(levels.max_system(), 0.0f);
  }
  // Only the missing-monitor row should produce this log line, so it is checked once, after all
  // rows.
  EXPECT_TRUE(
      wait_log("Preview system audio capture failed: Failed to connect to PulseAudio "
               "monitor: No such entity"));
}

TEST_F(LevelPreview, MissingMicrophoneKeepsItsLevelAtZero) {
  Levels levels;
  auto preview = PreviewSession::start(true, "no_such_mic", "default", levels.emitter());
  ASSERT_TRUE(preview.ok());
  EXPECT_TRUE(wait_log("Preview mic capture: no usable microphone"));
  EXPECT_TRUE(levels.wait_for(0, 0, 0.01f));
  EXPECT_TRUE((*preview)->stop().ok());
  EXPECT_EQ(levels.max_mic(), 0.0f);
}

TEST_F(LevelPreview, StopRightAfterStart) {
  Levels levels;
  auto preview = PreviewSession::start(true, "default", "default", levels.emitter());
  ASSERT_TRUE(preview.ok());
  EXPECT_TRUE((*preview)->stop().ok());
  EXPECT_TRUE(wait_log("Preview session stopped"));
}

TEST_F(LevelPreview, StopReturnsWhileTheServerIsStalled) {
  Levels levels;
  auto preview = PreviewSession::start(true, "default", "default", levels.emitter());
  ASSERT_TRUE(preview.ok());
  // The paused server stops answering, yet stop must return, and the log must not report anything
  // "left behind".
  pa_->pause();
  EXPECT_TRUE((*preview)->stop().ok());
  EXPECT_EQ(count_log("left behind"), 0u);
  pa_->resume();
}

}  // namespace
}  // namespace mk::audio::testing

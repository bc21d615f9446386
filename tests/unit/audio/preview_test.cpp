// The level preview's payload and its level loop, fed from test channels.
#include "audio/preview.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace mk::audio {
namespace {

// Levels print in the shortest form that reads back as the same float (0.70710677f keeps eight
// digits, 0.0 keeps its fraction). NaN and infinity become null.
TEST(AudioLevelPayload, FloatsInShortestFormAndNonFiniteAsNull) {
  EXPECT_EQ(audio_level_payload(0.1f, 0.0f).dump(), R"({"mic":0.1,"system":0.0})");
  EXPECT_EQ(audio_level_payload(0.70710677f, 1.0f).dump(), R"({"mic":0.70710677,"system":1.0})");
  EXPECT_EQ(audio_level_payload(std::nanf(""), INFINITY).dump(), R"({"mic":null,"system":null})");
}

// Records the emitted levels; a test waits for a condition on them.
struct Levels {
  // mu guards seen, which the emitter fills on the loop's thread while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<float, float>> seen;

  EmitFn emitter() {
    // Runs on the loop's thread and checks the event name on each call. It notifies while holding
    // the lock, so a waiting wait_for re-checks its predicate on every new level.
    return [this](std::string_view event, const nlohmann::ordered_json& p) {
      EXPECT_EQ(event, "audio-level");
      std::lock_guard lock(mu);
      seen.emplace_back(p["mic"].get<float>(), p["system"].get<float>());
      cv.notify_all();
    };
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu);
    // The 10 s bound turns a loop that never emits into a failed wait instead of a hung test.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(seen); });
  }
};

// Each block holds 1024 equal samples stamped with the current time, so its RMS is simply its
// magnitude.
TimestampedChunk block(float value) {
  return TimestampedChunk{.samples = std::vector<float>(1024, value),
                          .captured_at = std::chrono::steady_clock::now()};
}

struct LoopRun {
  Levels levels;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  CaptureThread thread;

  void start(AudioSampleReceiver mic, std::optional<AudioSampleReceiver> system, bool include_mic) {
    // The receivers are parked in a shared pair and moved out only inside the thread, so the
    // lambda holds nothing but a pointer and a flag.
    auto inputs =
        std::make_shared<std::pair<AudioSampleReceiver, std::optional<AudioSampleReceiver>>>(
            std::move(mic), std::move(system));
    thread = CaptureThread::spawn("mk-level-test", [this, inputs, include_mic] {
      preview_loop(levels.emitter(), std::move(inputs->first), std::move(inputs->second), stop,
                   include_mic);
    });
  }
  // Sets the stop flag and joins in the destructor body, before the members are destroyed, so
  // levels outlives the emitter the loop still calls. The join is bounded to 10 s.
  ~LoopRun() {
    stop->store(true);
    EXPECT_TRUE(thread.join_for(std::chrono::seconds(10)));
  }
};

TEST(PreviewLoop, MeasuresEachSideAndZeroesWhatIsMissing) {
  struct Row {
    const char* name;
    bool include_mic;
    bool has_system;
    float mic_expected;
    float system_expected;
  };
  const Row rows[] = {
      {"both sides", true, true, 0.5f, 0.25f},
      {"microphone excluded though it delivers", false, true, 0.0f, 0.25f},
      {"no system receiver", true, false, 0.5f, 0.0f},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [mic_tx, mic_rx] = make_sample_channel();
    auto [sys_tx, sys_rx] = make_sample_channel();
    // Constant blocks: the RMS of a constant is its magnitude.
    for (int i = 0; i < 4; ++i) {
      // Four blocks are queued before the loop starts, so its first window already has data from
      // both sides.
      mic_tx.try_send(block(-0.5f));
      sys_tx.try_send(block(0.25f));
    }
    LoopRun run;
    run.start(std::move(mic_rx), r.has_system ? std::optional(std::move(sys_rx)) : std::nullopt,
              r.include_mic);
    ASSERT_TRUE(run.levels.wait_for([](auto& seen) { return !seen.empty(); }));
    std::lock_guard lock(run.levels.mu);
    // The mic blocks of −0.5 read as 0.5. An excluded microphone reads 0.0 even though its blocks
    // are queued, and a missing system receiver reads 0.0 too.
    EXPECT_NEAR(run.levels.seen.front().first, r.mic_expected, 1e-6);
    EXPECT_NEAR(run.levels.seen.front().second, r.system_expected, 1e-6);
  }
}

TEST(PreviewLoop, AWindowWithoutBlocksReportsZero) {
  auto [mic_tx, mic_rx] = make_sample_channel();
  mic_tx.try_send(block(0.5f));
  LoopRun run;
  run.start(std::move(mic_rx), std::nullopt, true);
  // The first emission measures the block; a later one, with nothing new, is silence.
  ASSERT_TRUE(run.levels.wait_for([](auto& seen) {
    // The first level (over 0.4) measures the single 0.5 block. A later level of exactly 0.0 shows
    // that a window with no new block reports silence.
    return seen.size() >= 2 && seen.front().first > 0.4f && seen.back().first == 0.0f;
  }));
}

TEST(PreviewLoop, EndsWhenStopped) {
  auto [mic_tx, mic_rx] = make_sample_channel();
  auto stop = std::make_shared<std::atomic<bool>>(true);
  // Stopped before the first pass: returns without emitting.
  int emitted = 0;
  // This runs on the test's own thread: with stop already set, the call returns before its first
  // pass and never calls the emitter.
  preview_loop([&](auto, const auto&) { ++emitted; }, std::move(mic_rx), std::nullopt, stop, true);
  EXPECT_EQ(emitted, 0);
}

}  // namespace
}  // namespace mk::audio

// The shared pieces of the capture threads: byte conversion, downmix, level, the sample channel
// and the bounded thread wait.
#include "audio/capture.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mk::audio {
namespace {

// Writes each float's bits least significant byte first, so the bytes are little-endian whatever
// the host's byte order.
std::vector<std::byte> le_bytes(std::initializer_list<float> values) {
  std::vector<std::byte> out(values.size() * 4);
  std::size_t i = 0;
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int b = 0; b < 4; ++b) out[i++] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

TEST(F32FromLeBytes, ReadsLittleEndianAndIgnoresATrailingPartialValue) {
  auto bytes = le_bytes({1.0f, -0.5f, 0.25f});
  // One stray byte, not enough for a fourth float, which must be ignored.
  bytes.push_back(std::byte{0x7f});  // a partial fourth value
  EXPECT_EQ(f32_from_le_bytes(bytes), (std::vector<float>{1.0f, -0.5f, 0.25f}));
  // 4096 zero bytes give 4096 / 4 = 1024 floats.
  EXPECT_EQ(f32_from_le_bytes(std::vector<std::byte>(4096)).size(), 1024u);
}

TEST(DownmixToMono, AveragesEachFrame) {
  struct Row {
    const char* name;
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  // For stereo, (1 + 0) / 2 = 0.5 and (-1 - 0.5) / 2 = -0.75. In the short case the second frame
  // holds only 1.0, and 1.0 / 2 gives 0.5. Zero channels gives an empty result.
  const Row rows[] = {
      {"stereo", {1.0f, 0.0f, -1.0f, -0.5f}, 2, {0.5f, -0.75f}},
      {"opposite channels cancel", {0.8f, -0.8f}, 2, {0.0f}},
      {"mono passes through", {0.1f, 0.2f}, 1, {0.1f, 0.2f}},
      {"short last frame divided by the full count", {0.5f, 0.5f, 1.0f}, 2, {0.5f, 0.5f}},
      {"three channels", {0.3f, 0.3f, 0.3f}, 3, {0.3f}},
      {"no channels", {1.0f}, 0, {}},
      {"empty", {}, 2, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = downmix_to_mono(r.in, r.channels);
    ASSERT_EQ(out.size(), r.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], r.out[i]);
  }
}

TEST(Rms, LevelOfKnownSignals) {
  // 1000 Hz at 48000 samples a second for 48000 samples is exactly 1000 whole cycles, so the RMS
  // comes out at 1/sqrt(2), about 0.7071.
  std::vector<float> sine(48000);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
  }
  struct Row {
    const char* name;
    std::vector<float> samples;
    float expected;
  };
  const Row rows[] = {
      {"empty block", {}, 0.0f},
      {"silence", std::vector<float>(1024, 0.0f), 0.0f},
      {"full-scale square", {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f},
      {"full-scale sine", sine, static_cast<float>(1.0 / std::numbers::sqrt2)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NEAR(rms(r.samples), r.expected, 1e-4);
  }
}

// A one-sample block stamped with the current time.
TimestampedChunk chunk(float v) {
  return TimestampedChunk{.samples = {v}, .captured_at = std::chrono::steady_clock::now()};
}

TEST(SampleChannel, FullChannelDropsAndCountsTheNewBlock) {
  // Capacity 2: two blocks fit and the rest are refused.
  auto [tx, rx] = make_sample_channel(2);
  EXPECT_EQ(tx.try_send(chunk(1)), ChunkSend::Sent);
  EXPECT_EQ(tx.try_send(chunk(2)), ChunkSend::Sent);
  EXPECT_EQ(tx.try_send(chunk(3)), ChunkSend::Full);
  EXPECT_EQ(tx.try_send(chunk(4)), ChunkSend::Full);
  // Each refused block adds one, so 2 after two refusals.
  EXPECT_EQ(rx.dropped()->load(), 2u);
  // Both ends hand out the same counter object.
  EXPECT_EQ(tx.dropped(), rx.dropped());
  // The oldest blocks are kept, in order.
  EXPECT_EQ(rx.try_recv()->samples[0], 1.0f);
  EXPECT_EQ(rx.try_recv()->samples[0], 2.0f);
  EXPECT_FALSE(rx.try_recv());
}

TEST(SampleChannel, ClosesForTheReceiverOnlyWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_sample_channel();
  {
    // A copy of the sender, so two senders are alive while the original is replaced below.
    AudioSampleSender clone = tx;
    EXPECT_EQ(clone.try_send(chunk(1)), ChunkSend::Sent);
    tx = AudioSampleSender();  // the original goes first
    // The copy is still alive, so the channel stays open.
    EXPECT_FALSE(rx.is_finished());
  }
  // Blocks sent before the close are still delivered, then the channel reports its end.
  EXPECT_FALSE(rx.is_finished());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.is_finished());
  // Once the queue is empty, a timed receive reports the channel as closed.
  EXPECT_TRUE(rx.recv_for(std::chrono::milliseconds(1)).closed);
}

TEST(SampleChannel, SenderSeesAConsumerThatWentAway) {
  auto [tx, rx] = make_sample_channel();
  { AudioSampleReceiver gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(chunk(1)), ChunkSend::ConsumerGone);
  EXPECT_EQ(tx.dropped()->load(), 0u);  // not a loss of the consumer's data
  // A default-constructed sender has no consumer at all, so it reports ConsumerGone too.
  EXPECT_EQ(AudioSampleSender().try_send(chunk(1)), ChunkSend::ConsumerGone);
}

TEST(CaptureThread, JoinForJoinsAThreadThatEnds) {
  std::atomic<bool> ran{false};
  auto t = CaptureThread::spawn("mk-test", [&] { ran = true; });
  EXPECT_TRUE(t.join_for(std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
  // A successful join releases the handle.
  EXPECT_FALSE(t.valid());
  // On an empty handle, join_for succeeds at once, even with no time allowed.
  EXPECT_TRUE(t.join_for(std::chrono::seconds(0)));  // empty handle
}

TEST(CaptureThread, AThreadThatThrowsStillCountsAsEnded) {
  // An exception thrown in the thread body still counts as the thread ending.
  auto t = CaptureThread::spawn("mk-test", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(t.join_for(std::chrono::seconds(10)));
}

TEST(CaptureThread, JoinForLeavesAStuckThreadRunningDetached) {
  // Shared so the flag stays alive for the detached thread after this test returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto t = CaptureThread::spawn("mk-test", [release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_FALSE(t.finished());
  // The thread cannot finish within 50 ms, so join_for gives up and returns false.
  EXPECT_FALSE(t.join_for(std::chrono::milliseconds(50)));
  EXPECT_FALSE(t.valid());  // let go: the handle no longer owns it
  release->store(true);     // the detached thread ends on its own
}

}  // namespace
}  // namespace mk::audio

// System-audio capture from a sink's monitor, against a private PulseAudio daemon.
#include "audio/system_capture.hpp"

#include "audio/devices.hpp"
#include "capture_fixture.hpp"

namespace mk::audio::testing {
namespace {

using SystemCapture = CaptureTest;

TEST_F(SystemCapture, HearsWhatIsPlayedIntoTheDefaultOutput) {
  for (const char* id : {"default", ""}) {
    SCOPED_TRACE(id);
    auto [tx, rx] = make_sample_channel();
    PulseMonitorCapture cap;
    ASSERT_TRUE(cap.start(id, std::move(tx)).ok());
    EXPECT_TRUE(cap.is_alive());
    ASSERT_GT(pa_->play_into("spk_a", tone(1000, 0.5)), 0);

    const Heard h = listen(rx);
    ASSERT_GE(h.samples, 12000u);
    EXPECT_NEAR(h.level, 0.5 / std::sqrt(2.0), 0.03);  // a 0.5 sine, averaged from equal channels
    EXPECT_NEAR(h.frequency_hz, 1000, 30);

    EXPECT_TRUE(cap.stop().ok());
    EXPECT_FALSE(cap.is_alive());
    EXPECT_TRUE(drain_until_finished(rx));  // the reader let go of its sender
    pa_->stop_players();
  }
}

TEST_F(SystemCapture, NamedMonitorHearsOnlyItsOwnSink) {
  auto [tx, rx] = make_sample_channel();
  PulseMonitorCapture cap;
  ASSERT_TRUE(cap.start("spk_b.monitor", std::move(tx)).ok());
  pa_->play_into("spk_a", tone(440, 0.5));
  pa_->play_into("spk_b", tone(1000, 0.5));
  const Heard h = listen(rx);
  ASSERT_GE(h.samples, 12000u);
  EXPECT_NEAR(h.frequency_hz, 1000, 30);
}

TEST_F(SystemCapture, StartOnAnUnknownDeviceFails) {
  auto [tx, rx] = make_sample_channel();
  PulseMonitorCapture cap;
  const Status st = cap.start("no_such_sink.monitor", std::move(tx));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Failed to connect to PulseAudio monitor: No such entity");
  EXPECT_FALSE(cap.is_alive());
  EXPECT_TRUE(cap.stop().ok());
}

// A capture on the default monitor stays on the sink it opened on (the server moves the players
// to the new default output, not the recording); the listing names the new default, and a
// capture started again, as the system-audio watch does, hears the new output.
TEST_F(SystemCapture, DefaultOutputChangesMidCapture) {
  pa_->play_into("spk_a", tone(440, 0.5));
  auto [tx, rx] = make_sample_channel();
  PulseMonitorCapture cap;
  ASSERT_TRUE(cap.start("default", tx).ok());
  EXPECT_NEAR(listen(rx).frequency_hz, 440, 20);

  ASSERT_TRUE(pa_->set_default_sink("spk_b"));
  auto list = devices::list_devices();
  ASSERT_TRUE(list.ok());
  for (const auto& d : list->system_outputs) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(d.is_default, d.id == "spk_b.monitor");
  }
  EXPECT_TRUE(cap.is_alive());

  // The server moved the 440 Hz player along to the new default; its tail may still be playing
  // there, and the old channel may still hold blocks of the first capture. Start again on a fresh
  // channel and play the new tone only once the new output is silent.
  pa_->stop_players();
  ASSERT_TRUE(cap.stop().ok());
  auto [tx2, rx2] = make_sample_channel();
  const Status again = cap.start("default", tx2);
  ASSERT_TRUE(again.ok()) << again.error().text();
  ASSERT_TRUE(wait_for_silence(rx2));
  pa_->play_into("spk_b", tone(1000, 0.5));
  const Heard after = listen(rx2);
  ASSERT_GE(after.samples, 12000u);
  EXPECT_NEAR(after.frequency_hz, 1000, 30);
}

// The server dies: the reader stays alive, trying to open the source again, until stopped; the
// stop ends that loop and lets go of the sender.
TEST_F(SystemCapture, DaemonKilledMidCaptureKeepsReconnectingUntilStopped) {
  auto [tx, rx] = make_sample_channel();
  PulseMonitorCapture cap;
  ASSERT_TRUE(cap.start("default", std::move(tx)).ok());
  pa_->play_into("spk_a", tone(1000, 0.5));
  ASSERT_GT(listen(rx, 4800).samples, 0u);

  pa_->kill();
  EXPECT_TRUE(wait_log("PulseAudio read error: "));
  EXPECT_TRUE(wait_log("System capture reopen of @DEFAULT_MONITOR@ failed, retrying: "));
  EXPECT_TRUE(cap.is_alive()) << "the reader ended instead of reconnecting";
  EXPECT_TRUE(cap.stop().ok());
  EXPECT_FALSE(cap.is_alive());
  EXPECT_TRUE(drain_until_finished(rx));
  EXPECT_EQ(count_log("PulseAudio read error: "), 1u);
  EXPECT_EQ(count_log("System capture reopen of @DEFAULT_MONITOR@ failed"), 1u);
  EXPECT_EQ(count_log("System capture gave up"), 0u);
}

// The server dies and starts again: the same capture, with no new start, hears the output again
// on the same channel, reporting the loss and the reopening once each.
TEST_F(SystemCapture, DaemonRestartedMidCaptureSameCaptureHearsAgain) {
  for (const char* id : {"default", "spk_a.monitor"}) {
    SCOPED_TRACE(id);
    auto [tx, rx] = make_sample_channel();
    PulseMonitorCapture cap(std::chrono::minutes(2));  // a loaded machine restarts slowly
    ASSERT_TRUE(cap.start(id, std::move(tx)).ok());
    pa_->play_into("spk_a", tone(440, 0.5));
    EXPECT_NEAR(listen(rx, 4800).frequency_hz, 440, 20);

    const std::size_t errors_before = count_log("PulseAudio read error: ");
    const std::size_t reopened_before = count_log("System capture reopened after ");
    pa_->kill();
    EXPECT_TRUE(eventually([&] { return count_log("PulseAudio read error: ") > errors_before; }));
    ASSERT_TRUE(pa_->restart()) << test::PulseDaemon::last_error();
    EXPECT_TRUE(
        eventually([&] { return count_log("System capture reopened after ") > reopened_before; }));
    EXPECT_TRUE(cap.is_alive());

    // Blocks from before the kill may still wait in the channel: a new tone tells them apart.
    ASSERT_TRUE(wait_for_silence(rx));
    ASSERT_GT(pa_->play_into("spk_a", tone(1000, 0.5)), 0);
    const Heard h = listen(rx);
    ASSERT_GE(h.samples, 12000u) << "not heard again after the restart";
    EXPECT_NEAR(h.frequency_hz, 1000, 30);
    EXPECT_TRUE(cap.is_alive());
    EXPECT_EQ(count_log("PulseAudio read error: "), errors_before + 1);
    EXPECT_EQ(count_log("System capture reopened after "), reopened_before + 1);

    EXPECT_TRUE(cap.stop().ok());
    EXPECT_TRUE(drain_until_finished(rx));
    pa_->stop_players();
  }
}

// A source that cannot be opened again for the reader's whole patience ends the reader, so its
// owner sees it not alive and decides what comes next.
TEST_F(SystemCapture, SourceThatStaysAwayEndsTheReaderAfterItsPatience) {
  auto [tx, rx] = make_sample_channel();
  PulseMonitorCapture cap(std::chrono::milliseconds(300));
  ASSERT_TRUE(cap.start("spk_a.monitor", std::move(tx)).ok());
  ASSERT_GT(listen(rx, 1024, -1.0f).samples, 0u);  // running, silence is enough

  pa_->kill();
  EXPECT_TRUE(wait_log("System capture gave up reopening spk_a.monitor after 300 ms: "));
  EXPECT_TRUE(eventually([&] { return !cap.is_alive(); }));
  EXPECT_TRUE(drain_until_finished(rx));
  EXPECT_TRUE(cap.stop().ok());
  EXPECT_EQ(count_log("PulseAudio read error: "), 1u);
}

// A server that stops answering (SIGSTOP) hangs neither a stop nor a start.
TEST_F(SystemCapture, StalledServerNeverHangsStartOrStop) {
  auto [tx, rx] = make_sample_channel();
  PulseMonitorCapture cap;
  ASSERT_TRUE(cap.start("default", tx).ok());
  ASSERT_GT(listen(rx, 1024, -1.0f).samples, 0u);  // running, silence is enough
  pa_->pause();
  EXPECT_TRUE(cap.stop().ok());
  EXPECT_FALSE(cap.is_alive());

  const Status st = cap.start("default", tx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Failed to connect to PulseAudio monitor: Timeout");
  pa_->resume();
}

TEST_F(SystemCapture, ReceiverThatNeverDrainsCostsCountedBlocks) {
  auto [tx, rx] = make_sample_channel(4);
  PulseMonitorCapture cap;
  ASSERT_TRUE(cap.start("default", std::move(tx)).ok());
  EXPECT_TRUE(eventually([&] { return rx.dropped()->load() >= 3; }));
  EXPECT_TRUE(cap.is_alive());
  EXPECT_EQ(rx.size(), 4u);
  EXPECT_TRUE(cap.stop().ok());
}

TEST_F(SystemCapture, ListSourcesNamesMonitorsAfterTheirSinks) {
  PulseMonitorCapture cap;
  auto sources = cap.list_sources();
  ASSERT_TRUE(sources.ok());
  ASSERT_GE(sources->size(), 4u);
  EXPECT_EQ((*sources)[0],
            (AudioSource{"@DEFAULT_MONITOR@", "Default Output (Monitor)", 48000, 2, true}));
  EXPECT_EQ((*sources)[1],
            (AudioSource{"spk_a.monitor", "Test Speakers A (Monitor)", 48000, 2, false}));
  EXPECT_EQ((*sources)[2],
            (AudioSource{"spk_b.monitor", "Test Speakers B (Monitor)", 48000, 2, false}));
  for (const auto& s : *sources) EXPECT_NE(s.id, "test_mic") << "a microphone is no monitor";

  pa_->kill();
  sources = cap.list_sources();
  ASSERT_TRUE(sources.ok());
  EXPECT_EQ(
      *sources,
      (std::vector<AudioSource>{{"@DEFAULT_MONITOR@", "System Audio (Monitor)", 48000, 2, true}}));
  EXPECT_TRUE(wait_log("PA introspect failed, using default monitor: "));
}

}  // namespace
}  // namespace mk::audio::testing

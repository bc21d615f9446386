// The microphone capture thread against a private PulseAudio daemon's virtual microphone.
#include "audio/mic_capture.hpp"

#include "capture_fixture.hpp"

namespace mk::audio::testing {
namespace {

using MicCapture = CaptureTest;

// One started microphone thread and everything it shares.
struct MicRun {
  AudioSampleReceiver rx;
  std::optional<rt::OneShotReceiver<Result<std::uint32_t>>> reply;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> rate =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<SharedText> pending = std::make_shared<SharedText>();
  std::shared_ptr<SharedText> blocked;
  std::shared_ptr<LockedCell<std::string>> current = std::make_shared<LockedCell<std::string>>();
  CaptureThread thread;

  MicRun(const std::string& device, EmitFn emit,
         std::shared_ptr<SharedText> blocked_cell = std::make_shared<SharedText>())
      : blocked(std::move(blocked_cell)) {
    auto [tx, channel_rx] = make_sample_channel();
    rx = std::move(channel_rx);
    auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint32_t>>();
    reply.emplace(std::move(reply_rx));
    thread = start_mic_capture(MicCaptureParams{.sender = std::move(tx),
                                                .reply = std::move(reply_tx),
                                                .device_id = device,
                                                .stop = stop,
                                                .rate = rate,
                                                .pending_switch = pending,
                                                .blocked = blocked,
                                                .current_device = current,
                                                .emit = std::move(emit)});
  }

  // The start reply, waited for at most 10 s.
  std::optional<Result<std::uint32_t>> wait_reply() {
    return reply->recv_for(std::chrono::seconds(10)).value;
  }

  ~MicRun() {
    stop->store(true);
    EXPECT_TRUE(join_with_grace(thread));
  }
};

// Page events seen by a recording's emitter.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // event, payload JSON
  EmitFn emitter() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(event), payload.dump());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST_F(MicCapture, HearsTheChosenMicrophone) {
  struct Row {
    const char* device;
    const char* logged;
  };
  const Row rows[] = {{"default", "Mic capture (PA Simple): (default) @ 48000Hz, mono"},
                      {"", "Mic capture (PA Simple): (default) @ 48000Hz, mono"},
                      {"test_mic", "Mic capture (PA Simple): test_mic @ 48000Hz, mono"}};
  ASSERT_GT(pa_->play_into_mic(tone(440, 0.5)), 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.device);
    Events events;
    MicRun mic(r.device, events.emitter());
    auto reply = mic.wait_reply();
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->value(), 48000u);
    EXPECT_EQ(mic.rate->load(), 48000u);
    EXPECT_TRUE(wait_log(r.logged));

    const Heard h = listen(mic.rx);
    ASSERT_GE(h.samples, 12000u);
    EXPECT_NEAR(h.level, 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(h.frequency_hz, 440, 15);

    mic.stop->store(true);
    EXPECT_TRUE(join_with_grace(mic.thread));
    EXPECT_TRUE(drain_until_finished(mic.rx));
    EXPECT_EQ(events.size(), 0u);
    EXPECT_FALSE(mic.blocked->get());
  }
}

TEST_F(MicCapture, MissingMicrophoneIsReportedBlockedOnce) {
  const std::string details = "Failed to open PA mic source: No such entity";
  auto blocked = std::make_shared<SharedText>();
  Events events;
  {
    MicRun mic("no_such_mic", events.emitter(), blocked);
    auto reply = mic.wait_reply();
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->value(), 0u);
    EXPECT_TRUE(join_with_grace(mic.thread));  // ends on its own right after the reply
    EXPECT_TRUE(drain_until_finished(mic.rx));
    EXPECT_EQ(mic.rate->load(), 0u);
  }
  EXPECT_EQ(blocked->get(), details);
  EXPECT_TRUE(wait_log(details + "; recording without microphone"));
  {
    std::lock_guard lock(events.mu);
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].first, "recording-mic-blocked");
    EXPECT_EQ(events.seen[0].second, R"({"blocked":true,"details":")" + details + R"("})");
  }
  // The same text again: the cell keeps it, the page is not told twice.
  {
    MicRun again("no_such_mic", events.emitter(), blocked);
    ASSERT_TRUE(again.wait_reply());
  }
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(blocked->get(), details);
}

TEST_F(MicCapture, SwitchIsDoneOnlyOnceTheNewDeviceOpens) {
  pa_->play_into_mic(tone(440, 0.5));
  pa_->play_into("spk_b", tone(1000, 0.5));
  MicRun mic("default", EmitFn{});
  ASSERT_TRUE(mic.wait_reply());
  EXPECT_EQ(mic.current->get(), "default");
  EXPECT_NEAR(listen(mic.rx).frequency_hz, 440, 15);

  mic.pending->set("spk_b.monitor");
  ASSERT_TRUE(eventually([&] { return mic.current->get() == "spk_b.monitor"; }));
  while (mic.rx.try_recv()) {
  }  // what the old microphone sent before the switch was reported
  EXPECT_NEAR(listen(mic.rx).frequency_hz, 1000, 30);

  mic.pending->set("no_such_mic");
  EXPECT_TRUE(wait_log("Mic switch to no_such_mic failed, staying on spk_b.monitor"));
  EXPECT_EQ(mic.current->get(), "spk_b.monitor");  // not reported as done
  EXPECT_FALSE(mic.blocked->get());                // the old microphone still works
  const Heard still = listen(mic.rx);
  ASSERT_GE(still.samples, 12000u);
  EXPECT_NEAR(still.frequency_hz, 1000, 30);
}

// The sound server dies and, a while later, starts again: the thread keeps trying (one log line
// for the loss, one for the failed attempts), opens the microphone again by itself and hears
// what plays now; a stop still ends it and closes the channel.
TEST_F(MicCapture, DaemonKilledMidCaptureIsReopenedOnceItIsBack) {
  pa_->play_into_mic(tone(440, 0.5));
  MicRun mic("test_mic", EmitFn{});
  ASSERT_TRUE(mic.wait_reply());
  EXPECT_NEAR(listen(mic.rx, 4800).frequency_hz, 440, 15);

  pa_->kill();
  EXPECT_TRUE(wait_log("PA mic read error: "));
  EXPECT_TRUE(wait_log("Mic reopen of test_mic failed, retrying: "));
  EXPECT_FALSE(mic.thread.finished());

  ASSERT_TRUE(pa_->restart()) << test::PulseDaemon::last_error();
  EXPECT_TRUE(wait_log("Mic capture reopened after "));
  // Blocks from before the kill may still wait in the channel: a new tone tells them apart.
  ASSERT_TRUE(wait_for_silence(mic.rx));
  ASSERT_GT(pa_->play_into_mic(tone(1000, 0.5), 20), 0);
  const Heard again = listen(mic.rx);
  ASSERT_GE(again.samples, 12000u);
  EXPECT_NEAR(again.frequency_hz, 1000, 30);
  EXPECT_EQ(mic.current->get(), "test_mic");

  mic.stop->store(true);
  EXPECT_TRUE(join_with_grace(mic.thread));
  EXPECT_TRUE(drain_until_finished(mic.rx));
  EXPECT_EQ(count_log("PA mic read error: "), 1u);
  EXPECT_EQ(count_log("Mic reopen of "), 1u);
}

TEST_F(MicCapture, ConsumerSlowerThanTheDeviceCostsCountedBlocks) {
  MicRun mic("default", EmitFn{});
  ASSERT_TRUE(mic.wait_reply());
  EXPECT_TRUE(eventually([&] { return mic.rx.dropped()->load() >= 2; }));
  EXPECT_EQ(mic.rx.size(), kCaptureChannelBlocks);
}

// A server that stops answering (SIGSTOP) neither hangs a stop nor an open.
TEST_F(MicCapture, StalledServerNeverHangsTheThread) {
  MicRun running("default", EmitFn{});
  ASSERT_TRUE(running.wait_reply());
  pa_->pause();

  MicRun opening("default", EmitFn{});
  EXPECT_TRUE(opening.reply->recv_for(std::chrono::milliseconds(300)).timed_out());

  running.stop->store(true);
  opening.stop->store(true);
  EXPECT_TRUE(join_with_grace(running.thread));
  EXPECT_TRUE(join_with_grace(opening.thread));
  EXPECT_FALSE(opening.blocked->get()) << "a stopped open is not a blocked microphone";
  pa_->resume();
}

}  // namespace
}  // namespace mk::audio::testing

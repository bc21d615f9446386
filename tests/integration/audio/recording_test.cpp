// Whole recordings against a private PulseAudio daemon: tones played into null sinks and a
// virtual microphone, the MP3 decoded with ffmpeg while and after recording.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "audio/devices.hpp"
#include "audio/session.hpp"
#include "audio/system_watch.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_daemon.hpp"
#include "unit/audio/fake_host.hpp"
#include "unit/audio/mp3_decode.hpp"

namespace mk::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::decode_mp3;
using testing::rms_of;

constexpr std::size_t kRate = 48000;

// The tone's frequency over [begin, end) of `x`: the median period between rising passes through
// a band around zero (a quarter of the stretch's RMS wide). A jitter buffer that ran dry for a few
// ms on a loaded machine, and the coder's noise in that gap, spoil a few periods, not the median,
// as they would a plain count of zero crossings. 0 with fewer than 10 periods.
double frequency(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  end = std::min(end, x.size());
  const double band = 0.25 * rms_of(x, begin, end);
  std::vector<double> rises;  // sub-sample instants
  bool high = true;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (high && x[i] < -band) {
      high = false;
    } else if (!high && x[i] > band) {
      high = true;
      rises.push_back(static_cast<double>(i - 1) + (band - x[i - 1]) / (x[i] - x[i - 1]));
    }
  }
  if (rises.size() < 11) return 0;
  std::vector<double> periods;
  for (std::size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return kRate / periods[periods.size() / 2];
}

double db(double v) { return 20 * std::log10(std::max(v, 1e-9)); }

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    pa_ = test::PulseDaemon::start();
    ASSERT_TRUE(pa_) << test::PulseDaemon::last_error();
    dir_ = test::make_temp_dir("mk-recorder-test");
    plan_.max_recording_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    plan_.free_plan = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override {
    pa_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  Result<std::unique_ptr<RecordingSession>> start(bool include_mic, std::string system_id) {
    RecordingOptions o;
    o.include_mic = include_mic;
    o.system_device_id = std::move(system_id);
    o.mic_device_id = "test_mic";
    return RecordingSession::start(o, dir_ / "drafts", host_, plan_, free_disk_);
  }

  fs::path tone(double freq, double amp, double seconds) {
    const auto p =
        dir_ / ("tone-" + std::to_string(int(freq)) + "-" + std::to_string(seconds) + ".wav");
    if (!fs::exists(p)) test::write_sine_wav(p, freq, amp, seconds);
    return p;
  }

  // Waits for `ms` of recorded time, at most `limit`.
  bool wait_recorded(const RecordingSession& s, std::uint64_t ms,
                     std::chrono::seconds limit = 30s) {
    return host_->wait_for([&](const auto&) { return s.elapsed_ms() >= ms; }, limit) ||
           s.elapsed_ms() >= ms;
  }

  // Waits (at most 20 s) for an "audio-level" event, emitted from now on, whose system level
  // `pred` accepts; the recorded ms at that moment, or none. The event repeats the level of the
  // last block that came, whichever capture it came from. A null sink's monitor delivers what
  // the player (2 s of buffer) put in about two seconds late, so sound is waited for, not timed.
  template <class Pred>
  std::optional<std::uint64_t> wait_system_level(const RecordingSession& s, Pred pred) {
    const std::size_t skip = host_->events().size();
    std::optional<std::uint64_t> at;
    host_->wait_for(
        [&](const std::vector<testing::FakeHost::Event>& evs) {
          for (std::size_t i = skip; i < evs.size(); ++i)
            if (evs[i].name == "audio-level" && pred(evs[i].payload["system"].get<double>())) {
              at = s.elapsed_ms();
              return true;
            }
          return false;
        },
        20s);
    return at;
  }
  std::optional<std::uint64_t> wait_system_sound(const RecordingSession& s, double level = 0.1) {
    return wait_system_level(s, [level](double v) { return v > level; });
  }
  std::optional<std::uint64_t> wait_system_quiet(const RecordingSession& s) {
    return wait_system_level(s, [](double v) { return v < 0.01; });
  }

  // Waits until the events hold a "recording-device-lost" with this payload.
  bool wait_lost(const std::string& kind, bool lost) {
    const nlohmann::ordered_json want = {{"kind", kind}, {"lost", lost}};
    return host_->wait_for(
        [&](const std::vector<testing::FakeHost::Event>& evs) {
          for (const auto& e : evs)
            if (e.name == "recording-device-lost" && e.payload == want) return true;
          return false;
        },
        20s);
  }

  mk::testing::LogCapture logs_;
  std::unique_ptr<test::PulseDaemon> pa_;
  fs::path dir_;
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  PlanLimitHandles plan_;
  std::shared_ptr<std::atomic<std::uint64_t>> free_disk_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// 2 s of a 1000 Hz tone into the default output during a recording with the microphone: the
// file is as long as the recorded time, the tone is there while it played and silence after.
// Meanwhile every copy of the growing file decodes cleanly and is longer than the last.
TEST_F(Recording, KnownInputHasTheRightLengthAndContent) {
  auto s = start(true, "default");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  RecordingSession& session = **s;
  ASSERT_GT(pa_->play_into("spk_a", tone(1000, 0.5, 2.0)), 0);
  const auto onset = wait_system_sound(session);
  ASSERT_TRUE(onset.has_value());

  std::size_t last_len = 0;
  for (std::uint64_t ms = *onset + 1000; ms <= *onset + 4000; ms += 1000) {
    ASSERT_TRUE(wait_recorded(session, ms));
    if (ms < 2000) continue;  // the chain's look-ahead holds the first 1.5 s back
    SCOPED_TRACE("copy at " + std::to_string(ms) + " ms");
    const fs::path copy = dir_ / "copy.mp3";
    fs::copy_file(session.output_path(), copy, fs::copy_options::overwrite_existing);
    const auto d = decode_mp3(copy);
    EXPECT_TRUE(d.ran);
    EXPECT_EQ(d.errors, "");
    EXPECT_GT(d.left.size(), last_len);
    last_len = d.left.size();
  }
  auto path = std::move(session).stop();
  ASSERT_TRUE(path.ok()) << path.error().debug();

  const auto d = decode_mp3(*path);
  ASSERT_TRUE(d.ran);
  EXPECT_EQ(d.errors, "");
  const std::uint64_t recorded_ms =
      host_->events("recording-progress").back().payload["elapsed_ms"];
  EXPECT_GE(d.left.size(), recorded_ms * 48);
  EXPECT_LE(d.left.size(), recorded_ms * 48 + 3 * 1152);
  EXPECT_EQ(host_->events("recording-progress").back().payload["file_size_bytes"],
            fs::file_size(*path));

  // While the tone played, and on both channels alike.
  const std::size_t on = *onset * 48;
  const double tone_level = rms_of(d.left, on + kRate * 3 / 10, on + kRate * 15 / 10);
  EXPECT_GT(db(tone_level), -30.0);
  EXPECT_LT(db(tone_level), -1.0);
  EXPECT_NEAR(frequency(d.left, on + kRate * 3 / 10, on + kRate * 15 / 10), 1000, 30);
  EXPECT_NEAR(rms_of(d.right, on + kRate * 3 / 10, on + kRate * 15 / 10), tone_level, 0.01);
  // After it ended: silence (the virtual microphone hears nothing either).
  EXPECT_LT(db(rms_of(d.left, on + kRate * 28 / 10, on + kRate * 38 / 10)), -50.0);
}

// The user switches outputs: the watch sees the new default and follows it, as the recording
// commands' watch does every 2 s; the recording hears the first output, then the second.
TEST_F(Recording, DefaultOutputChangesMidRecording) {
  const pid_t first = pa_->play_into("spk_a", tone(440, 0.5, 20));
  ASSERT_GT(first, 0);
  pa_->play_into("spk_b", tone(1000, 0.5, 20));
  auto s = start(false, "default");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  RecordingSession& session = **s;
  const auto onset = wait_system_sound(session);
  ASSERT_TRUE(onset.has_value());
  ASSERT_TRUE(wait_recorded(session, *onset + 1500));

  // The server moves every player that follows the default output along to the new default, so
  // the first output falls silent before the switch, and the recording hears that silence: the
  // next sound can then only come from the new capture. (Not reaped here: the daemon's
  // `stop_players` reaps it, so its pid cannot be reused meanwhile.)
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(wait_system_quiet(session).has_value());
  ASSERT_TRUE(pa_->set_default_sink("spk_b"));
  auto list = devices::list_devices();
  ASSERT_TRUE(list.ok());
  system_watch::SystemWatchInput in;
  for (const auto& d : list->system_outputs)
    if (d.is_default) in.default_source = d.id;
  in.last_default = "spk_a.monitor";
  in.current = session.current_system_id();
  in.capture_alive = session.system_capture_alive();
  const auto decision = system_watch::decide(in);
  ASSERT_EQ(decision.kind, system_watch::SystemWatchDecision::Kind::FollowDefault);
  EXPECT_EQ(decision.device_id, "spk_b.monitor");
  ASSERT_TRUE(session.switch_system_device(decision.device_id).ok());
  EXPECT_EQ(session.current_system_id(), "spk_b.monitor");
  const auto switched = wait_system_sound(session);
  ASSERT_TRUE(switched.has_value());
  ASSERT_TRUE(wait_recorded(session, *switched + 1500));
  auto path = std::move(session).stop();
  ASSERT_TRUE(path.ok());
  const auto d = decode_mp3(*path);
  ASSERT_TRUE(d.ran);
  EXPECT_NEAR(frequency(d.left, (*onset + 300) * 48, (*onset + 1300) * 48), 440, 20);
  const std::size_t after = (*switched + 300) * 48;
  EXPECT_NEAR(frequency(d.left, after, after + kRate), 1000, 30);
  EXPECT_GT(db(rms_of(d.left, after, after + kRate)), -30.0);
}

// The sound server dies mid-recording: both sources are reported lost, the recording goes on
// (silence on the timeline), stop returns, and the file is playable to its end.
TEST_F(Recording, ServerKilledMidRecording) {
  pa_->play_into("spk_a", tone(1000, 0.5, 20));
  auto s = start(true, "default");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  RecordingSession& session = **s;
  const auto onset = wait_system_sound(session);
  ASSERT_TRUE(onset.has_value());
  ASSERT_TRUE(wait_recorded(session, *onset + 1000));
  pa_->kill();
  EXPECT_TRUE(wait_lost("system", true));
  EXPECT_TRUE(wait_lost("mic", true));
  const std::uint64_t killed_at = session.elapsed_ms();
  ASSERT_TRUE(wait_recorded(session, killed_at + 2000));
  EXPECT_FALSE(session.system_capture_alive());
  EXPECT_FALSE(session.processing_failed());

  auto path = std::move(session).stop();
  ASSERT_TRUE(path.ok()) << path.error().debug();
  const auto d = decode_mp3(*path);
  ASSERT_TRUE(d.ran);
  EXPECT_EQ(d.errors, "");
  const std::uint64_t recorded_ms =
      host_->events("recording-progress").back().payload["elapsed_ms"];
  EXPECT_GE(d.left.size(), recorded_ms * 48);
  EXPECT_GT(db(rms_of(d.left, (*onset + 300) * 48, (*onset + 800) * 48)),
            -30.0);  // before the crash
}

// A server that stops answering (SIGSTOP) without closing its sockets: stop still returns, since
// every wait on a capture thread is bounded, and the file is finished.
TEST_F(Recording, StalledServerDoesNotHangStop) {
  auto s = start(true, "default");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  ASSERT_TRUE(wait_recorded(**s, 1500));
  pa_->pause();
  std::shared_ptr<RecordingSession> session(std::move(*s));
  auto stopped = std::async(std::launch::async, [session] { return std::move(*session).stop(); });
  const bool returned = stopped.wait_for(60s) == std::future_status::ready;
  pa_->resume();
  ASSERT_TRUE(returned) << "stop hung on a stalled server";
  auto path = stopped.get();
  ASSERT_TRUE(path.ok()) << path.error().debug();
  const auto d = decode_mp3(*path);
  EXPECT_TRUE(d.ran);
  EXPECT_EQ(d.errors, "");
}

}  // namespace
}  // namespace mk::audio

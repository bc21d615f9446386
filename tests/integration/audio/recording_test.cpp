// Whole recordings against a private PulseAudio daemon: tones played into null sinks and a
// virtual microphone, the MP3 decoded with ffmpeg while and after recording.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/devices.hpp"
#include "audio/dsp/timeline.hpp"
#include "audio/options.hpp"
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
using testing::tone_amplitude;

constexpr std::size_t kRate = 48000;
// How far the recorded time (what the file holds) trails the clock while recording.
constexpr std::uint64_t kHoldBackMs = timeline::kHoldBackSamples / 48;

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

// Which 20 ms windows of x, from `begin_ms` on, hear the `freq` tone.
constexpr std::uint64_t kWindowMs = 20;
std::vector<bool> tone_windows(const std::vector<float>& x, double freq, std::uint64_t begin_ms,
                               std::uint64_t end_ms = UINT64_MAX) {
  constexpr double kHeard = 0.01;  // silence decodes to about 0.0001
  std::vector<bool> heard;
  for (std::uint64_t ms = begin_ms; ms < end_ms && (ms + kWindowMs) * 48 <= x.size();
       ms += kWindowMs)
    heard.push_back(tone_amplitude(x, ms * 48, (ms + kWindowMs) * 48, freq) >= kHeard);
  return heard;
}

// The share of [begin_ms, end_ms) in which the tone is heard. A player starved on a loaded
// machine leaves short holes that are no loss of the capture.
double tone_share(const std::vector<float>& x, double freq, std::uint64_t begin_ms,
                  std::uint64_t end_ms) {
  const auto heard = tone_windows(x, freq, begin_ms, end_ms);
  if (heard.empty()) return 0;
  return static_cast<double>(std::count(heard.begin(), heard.end(), true)) /
         static_cast<double>(heard.size());
}

// The first ms at or after `from_ms` from which the tone is heard in at least half of the next
// 500 ms, starting with a heard window, or none.
std::optional<std::uint64_t> tone_back_at(const std::vector<float>& x, double freq,
                                          std::uint64_t from_ms) {
  constexpr std::size_t kSpan = 500 / kWindowMs;
  const auto heard = tone_windows(x, freq, from_ms);
  for (std::size_t i = 0; i + kSpan <= heard.size(); ++i) {
    if (heard[i] && 2 * static_cast<std::size_t>(
                            std::count(heard.begin() + i, heard.begin() + i + kSpan, true)) >=
                        kSpan)
      return from_ms + i * kWindowMs;
  }
  return std::nullopt;
}

// A tone that steps up in pitch every 100 ms and starts over after 40 steps: a 100 ms window of a
// recording tells which moment of the playing it holds (within the 4 s cycle).
struct SteppedTone {
  static constexpr std::size_t kStepSamples = kRate / 10;
  static constexpr int kSteps = 40;
  double base_hz;
  double step_hz;

  double hz(int step) const { return base_hz + step_hz * step; }

  fs::path write(const fs::path& path, double seconds, double amplitude) const {
    double phase = 0;  // carried across the steps, so a step change makes no click
    return test::write_wav(path, static_cast<std::size_t>(seconds * kRate), [&](std::size_t i) {
      phase += 2 * M_PI * hz(static_cast<int>(i / kStepSamples % kSteps)) / kRate;
      return amplitude * std::sin(phase);
    });
  }

  // The step heard loudest in x[begin, begin + 100 ms), or -1 when none is heard.
  int heard(const std::vector<float>& x, std::size_t begin) const {
    int best = -1;
    double best_amplitude = 0.01;  // silence decodes to about 0.0001
    for (int step = 0; step < kSteps; ++step) {
      const double a = tone_amplitude(x, begin, begin + kStepSamples, hz(step));
      if (a > best_amplitude) {
        best_amplitude = a;
        best = step;
      }
    }
    return best;
  }
};

// How many steps `later` is after `earlier` on the cycle, from -20 to 19.
int steps_after(int earlier, int later) {
  const int n = SteppedTone::kSteps;
  return ((later - earlier) % n + n + n / 2) % n - n / 2;
}

// What a source plays, as a capture of its own hears it, with the instant of every sample: the
// reference a recording of the same source is held against.
class Listener {
 public:
  explicit Listener(const std::string& source) {
    auto [tx, rx] = make_sample_channel();
    started_ = capture_.start(source, std::move(tx)).ok();
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (!done_.load()) {
        auto got = rx.recv_for(50ms);
        if (got.closed) return;
        if (!got.value) continue;
        std::lock_guard lock(mu_);
        samples_.insert(samples_.end(), got.value->samples.begin(), got.value->samples.end());
        reads_.push_back({samples_.size(), got.value->captured_at});
      }
    });
  }
  ~Listener() {
    done_.store(true);
    (void)capture_.stop();
    thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool started() const { return started_; }

  // The step of `tone` in the last 100 ms heard, or -1.
  int latest_step(const SteppedTone& tone) const {
    std::lock_guard lock(mu_);
    if (samples_.size() < SteppedTone::kStepSamples) return -1;
    return tone.heard(samples_, samples_.size() - SteppedTone::kStepSamples);
  }

  // The step of `tone` heard in the 100 ms before `at`, or -1 when nothing was heard there or
  // that stretch is not heard yet. A read returns once its block has played, or later when the
  // thread was kept waiting: the read that came soonest after its block tells best what had
  // played by `at`.
  int step_before(const SteppedTone& tone, std::chrono::steady_clock::time_point at) const {
    std::lock_guard lock(mu_);
    if (reads_.empty() || reads_.back().at < at) return -1;
    double end = 0;
    for (const Read& r : reads_)
      end = std::max(end, static_cast<double>(r.samples) -
                              std::chrono::duration<double>(r.at - at).count() * kRate);
    const auto whole = static_cast<std::size_t>(end);
    if (whole < SteppedTone::kStepSamples) return -1;
    return tone.heard(samples_, whole - SteppedTone::kStepSamples);
  }

 private:
  PulseMonitorCapture capture_;
  bool started_ = false;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  struct Read {
    std::size_t samples;  // heard in all once the read returned
    std::chrono::steady_clock::time_point at;
  };
  std::vector<float> samples_;  // guarded by mu_
  std::vector<Read> reads_;     // guarded by mu_
  std::thread thread_;
};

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

  // The options as the pages send them: with the microphone off its id is null.
  Result<std::unique_ptr<RecordingSession>> start(bool include_mic, std::string system_id) {
    const nlohmann::json opts = {
        {"include_mic", include_mic},
        {"system_device_id", std::move(system_id)},
        {"mic_device_id", include_mic ? nlohmann::json("test_mic") : nlohmann::json()}};
    auto o = read_recording_options(opts);
    if (!o.ok()) return AppError::internal(o.error().message);
    return RecordingSession::start(o.value(), dir_ / "drafts", host_, plan_, free_disk_);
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

  // Waits until the events from the `skip`th on hold a "recording-device-lost" with this payload.
  bool wait_lost(const std::string& kind, bool lost, std::size_t skip = 0) {
    const nlohmann::ordered_json want = {{"kind", kind}, {"lost", lost}};
    return host_->wait_for(
        [&](const std::vector<testing::FakeHost::Event>& evs) {
          for (std::size_t i = skip; i < evs.size(); ++i)
            if (evs[i].name == "recording-device-lost" && evs[i].payload == want) return true;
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

// The other party speaks from the moment the user presses start, and the user speaks up to the
// moment of stop: the file starts with what both sides played when the recording started and
// ends with what they played when it stopped. Each side plays a tone stepping every 100 ms; a
// capture of each source beside the recording tells which step played when. (Both sources play
// for a while first: a null sink that nobody listened to renders two seconds at once and gives
// its monitor nothing new until they have passed, whoever connects meanwhile.)
TEST_F(Recording, BothSidesFromTheFirstInstantToTheLast) {
  struct Side {
    std::string name;
    std::string source;
    SteppedTone tone;
  };
  const Side sides[] = {{"system", "spk_a.monitor", {1000, 100}},
                        {"mic", pa_->options().mic_source, {200, 15}}};
  ASSERT_GT(pa_->play_into("spk_a", sides[0].tone.write(dir_ / "sys.wav", 60, 0.5), 200), 0);
  ASSERT_GT(pa_->play_into_mic(sides[1].tone.write(dir_ / "mic.wav", 60, 0.5), 200), 0);
  std::vector<std::unique_ptr<Listener>> listeners;
  for (const auto& side : sides) {
    listeners.push_back(std::make_unique<Listener>(side.source));
    ASSERT_TRUE(listeners.back()->started()) << side.name;
  }
  const auto heard_deadline = std::chrono::steady_clock::now() + 20s;
  auto all_heard = [&] {
    for (std::size_t i = 0; i < listeners.size(); ++i)
      if (listeners[i]->latest_step(sides[i].tone) < 0) return false;
    return true;
  };
  while (!all_heard()) {
    ASSERT_LT(std::chrono::steady_clock::now(), heard_deadline) << "the players never sounded";
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);  // both sides well into their playing

  const auto pressed_at = std::chrono::steady_clock::now();
  auto s = start(true, "spk_a.monitor");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  const auto start_took = std::chrono::steady_clock::now() - pressed_at;
  ASSERT_TRUE(wait_recorded(**s, 3000));
  const auto stopped_at = std::chrono::steady_clock::now();
  auto path = std::move(**s).stop();
  ASSERT_TRUE(path.ok()) << path.error().debug();
  std::this_thread::sleep_for(300ms);  // the listeners hear up to the stop and a little beyond

  const auto d = decode_mp3(*path);
  ASSERT_TRUE(d.ran);
  // The last stretch recorded ends at the recorded time (the coder's padding follows it).
  const std::uint64_t recorded_ms =
      host_->events("recording-progress").back().payload["elapsed_ms"];
  ASSERT_GE(recorded_ms, 3000u);
  ASSERT_GE(d.left.size(), recorded_ms * 48);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const Side& side = sides[i];
    SCOPED_TRACE(side.name);
    // The first second holds the side: in at least half of its windows, as a machine loaded far
    // past its cores starves players and jitter buffers for moments (a lost start is heard in
    // none).
    int heard = 0;
    for (std::size_t w = 0; w < 10; ++w)
      heard += side.tone.heard(d.left, w * SteppedTone::kStepSamples) >= 0 ? 1 : 0;
    EXPECT_GE(heard, 5);

    // The file starts with what played when start was called, but for the start itself: the
    // devices open (tens of ms on an idle machine, more on a loaded one; the start returns once
    // they have), and silence may lead while the jitter buffer fills. A few hundred ms more are
    // allowed for a loaded machine's moments without sound; the seconds of a lost start are not.
    int first = -1;
    std::size_t first_ms = 0;
    for (; first < 0 && first_ms <= 200; first_ms += 50)
      first = side.tone.heard(d.left, first_ms * 48);
    const int at_start = listeners[i]->step_before(side.tone, pressed_at);
    ASSERT_GE(first, 0);
    ASSERT_GE(at_start, 0);
    const auto start_steps = std::chrono::ceil<std::chrono::milliseconds>(start_took).count() / 100;
    EXPECT_GE(steps_after(at_start, first), -1);
    EXPECT_LE(steps_after(at_start, first), 5 + start_steps)
        << "the start took " << std::chrono::duration<double, std::milli>(start_took).count()
        << " ms";

    // The end holds what played when stop was called, less what was still on its way (the
    // capture's latency and the jitter buffer's 40 ms, which a stop discards; a loaded machine
    // delays the captures' reads by a few hundred ms more): the last window heard, of the last
    // three recorded as the jitter buffer may have run dry just then.
    int last = -1;
    for (std::uint64_t end_ms = recorded_ms - 50; last < 0 && end_ms + 300 > recorded_ms;
         end_ms -= 100)
      last = side.tone.heard(d.left, (end_ms - 100) * 48);
    const int at_stop = listeners[i]->step_before(side.tone, stopped_at);
    ASSERT_GE(last, 0);
    ASSERT_GE(at_stop, 0);
    EXPECT_GE(steps_after(at_stop, last), -7);
    EXPECT_LE(steps_after(at_stop, last), 1);
  }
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
  const auto kill_instant = std::chrono::steady_clock::now();
  pa_->kill();
  EXPECT_TRUE(wait_lost("system", true));
  EXPECT_TRUE(wait_lost("mic", true));
  // The file trails the clock by what the pump holds back; these marks are the clock's.
  const auto now_ms = [&] { return session.elapsed_ms() + kHoldBackMs; };
  const std::uint64_t killed_at = now_ms();
  ASSERT_TRUE(wait_recorded(session, killed_at + 2000));
  // The system reader keeps trying to reopen its source, and cannot have given up sooner.
  const bool alive = session.system_capture_alive();
  if (std::chrono::steady_clock::now() - kill_instant < PulseMonitorCapture::kReopenGiveUp) {
    EXPECT_TRUE(alive);
  }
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

// The sound server dies and starts again mid-recording. Both captures open their devices again
// by themselves and stay alive meanwhile, so the recording's system-audio follower has nothing to
// restart. Both are reported lost once and back once, and both are in the file again soon after
// the server could deliver sound again.
TEST_F(Recording, ServerRestartedMidRecordingBothSidesComeBack) {
  constexpr double kSysHz = 1000, kMicHz = 300;
  auto play_both = [&] {
    ASSERT_GT(pa_->play_into("spk_a", tone(kSysHz, 0.5, 30), 60), 0);
    ASSERT_GT(pa_->play_into_mic(tone(kMicHz, 0.5, 30), 60), 0);
  };
  play_both();
  auto s = start(true, "default");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  RecordingSession& session = **s;
  ASSERT_TRUE(wait_system_sound(session).has_value());
  ASSERT_TRUE(host_->wait_for(
      [](const auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
          return e.name == "audio-level" && e.payload["mic"].template get<double>() > 0.1;
        });
      },
      20s));
  ASSERT_TRUE(wait_recorded(session, session.elapsed_ms() + 1000));

  const std::size_t before_kill = host_->events().size();
  pa_->kill();
  // The file trails the clock by what the pump holds back; these marks are the clock's.
  const auto now_ms = [&] { return session.elapsed_ms() + kHoldBackMs; };
  const std::uint64_t killed_at = now_ms();
  EXPECT_TRUE(wait_lost("system", true, before_kill));
  EXPECT_TRUE(wait_lost("mic", true, before_kill));
  EXPECT_TRUE(session.system_capture_alive()) << "the system reader ended instead of reopening";

  ASSERT_TRUE(pa_->restart()) << test::PulseDaemon::last_error();
  play_both();
  const std::uint64_t back_at = now_ms();

  // What the follower does on its next tick: the capture is alive, so nothing is restarted.
  system_watch::SystemWatchInput in;
  in.current = session.current_system_id();
  in.capture_alive = session.system_capture_alive();
  in.current_present = true;
  in.restart_due = true;
  EXPECT_TRUE(in.capture_alive);
  EXPECT_EQ(system_watch::decide(in).kind, system_watch::SystemWatchDecision::Kind::Keep);

  // When the server delivers sound again: a capture opened afresh hears both players (a fresh
  // null sink gives its first sound late, whoever listens).
  std::optional<std::uint64_t> sound_back;
  {
    PulseMonitorCapture probe_sys, probe_mic;
    auto [sys_tx, sys_rx] = make_sample_channel();
    auto [mic_tx, mic_rx] = make_sample_channel();
    ASSERT_TRUE(probe_sys.start("spk_a.monitor", std::move(sys_tx)).ok());
    ASSERT_TRUE(probe_mic.start(pa_->options().mic_feed_sink + ".monitor", std::move(mic_tx)).ok());
    bool sys_heard = false, mic_heard = false;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!(sys_heard && mic_heard) && std::chrono::steady_clock::now() < give_up) {
      for (auto [rx, heard] : {std::pair{&sys_rx, &sys_heard}, std::pair{&mic_rx, &mic_heard}}) {
        auto got = rx->recv_for(10ms);
        if (got.value && rms(got.value->samples) > 0.05f) *heard = true;
      }
    }
    ASSERT_TRUE(sys_heard && mic_heard) << "the restarted server never played the tones";
    sound_back = now_ms();
  }

  EXPECT_TRUE(wait_lost("system", false, before_kill));
  EXPECT_TRUE(wait_lost("mic", false, before_kill));
  const auto heard = wait_system_sound(session);
  ASSERT_TRUE(heard.has_value());
  ASSERT_TRUE(wait_recorded(session, *heard + 2000));
  auto path = std::move(session).stop();
  ASSERT_TRUE(path.ok()) << path.error().debug();

  // One loss and one return per side, in that order.
  for (const char* kind : {"mic", "system"}) {
    std::vector<bool> seen;
    const auto evs = host_->events();
    for (std::size_t i = before_kill; i < evs.size(); ++i)
      if (evs[i].name == "recording-device-lost" && evs[i].payload["kind"] == kind)
        seen.push_back(evs[i].payload["lost"].get<bool>());
    EXPECT_EQ(seen, (std::vector<bool>{true, false})) << kind;
  }

  const auto d = decode_mp3(*path);
  ASSERT_TRUE(d.ran);
  EXPECT_EQ(d.errors, "");
  for (const double hz : {kSysHz, kMicHz}) {
    SCOPED_TRACE(hz);
    const auto before = tone_back_at(d.left, hz, 0);
    ASSERT_TRUE(before.has_value());
    EXPECT_LT(*before, killed_at);
    EXPECT_LT(tone_share(d.left, hz, killed_at + 200, back_at), 0.05);  // nothing while away
    const auto again = tone_back_at(d.left, hz, killed_at + 200);
    ASSERT_TRUE(again.has_value()) << "not heard again after the restart";
    // Lost: what the server could have given. Killed at `killed_at`, answering again at `back_at`.
    EXPECT_LT(*again, *sound_back + 2000)
        << "killed at " << killed_at << " ms, server back at " << back_at << " ms";
  }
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

// The recording session with stand-ins for the sound server: a system capture whose devices
// work or fail on demand, and microphone threads that answer as a scenario says.
#include "audio/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/audio/fake_host.hpp"

namespace mk::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the stand-in captures share with the test.
struct FakeServer {
  std::mutex mu;
  std::set<std::string> broken;     // guarded by mu: devices that refuse to open
  std::vector<std::string> starts;  // guarded by mu: every start, in order

  bool is_broken(const std::string& d) {
    std::lock_guard lock(mu);
    return broken.count(d) > 0;
  }
  void set_broken(const std::string& d) {
    std::lock_guard lock(mu);
    broken.insert(d);
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu);
    return starts;
  }
};

class FakeSystemCapture final : public SystemAudioCapture {
 public:
  // Every capture the session makes shares this one server, so broken devices and recorded starts
  // span all of them.
  explicit FakeSystemCapture(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
  Result<std::vector<AudioSource>> list_sources() override { return std::vector<AudioSource>{}; }
  // Each start attempt is recorded before the broken check, so failed opens also appear in
  // `starts`; this is why a failed switch and its roll-back both show up in the sequence.
  Status start(std::string_view device_id, AudioSampleSender sender) override {
    const std::string d(device_id);
    {
      std::lock_guard lock(server_->mu);
      server_->starts.push_back(d);
    }
    // `mu` is released before this call because `is_broken` takes it again and `std::mutex` is not
    // recursive. On failure, `sender_` and `alive_` are left as they were.
    if (server_->is_broken(d))
      return AppError::audio("Failed to connect to PulseAudio monitor: No such entity");
    sender_ = std::move(sender);
    alive_ = true;
    return ok_status();
  }
  Status stop() override {
    alive_ = false;
    // Replacing the sender with a default one drops the channel the session handed over.
    sender_ = AudioSampleSender();
    return ok_status();
  }
  bool is_alive() const override { return alive_; }

 private:
  std::shared_ptr<FakeServer> server_;
  AudioSampleSender sender_;
  bool alive_ = false;
};

// Opens replies with 48000 Hz, Fails replies with an error, and Blocked replies with rate 0 and
// ends at once. Slow replies only after release or stop, and ExitsSilently ends without any reply.
enum class MicScenario { Opens, Fails, Blocked, Slow, ExitsSilently };

// A microphone thread that answers as the scenario says and then waits for the stop flag.
struct FakeMic {
  MicScenario scenario = MicScenario::Opens;
  // Kept so a test can read the mic switch request the session wrote into the cell it gave the
  // thread.
  std::shared_ptr<SharedText> pending;  // the session's cell, as the thread got it
  std::atomic<int> started{0};
  // The lambda copies this pointer, so the thread keeps the flag alive even if this object is
  // destroyed before the thread ends.
  std::shared_ptr<std::atomic<bool>> slow_released = std::make_shared<std::atomic<bool>>(false);

  CaptureThread start(MicCaptureParams p) {
    ++started;
    pending = p.pending_switch;
    // The lambda shares ownership of the params, so `reply`, `stop` and `rate` stay valid for as
    // long as the thread runs.
    auto params = std::make_shared<MicCaptureParams>(std::move(p));
    // The scenario is copied at spawn time so the thread never reads the rig's non-atomic field.
    const MicScenario s = scenario;
    return CaptureThread::spawn("fake-mic", [params, s, released = slow_released] {
      switch (s) {
        case MicScenario::Opens:
          params->reply.send(std::uint32_t{48000});
          break;
        case MicScenario::Fails:
          params->reply.send(AppError::audio("Invalid PulseAudio sample spec for mic"));
          break;
        case MicScenario::Blocked:
          params->reply.send(std::uint32_t{0});
          return;
        case MicScenario::Slow:  // opens once the start has given up waiting
          while (!*released && !params->stop->load()) std::this_thread::sleep_for(5ms);
          // The rate goes into the shared atomic as well as the reply, because by this point the
          // start has stopped waiting for the reply.
          params->rate->store(48000);
          params->reply.send(std::uint32_t{48000});
          break;
        case MicScenario::ExitsSilently:
          // No reply is sent, so the session has to notice on its own that the thread ended.
          return;
      }
      while (!params->stop->load()) std::this_thread::sleep_for(5ms);
    });
  }
};

// Wires the fakes into `SessionBackends` and starts sessions with their drafts under a fresh
// temporary folder. The constructor's lambda captures `this`, so a rig must stay where it was
// built and never be copied or moved.
struct SessionRig {
  SessionRig() {
    // Members are initialised before the constructor body runs, so `server` is already a valid
    // pointer when it is copied here.
    backends.make_system_capture = [s = server] { return std::make_unique<FakeSystemCapture>(s); };
    backends.start_mic = [this](MicCaptureParams p) { return mic.start(std::move(p)); };
    // One second by default; the scenario table lowers this to 100 ms.
    backends.start_wait = 1000ms;
    // The plan limit handles start at zero and false, as does `free_disk`.
    plan.max_recording_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    plan.free_plan = std::make_shared<std::atomic<bool>>(false);
  }
  Result<std::unique_ptr<RecordingSession>> start(bool include_mic, std::string system_id,
                                                  std::string mic_id = "default") {
    RecordingOptions o;
    o.include_mic = include_mic;
    o.system_device_id = std::move(system_id);
    o.mic_device_id = std::move(mic_id);
    // The rig never creates the drafts folder, so the session has to make it itself.
    return RecordingSession::start(o, dir.path() / "drafts", host, plan, free_disk, backends);
  }
  // Draft folders left under the recordings folder.
  std::size_t folders() const {
    // An absent drafts folder counts as zero, so a start that failed before creating it still
    // checks out as leaving nothing behind.
    if (!fs::exists(dir.path() / "drafts")) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir.path() / "drafts"), {}));
  }

  mk::testing::TempDir dir;
  mk::testing::LogCapture logs;
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  FakeMic mic;
  SessionBackends backends;
  PlanLimitHandles plan;
  std::shared_ptr<std::atomic<std::uint64_t>> free_disk =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST(RecordingId, IsAVersion7Uuid) {
  rt::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(0x0123456789ab)));
  const std::string a = new_recording_id(clock);
  const std::string b = new_recording_id(clock);
  EXPECT_TRUE(
      std::regex_match(a, std::regex("01234567-89ab-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  // Both ids come from the same frozen instant, yet they must still differ.
  EXPECT_NE(a, b);
}

TEST(RecordingSession, WithoutMicrophoneOrSystemAudio) {
  SessionRig r;
  // With no microphone and system id `none`, the session opens no capture at all.
  auto s = r.start(false, "none");
  ASSERT_TRUE(s.ok()) << s.error().debug();
  EXPECT_EQ(r.mic.started, 0);
  EXPECT_EQ(r.logs.count_exact("Recording without microphone: capture not started"), 1u);
  EXPECT_FALSE((*s)->has_system_channel());
  const auto sw = (*s)->switch_system_device("spk");
  ASSERT_FALSE(sw.ok());
  EXPECT_EQ(sw.error(), AppError::internal("Recording has no system audio channel"));
  EXPECT_TRUE(r.server->started().empty());
  // This is computed before `stop`, which consumes the session through the rvalue reference.
  const fs::path expected = r.dir.path() / "drafts" / (*s)->id() / "recording.mp3";
  auto path = std::move(**s).stop();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, expected.string());
  EXPECT_TRUE(fs::exists(expected));
  EXPECT_EQ(r.host->events("recording-stopped").size(), 1u);
}

TEST(RecordingSession, DraftFolderThatCannotBeMade) {
  SessionRig r;
  // A plain file at the drafts path makes creating the draft folder fail.
  std::ofstream(r.dir.path() / "drafts") << "a file where the folder should be";
  auto s = r.start(false, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(s.error().text().starts_with("Failed to create draft dir: ")) << s.error().text();
}

TEST(RecordingSession, MicrophoneReplies) {
  struct Row {
    const char* name;
    MicScenario scenario;
    bool starts;
    const char* log;  // a line that must be there
  };
  const Row rows[] = {
      {"opens", MicScenario::Opens, true, nullptr},
      {"cannot be opened: recording without it", MicScenario::Blocked, true, nullptr},
      {"error reply fails the start", MicScenario::Fails, false, nullptr},
      {"slow: starts without it", MicScenario::Slow, true,
       "Mic did not open within 0 s; recording starts without it, mic joins when ready"},
      {"thread ends without a reply", MicScenario::ExitsSilently, true,
       "Mic capture thread exited without reporting; recording without mic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    r.mic.scenario = row.scenario;
    // The Slow row's expected log reads "0 s" for this 100 ms wait.
    r.backends.start_wait = 100ms;
    auto s = r.start(true, "none");
    *r.mic.slow_released = true;
    EXPECT_EQ(r.mic.started, 1);
    if (row.log) {
      EXPECT_EQ(r.logs.count_exact(row.log), 1u);
    }
    if (!row.starts) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), AppError::audio("Invalid PulseAudio sample spec for mic"));
      // A failed start must not leave a draft folder behind.
      EXPECT_EQ(r.folders(), 0u);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().debug();
    EXPECT_TRUE(std::move(**s).stop().ok());
    EXPECT_EQ(r.folders(), 1u);
  }
}

TEST(RecordingSession, ProcessingThreadThatCannotCreateTheFile) {
  SessionRig r;
  // The encoder factory fails. The session is expected to wrap the error's text as the `details`
  // parameter of `recording.output_failed`.
  r.backends.make_encoder = [](const fs::path&) -> Result<encoder::Mp3Encoder> {
    return AppError::audio("Failed to create output file: Permission denied");
  };
  auto s = r.start(true, "spk");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error(),
      AppError::api(ApiErrorCode("recording.output_failed")
                        .with_param("details", "Failed to create output file: Permission denied")));
  EXPECT_EQ(r.folders(), 0u);
  // The system capture on `spk` was started before the failure was reported.
  EXPECT_EQ(r.server->started(), std::vector<std::string>{"spk"});
}

TEST(RecordingSession, MissingSystemDeviceThenASwitchThatWorks) {
  SessionRig r;
  // The session still starts: it keeps a system channel whose capture is dead, and a later switch
  // to a working device revives it.
  r.server->set_broken("missing");
  auto s = r.start(false, "missing");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(
      r.logs.count_exact("System audio capture failed, continuing without: Failed to connect to "
                         "PulseAudio monitor: No such entity"),
      1u);
  EXPECT_TRUE((*s)->has_system_channel());
  EXPECT_FALSE((*s)->system_capture_alive());
  EXPECT_TRUE((*s)->switch_system_device("good").ok());
  EXPECT_EQ((*s)->current_system_id(), "good");
  EXPECT_TRUE((*s)->system_capture_alive());
  EXPECT_TRUE(std::move(**s).stop().ok());
}

TEST(RecordingSession, SystemSwitchFallsBackOrIsLost) {
  struct Row {
    const char* name;
    bool previous_breaks;
    ApiErrorCode code;
    std::vector<std::string> starts;
    bool alive_after;
  };
  // Both rows record starts of A, B, then the roll-back to A, and `current_system_id` stays A.
  // Only whether A reopens differs, which decides the error code and `alive_after`.
  const Row rows[] = {
      {"back on the previous device",
       false,
       ApiErrorCode("recording.system_switch_failed")
           .with_param("device", "B")
           .with_param("previous", "A"),
       {"A", "B", "A"},
       true},
      {"roll-back fails too",
       true,
       ApiErrorCode("recording.system_switch_lost").with_param("device", "B"),
       {"A", "B", "A"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    auto s = r.start(false, "A");
    ASSERT_TRUE(s.ok());
    r.server->set_broken("B");
    // A is marked broken only after the first start succeeded, so only the roll-back start fails.
    if (row.previous_breaks) r.server->set_broken("A");
    const auto sw = (*s)->switch_system_device("B");
    ASSERT_FALSE(sw.ok());
    EXPECT_EQ(sw.error(), AppError::api(row.code));
    EXPECT_EQ(r.server->started(), row.starts);
    EXPECT_EQ((*s)->current_system_id(), "A");
    EXPECT_EQ((*s)->system_capture_alive(), row.alive_after);
    EXPECT_TRUE(std::move(**s).stop().ok());
  }
}

TEST(RecordingSession, CancelRemovesTheDraftFolder) {
  SessionRig r;
  auto s = r.start(true, "A");
  ASSERT_TRUE(s.ok());
  const std::string id = (*s)->id();
  EXPECT_EQ(r.folders(), 1u);
  // Cancel deletes the draft folder and asks the host to discard the recording; it never asks it
  // to finish.
  std::move(**s).cancel();
  EXPECT_EQ(r.folders(), 0u);
  EXPECT_EQ(r.logs.count_exact("Recording " + id + " cancelled"), 1u);
  const auto calls = r.host->service_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "discard " + id), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "finish " + id), calls.end());
}

TEST(RecordingSession, SteeringFlagsAndMicSwitchRequests) {
  SessionRig r;
  auto s = r.start(true, "none", "default");
  ASSERT_TRUE(s.ok());
  auto& session = **s;
  const std::string id = session.id();
  // Each steering call must log exactly one line naming the recording id.
  session.pause();
  EXPECT_TRUE(session.is_paused());
  session.resume();
  EXPECT_FALSE(session.is_paused());
  session.set_mic_muted(true);
  EXPECT_TRUE(session.is_mic_muted());
  EXPECT_EQ(r.logs.count_exact("Recording " + id + " paused"), 1u);
  EXPECT_EQ(r.logs.count_exact("Recording " + id + " resumed"), 1u);
  EXPECT_EQ(r.logs.count_exact("Recording " + id + " mic_muted=true"), 1u);

  session.request_mic_switch("usb-mic");
  session.request_mic_switch("headset");
  // The second request overwrites the first in the shared cell, so only the latest device is kept.
  EXPECT_EQ(r.mic.pending->get(), "headset");
  // Not reported as done until the capture thread has moved (this one never does).
  EXPECT_EQ(session.current_mic_id(), "default");
  EXPECT_EQ(r.logs.count_exact("Recording " + id + " mic switch requested -> headset"), 1u);
  // With a microphone that opens normally, no blocked state is reported.
  EXPECT_FALSE(session.mic_blocked().has_value());
  EXPECT_TRUE(std::move(session).stop().ok());
}

}  // namespace
}  // namespace mk::audio

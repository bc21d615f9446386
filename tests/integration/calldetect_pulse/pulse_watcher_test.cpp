// The PulseAudio stream watcher against a private daemon, with real client streams: recorders on
// a real source and on a sink's monitor, players, cork and uncork, removal, identities, rescan,
// and a server that goes away.
//
// "Nothing was reported" is checked without waiting for a while: a fresh player (a sentinel) is
// made after the action, and its started signal must be the very next one. The server reports
// events and answers requests in the order it handled them, so a signal the action caused would
// come first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>

#include "calldetect/watchers.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_client.hpp"
#include "support/pulse_daemon.hpp"

namespace mk::calldetect {
namespace {

using namespace std::chrono_literals;

constexpr auto kSignalWait = 30s;
// A reconnection waits out its back-off (1, 2, 4 ... s) after the daemon is back.
constexpr auto kReconnectWait = 120s;
constexpr const char* kBinary = "application.process.binary";
constexpr const char* kAppName = "application.name";
constexpr const char* kPid = "application.process.id";
constexpr const char* kRealMic = "null_mic";
constexpr const char* kConnectFailed =
    "calldetect: pulse connect failed (нет PulseAudio/PipeWire?)";
constexpr const char* kContextFailed = "calldetect: pulse context failed to connect";

std::string owner_text(const StreamOwner& o) {
  return o.name.value_or("-") + " " + (o.pid ? std::to_string(*o.pid) : "-");
}

// "MicStarted zoom 123": the signal's kind and its owner (a "-" for a missing part).
std::string describe(const RawSignal& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MicStarted>) return "MicStarted " + owner_text(v);
        if constexpr (std::is_same_v<T, MicStopped>) return "MicStopped " + owner_text(v);
        if constexpr (std::is_same_v<T, RenderStarted>) return "RenderStarted " + owner_text(v);
        if constexpr (std::is_same_v<T, RenderStopped>) return "RenderStopped " + owner_text(v);
        return "other";
      },
      s);
}

std::string me() { return std::to_string(::getpid()); }

class PulseWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pa_ = test::PulseDaemon::start();
    if (!pa_) GTEST_SKIP() << test::PulseDaemon::last_error();
    ASSERT_TRUE(load_real_mic());
    client_ = test::PulseClient::connect(pa_->server());
    ASSERT_TRUE(client_) << pa_->log_text();
  }

  void TearDown() override {
    if (watcher_) watcher_->stop();
    client_.reset();
  }

  bool load_real_mic() {
    return pa_->pactl({"load-module", "module-null-source", std::string("source_name=") + kRealMic,
                       "rate=48000"});
  }

  // Starts the watcher and waits until it reports streams.
  void start_watcher() {
    watcher_ = make_linux_mic_watcher(pa_->server());
    ASSERT_TRUE(watcher_->start(signals_).ok());
    expect_quiet();
  }

  std::string next(std::chrono::seconds wait = kSignalWait) {
    auto got = signals_.recv_for(wait);
    if (!got.value) return got.closed ? "closed" : "nothing";
    return describe(*got.value);
  }

  // The streams' own properties win over the client's; every stream here names its program.
  test::StreamProps tagged(const std::string& binary, test::StreamProps more = {}) {
    more[kBinary] = binary;
    return more;
  }

  test::TestStream record(const std::string& binary, const char* source = kRealMic,
                          bool corked = false) {
    auto made = client_->record(source, tagged(binary), corked);
    EXPECT_TRUE(made) << "recording stream " << binary;
    return made.value_or(test::TestStream{true, UINT32_MAX});
  }

  test::TestStream play(const std::string& binary, bool corked = false, bool muted = false) {
    auto made = client_->play("spk_a", tagged(binary), corked, muted);
    EXPECT_TRUE(made) << "playback stream " << binary;
    return made.value_or(test::TestStream{false, UINT32_MAX});
  }

  // Whatever the server did so far produced no signal: a new player's start is the next one.
  void expect_quiet() {
    const std::string name = "sentinel-" + std::to_string(++sentinels_);
    const auto sentinel = play(name);
    ASSERT_EQ(next(), "RenderStarted " + name + " " + me());
    ASSERT_TRUE(client_->remove(sentinel));
    ASSERT_EQ(next(), "RenderStopped " + name + " " + me());
  }

  std::unique_ptr<test::PulseDaemon> pa_;
  std::unique_ptr<test::PulseClient> client_;
  SignalSender signals_;
  std::unique_ptr<MicActivityWatcher> watcher_;
  int sentinels_ = 0;
};

TEST_F(PulseWatcherTest, RecorderOnRealSourceStartsAndStopsTheMicrophone) {
  testing::LogCapture logs;
  start_watcher();
  EXPECT_TRUE(logs.wait_for(logging::Level::Info, "calldetect: pulse watcher started"));

  const auto mic = record("zoom");
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  // A remap source (the test daemon's virtual microphone) is no monitor either.
  const auto remap = record("teams", "test_mic");
  EXPECT_EQ(next(), "MicStarted teams " + me());

  ASSERT_TRUE(client_->remove(mic));
  EXPECT_EQ(next(), "MicStopped zoom " + me());
  ASSERT_TRUE(client_->remove(remap));
  EXPECT_EQ(next(), "MicStopped teams " + me());
  expect_quiet();
}

TEST_F(PulseWatcherTest, RecorderOfWhatTheComputerPlaysIsNoMicrophone) {
  start_watcher();
  const auto loopback = record("obs", "spk_a.monitor");
  expect_quiet();
  ASSERT_TRUE(client_->remove(loopback));
  expect_quiet();

  // A microphone stream moved onto a monitor stops being one, and back again starts.
  const auto mic = record("zoom");
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  ASSERT_TRUE(pa_->pactl({"move-source-output", std::to_string(mic.index), "spk_b.monitor"}));
  EXPECT_EQ(next(), "MicStopped zoom " + me());
  ASSERT_TRUE(pa_->pactl({"move-source-output", std::to_string(mic.index), kRealMic}));
  EXPECT_EQ(next(), "MicStarted zoom " + me());
}

TEST_F(PulseWatcherTest, CorkedRecorderIsReportedOnlyWhileUncorked) {
  start_watcher();
  const auto mic = record("zoom", kRealMic, /*corked=*/true);
  expect_quiet();
  ASSERT_TRUE(client_->cork(mic, false));
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  ASSERT_TRUE(client_->cork(mic, true));
  EXPECT_EQ(next(), "MicStopped zoom " + me());
  ASSERT_TRUE(client_->remove(mic));
  expect_quiet();
}

TEST_F(PulseWatcherTest, PlayersAreActiveWhileUncorkedMutedOrNot) {
  start_watcher();
  const auto muted = play("zoom", /*corked=*/false, /*muted=*/true);
  EXPECT_EQ(next(), "RenderStarted zoom " + me());
  const auto corked = play("slack", /*corked=*/true);
  expect_quiet();
  ASSERT_TRUE(client_->cork(corked, false));
  EXPECT_EQ(next(), "RenderStarted slack " + me());
  ASSERT_TRUE(client_->cork(corked, true));
  EXPECT_EQ(next(), "RenderStopped slack " + me());

  // Muting or unmuting changes nothing either way, for players and recorders.
  const auto mic = record("teams");
  EXPECT_EQ(next(), "MicStarted teams " + me());
  ASSERT_TRUE(pa_->pactl({"set-sink-input-mute", std::to_string(muted.index), "0"}));
  ASSERT_TRUE(pa_->pactl({"set-source-output-mute", std::to_string(mic.index), "1"}));
  expect_quiet();

  ASSERT_TRUE(client_->remove(muted));
  EXPECT_EQ(next(), "RenderStopped zoom " + me());
  ASSERT_TRUE(client_->remove(corked));  // corked: was not active
  expect_quiet();
}

TEST_F(PulseWatcherTest, ChangesThatLeaveAStreamActiveReportNothing) {
  start_watcher();
  const auto player = play("zoom");
  EXPECT_EQ(next(), "RenderStarted zoom " + me());
  for (std::uint32_t volume : {20000u, 40000u, 65536u, 30000u}) {
    ASSERT_TRUE(client_->set_sink_input_volume(player.index, volume));
  }
  ASSERT_TRUE(pa_->pactl({"move-sink-input", std::to_string(player.index), "spk_b"}));
  expect_quiet();
}

TEST_F(PulseWatcherTest, OwnerComesFromTheStreamProperties) {
  start_watcher();
  struct Row {
    test::StreamProps props;
    std::string owner;  // "name pid"
  };
  const Row rows[] = {
      {{{kBinary, "zoom"}, {kPid, "+123"}}, "zoom 123"},
      {{{kBinary, "zoom"}, {kPid, "123"}}, "zoom 123"},
      {{{kBinary, "zoom"}, {kPid, "007"}}, "zoom 7"},
      {{{kBinary, "zoom"}, {kPid, "4294967295"}}, "zoom 4294967295"},
      {{{kBinary, "zoom"}, {kPid, "4294967296"}}, "zoom -"},
      {{{kBinary, "zoom"}, {kPid, "12a"}}, "zoom -"},
      {{{kBinary, "zoom"}, {kPid, "+"}}, "zoom -"},
      {{{kBinary, "zoom"}, {kPid, "++1"}}, "zoom -"},
      {{{kBinary, "zoom"}, {kPid, "-1"}}, "zoom -"},
      {{{kBinary, "zoom"}, {kPid, " 1"}}, "zoom -"},
      {{{kBinary, "zoom"}, {kPid, ""}}, "zoom -"},
      // The binary wins over the application's name.
      {{{kBinary, "chrome"}, {kAppName, "Google Chrome"}, {kPid, "5"}}, "chrome 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.owner);
    auto made = client_->play("spk_a", row.props);
    ASSERT_TRUE(made);
    EXPECT_EQ(next(), "RenderStarted " + row.owner);
    ASSERT_TRUE(client_->remove(*made));
    EXPECT_EQ(next(), "RenderStopped " + row.owner);
  }

  // Without a binary the name is the application's; without either there is none.
  ASSERT_TRUE(client_->remove_client_props({kBinary}));
  auto named = client_->record(kRealMic, {{kAppName, "Firefox"}, {kPid, "42"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(next(), "MicStarted Firefox 42");
  ASSERT_TRUE(client_->remove_client_props({kAppName}));
  auto nameless = client_->record(kRealMic, {{kPid, "43"}});
  ASSERT_TRUE(nameless);
  EXPECT_EQ(next(), "MicStarted - 43");
  // The stored owner goes with the removal.
  ASSERT_TRUE(client_->remove(*named));
  EXPECT_EQ(next(), "MicStopped Firefox 42");
}

TEST_F(PulseWatcherTest, RescanReportsEveryActiveStreamAgain) {
  start_watcher();
  record("zoom");
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  play("zoom");
  EXPECT_EQ(next(), "RenderStarted zoom " + me());
  record("slack", kRealMic, /*corked=*/true);
  record("obs", "spk_a.monitor");
  expect_quiet();

  watcher_->rescan();
  // Capture streams are listed before playback streams.
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  EXPECT_EQ(next(), "RenderStarted zoom " + me());
  expect_quiet();
}

TEST_F(PulseWatcherTest, WithoutAServerTheThreadEndsAndStopReturns) {
  testing::LogCapture logs;
  const auto nowhere = pa_->dir() / "no-such-socket";
  auto watcher = make_linux_mic_watcher("unix:" + nowhere.string());
  watcher->stop();  // before start: nothing
  ASSERT_TRUE(watcher->start(signals_).ok());
  auto failed = [&] {
    return logs.count_exact(kConnectFailed) + logs.count_exact(kContextFailed) == 1;
  };
  ASSERT_TRUE(logs.wait_for(logging::Level::Warn, "calldetect: pulse c", 30s));
  EXPECT_TRUE(failed()) << ::testing::PrintToString(logs.messages_containing("calldetect"));
  watcher->rescan();  // dropped
  watcher->stop();
  watcher->stop();
  EXPECT_EQ(logs.count_exact("calldetect: pulse watcher started"), 0u);
  EXPECT_EQ(signals_.size(), 0u);
}

TEST_F(PulseWatcherTest, StopReturnsWhileTheServerDoesNotAnswer) {
  pa_->pause();
  auto watcher = make_linux_mic_watcher(pa_->server());
  ASSERT_TRUE(watcher->start(signals_).ok());
  watcher->stop();
  pa_->resume();
}

TEST_F(PulseWatcherTest, StartAgainReplacesTheEarlierThread) {
  watcher_ = make_linux_mic_watcher(pa_->server());
  SignalSender first;
  ASSERT_TRUE(watcher_->start(first).ok());
  ASSERT_TRUE(watcher_->start(signals_).ok());
  expect_quiet();
  record("zoom");
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  watcher_->stop();
}

TEST_F(PulseWatcherTest, LostServerStopsItsStreamsAndIsFoundAgain) {
  testing::LogCapture logs;
  start_watcher();
  record("zoom");
  EXPECT_EQ(next(), "MicStarted zoom " + me());
  play("zoom");
  EXPECT_EQ(next(), "RenderStarted zoom " + me());
  record("slack", kRealMic, /*corked=*/true);
  expect_quiet();

  pa_->kill();
  // The active streams went with the server; the corked one was never reported.
  EXPECT_EQ(next(), "MicStopped zoom " + me());
  EXPECT_EQ(next(), "RenderStopped zoom " + me());
  ASSERT_TRUE(logs.wait_for(logging::Level::Warn,
                            "calldetect: pulse connection lost, reconnecting in 1s", 30s));
  // A rescan on a lost connection has nothing to ask.
  watcher_->rescan();

  ASSERT_TRUE(pa_->restart()) << test::PulseDaemon::last_error();
  ASSERT_TRUE(load_real_mic());
  client_ = test::PulseClient::connect(pa_->server());
  ASSERT_TRUE(client_);
  record("teams");
  EXPECT_EQ(next(kReconnectWait), "MicStarted teams " + me());
  EXPECT_TRUE(logs.wait_for(logging::Level::Info, "calldetect: pulse watcher reconnected"));
  EXPECT_EQ(logs.count_exact("calldetect: pulse watcher reconnected"), 1u);
  EXPECT_EQ(logs.count_exact("calldetect: pulse watcher started"), 1u);
  play("teams");
  EXPECT_EQ(next(), "RenderStarted teams " + me());
  expect_quiet();
}

}  // namespace
}  // namespace mk::calldetect

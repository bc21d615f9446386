// The processing loop on the test's own thread, with a hand-moved clock: every pass advances the
// clock by its 10 ms sleep, and the test steers the loop from the events it emits.
#include "audio/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/audio/fake_host.hpp"
#include "unit/audio/mp3_decode.hpp"

namespace mk::audio::recorder {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

std::vector<float> tone(double freq, double amp, std::size_t n, std::size_t start) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(
        amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(start + i) / 48000.0));
  return out;
}

struct LoopRig {
  LoopRig() {
    mic_rate->store(48000);
    auto [mtx, mrx] = make_sample_channel();
    mic_tx = mtx;
    mic_rx.emplace(std::move(mrx));
    auto [stx, srx] = make_sample_channel();
    sys_tx = stx;
    sys_rx.emplace(std::move(srx));
  }

  ProcessingInputs inputs(bool include_mic, bool with_system) {
    ProcessingInputs in;
    in.host = host;
    in.cells = cells;
    auto [tx, rx] = rt::oneshot<StartReply>();
    in.reply.emplace(std::move(tx));
    reply_rx.emplace(std::move(rx));
    in.mic_rx = std::move(*mic_rx);
    if (!include_mic) mic_tx = AudioSampleSender();
    if (with_system) {
      in.sys_rx = std::move(*sys_rx);
    } else {
      sys_tx = AudioSampleSender();
    }
    in.id = "rec-1";
    in.output_path = dir.path() / "recording.mp3";
    in.mic_dropped = in.mic_rx.dropped();
    in.sys_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.plan = {plan_ms, free_plan};
    in.include_mic = include_mic;
    in.clock = &clock;
    in.suspended = [this] { return std::chrono::nanoseconds(suspended_ns.load()); };
    return in;
  }

  // Events of one name as their JSON texts.
  std::vector<std::string> texts(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : host->events(name)) out.push_back(e.payload.dump());
    return out;
  }
  // Stops the loop once it reports `ms` of recorded time.
  void stop_at_elapsed(std::uint64_t ms) {
    host->set_on_event([this, ms](const FakeHost::Event& e) {
      if (e.name == "recording-progress" && e.payload["elapsed_ms"] >= ms) stop->store(true);
    });
  }

  // Keeps echo cancellation and the microphone stages from the module out of the loop tests
  // unless a test wants them: they are tested with the chain.
  mk::testing::ScopedEnv no_aec{"MIREKODA_AEC", "0"};
  mk::testing::TempDir dir;
  mk::testing::LogCapture logs;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  rt::ManualClock clock;
  std::atomic<std::int64_t> suspended_ns{0};
  AudioSampleSender mic_tx;
  AudioSampleSender sys_tx;
  std::optional<AudioSampleReceiver> mic_rx;
  std::optional<AudioSampleReceiver> sys_rx;
  std::optional<rt::OneShotReceiver<StartReply>> reply_rx;
  // The session's cells, and a handle on each one the tests steer or read.
  std::shared_ptr<SessionCells> cells = std::make_shared<SessionCells>();
  U32Cell mic_rate = share(cells, &SessionCells::mic_rate);
  FlagCell paused = share(cells, &SessionCells::paused);
  FlagCell muted = share(cells, &SessionCells::mic_muted);
  FlagCell stop = share(cells, &SessionCells::stop);
  FlagCell cancelled = share(cells, &SessionCells::cancelled);
  U64Cell file_size = share(cells, &SessionCells::file_size_bytes);
  U64Cell elapsed = share(cells, &SessionCells::elapsed_ms);
  FlagCell output_failed = share(cells, &SessionCells::output_failed);
  std::shared_ptr<std::atomic<std::uint64_t>> plan_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> free_plan = std::make_shared<std::atomic<bool>>(false);
  U64Cell free_disk = cells->free_disk_bytes;
  U64Cell last_sys_ms = share(cells, &SessionCells::last_system_audio_ms);
};

TEST(ProcessingLoop, StopBeforeTheFirstPassStillFinishesTheFile) {
  LoopRig r;
  r.stop->store(true);
  EXPECT_TRUE(processing_loop(r.inputs(false, false)).ok());
  auto ready = r.reply_rx->recv_for(0s);
  ASSERT_TRUE(ready.value.has_value());
  EXPECT_TRUE(ready.value->ok());
  EXPECT_EQ(*r.elapsed, 0u);
  ASSERT_TRUE(std::filesystem::exists(r.dir.path() / "recording.mp3"));
  EXPECT_EQ(std::filesystem::file_size(r.dir.path() / "recording.mp3"), r.file_size->load());
  const auto evs = r.host->events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].name, "recording-progress");
  EXPECT_EQ(evs[0].payload["elapsed_ms"], 0);
  EXPECT_EQ(evs[1].payload.dump(),
            R"({"id":"rec-1","reason":"user","error":null,"draft_id":null})");
  EXPECT_EQ(r.host->service_calls(), std::vector<std::string>{"finish rec-1"});
}

TEST(ProcessingLoop, WithoutMicrophoneNorSystemAudio) {
  LoopRig r;
  r.stop_at_elapsed(2000);
  EXPECT_TRUE(processing_loop(r.inputs(false, false)).ok());
  EXPECT_EQ(r.logs.count_exact("audio: speech detector off"), 1u);
  EXPECT_EQ(r.logs.count_exact("audio: echo cancellation off"), 1u);
  EXPECT_EQ(r.logs.count_exact("audio: lookahead gain on"), 0u);
  EXPECT_TRUE(r.host->events("recording-device-lost").empty());
  // Progress at most every 500 ms, then once more at the end with the final size.
  const auto progress = r.host->events("recording-progress");
  ASSERT_GE(progress.size(), 4u);
  EXPECT_GE(progress.back().payload["elapsed_ms"], 2000);
  EXPECT_EQ(progress.back().payload["file_size_bytes"], r.file_size->load());
  for (const auto& level : r.host->events("audio-level"))
    EXPECT_EQ(level.payload.dump(), R"({"mic":0.0,"system":0.0})");
  EXPECT_EQ(r.texts("recording-stopped").size(), 1u);
}

// A named system device whose capture never delivers: lost 500 ms after the loop starts, found
// again when a later capture feeds the channel; the two alternate strictly, and the session's
// cell says the same as each event when it goes out (a page opened later reads the cell).
TEST(ProcessingLoop, DeviceLostAndFoundAlternate) {
  LoopRig r;
  std::size_t fed = 0;
  std::vector<bool> cell_at_event;
  r.host->set_on_event([&](const FakeHost::Event& e) {
    if (e.name == "recording-device-lost") {
      cell_at_event.push_back(r.cells->system_lost.load() == e.payload["lost"].get<bool>());
      EXPECT_FALSE(r.cells->mic_lost.load());
    }
    if (e.name != "audio-level") return;
    const std::uint64_t ms = r.elapsed->load();
    const bool feeding = (ms >= 1000 && ms < 2000) || ms >= 3000;
    while (feeding && fed < ms * 48 + 2048) {
      r.sys_tx.try_send({tone(440, 0.3, 1024, fed), r.clock.steady_now()});
      fed += 1024;
    }
    if (!feeding) fed = ms * 48;
    if (ms >= 4000) r.stop->store(true);
  });
  EXPECT_TRUE(processing_loop(r.inputs(false, true)).ok());
  EXPECT_EQ(r.texts("recording-device-lost"),
            (std::vector<std::string>{
                R"({"kind":"system","lost":true})", R"({"kind":"system","lost":false})",
                R"({"kind":"system","lost":true})", R"({"kind":"system","lost":false})"}));
  EXPECT_EQ(cell_at_event, std::vector<bool>(4, true));
  EXPECT_GT(r.last_sys_ms->load(), 0u);
  const auto levels = r.host->events("audio-level");
  EXPECT_NEAR(levels.back().payload["system"].get<double>(), 0.3 / std::sqrt(2.0), 0.01);
}

// What the captures heard before the first pass (the devices opened while the recording started)
// is recorded where it was read, so both sides stay lined up: here the microphone's 4 blocks end
// when the system's 2 do.
TEST(ProcessingLoop, WhatTheCapturesHeardBeforeTheFirstPassIsRecordedInLine) {
  LoopRig r;
  r.stop_at_elapsed(500);
  constexpr double kMicHz = 1000, kSysHz = 440;
  // Each block is stamped when it was read: the captures opened 200 ms before the loop, the
  // microphone's blocks came from then on, the system's two last.
  const auto opened = r.clock.steady_now() - 200ms;
  const auto read_at = [&](std::size_t blocks) {
    return opened + std::chrono::microseconds(blocks * 1024 * 1'000'000 / 48000);
  };
  for (std::size_t k = 0; k < 4; ++k)
    ASSERT_EQ(r.mic_tx.try_send({tone(kMicHz, 0.3, 1024, k * 1024), read_at(k + 1)}),
              ChunkSend::Sent);
  for (std::size_t k = 0; k < 2; ++k)
    ASSERT_EQ(r.sys_tx.try_send({tone(kSysHz, 0.3, 1024, k * 1024), read_at(k + 3)}),
              ChunkSend::Sent);
  auto in = r.inputs(true, true);
  in.captures_opened_at = opened;
  in.options = ProcessingOptions{};  // the timeline alone: no stage that delays or gates
  EXPECT_TRUE(processing_loop(std::move(in)).ok());

  const auto d = testing::decode_mp3(r.dir.path() / "recording.mp3");
  ASSERT_TRUE(d.ran);
  // The decoder keeps the coder's delay of 1105 samples before the recording's first sample.
  const auto level = [&](double hz, std::size_t from, std::size_t to) {
    return testing::tone_amplitude(d.left, 1105 + from, 1105 + to, hz);
  };
  struct Row {
    const char* name;
    std::size_t from, to;  // samples of the recording
    bool mic, sys;
  };
  const Row rows[] = {
      {"the microphone alone first", 300, 1900, true, false},
      {"both", 2400, 3900, true, true},
      {"after the backlog, silence", 4800, 9600, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(level(kMicHz, row.from, row.to) > 0.05, row.mic);
    EXPECT_EQ(level(kSysHz, row.from, row.to) > 0.05, row.sys);
  }
}

// An output that wakes from idle delivers its first audio late and catches up in a burst: here
// 500 ms of a 660 Hz tone arrive at once, 1 s after the side fell silent. Every sample of the burst
// is kept, where it was played (the half second before it arrived), and the side goes on in time.
TEST(ProcessingLoop, ABurstAfterSilenceKeepsEverySampleInItsPlace) {
  LoopRig r;
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  constexpr double kSteadyHz = 440, kBurstHz = 660;
  const auto start = r.clock.steady_now();
  const auto at_sample = [&](std::size_t n) {
    return start + std::chrono::microseconds(n * 1'000'000 / 48000);
  };
  std::size_t fed = 0;
  r.host->set_on_event([&](const FakeHost::Event& e) {
    if (e.name != "audio-level") return;
    const auto now = r.clock.steady_now();
    const auto ms = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    const auto send = [&](double hz, std::size_t until, bool burst) {
      for (; fed + 1024 <= until; fed += 1024)
        r.sys_tx.try_send({tone(hz, 0.3, 1024, fed), burst ? now : at_sample(fed + 1024)});
    };
    if (ms < 1000) {
      send(kSteadyHz, ms * 48, false);
    } else if (ms >= 2500 && fed < 2000 * 48) {
      fed = 2000 * 48;
      send(kBurstHz, 2500 * 48, true);
    } else if (ms >= 2500) {
      send(kSteadyHz, ms * 48, false);
    }
    if (ms >= 4000) r.stop->store(true);
  });
  auto in = r.inputs(false, true);
  in.options = ProcessingOptions{};  // the timeline alone
  EXPECT_TRUE(processing_loop(std::move(in)).ok());

  const auto d = testing::decode_mp3(r.dir.path() / "recording.mp3");
  ASSERT_TRUE(d.ran);
  // The decoder keeps the coder's delay of 1105 samples before the recording's first sample.
  const auto heard = [&](double hz, std::size_t from_ms, std::size_t to_ms) {
    return testing::tone_amplitude(d.left, 1105 + from_ms * 48, 1105 + to_ms * 48, hz) > 0.05;
  };
  struct Row {
    const char* name;
    std::size_t from_ms, to_ms;
    bool steady, burst;
  };
  const Row rows[] = {
      {"on time", 100, 950, true, false},
      {"silent", 1050, 1950, false, false},
      {"the burst, start", 2010, 2100, false, true},
      {"the burst, end", 2400, 2490, false, true},
      {"on time again", 2550, 3900, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(heard(kSteadyHz, row.from_ms, row.to_ms), row.steady);
    EXPECT_EQ(heard(kBurstHz, row.from_ms, row.to_ms), row.burst);
  }
}

// A microphone that opens 2 s late: lost after 500 ms, back with its first block.
TEST(ProcessingLoop, MicrophoneOpeningLate) {
  LoopRig r;
  mk::testing::ScopedEnv vad("MIREKODA_VAD", "0");
  mk::testing::ScopedEnv lookahead("MIREKODA_LOOKAHEAD", "0");
  r.mic_rate->store(0);
  std::size_t fed = 0;
  r.host->set_on_event([&](const FakeHost::Event& e) {
    if (e.name != "audio-level") return;
    const std::uint64_t ms = r.elapsed->load();
    if (ms >= 2000) {
      r.mic_rate->store(48000);
      while (fed < (ms - 2000) * 48 + 2048) {
        r.mic_tx.try_send({tone(300, 0.2, 1024, fed), r.clock.steady_now()});
        fed += 1024;
      }
    }
    if (ms >= 3000) r.stop->store(true);
  });
  EXPECT_TRUE(processing_loop(r.inputs(true, false)).ok());
  EXPECT_EQ(r.texts("recording-device-lost"),
            (std::vector<std::string>{R"({"kind":"mic","lost":true})",
                                      R"({"kind":"mic","lost":false})"}));
  EXPECT_EQ(r.logs.count_exact("audio: speech detector off"), 1u);
}

// Paused for 30 s: recorded time stands still (from the pass that sees the pause on), no
// progress while paused, and the level events repeat the last levels.
TEST(ProcessingLoop, PauseStopsRecordedTime) {
  LoopRig r;
  std::size_t fed = 0;
  float last_level = -1.0f;
  int paused_levels = 0;
  std::size_t progress_at_pause = 0;
  std::size_t progress_at_resume = 0;
  r.host->set_on_event([&](const FakeHost::Event& e) {
    const std::uint64_t ms = r.elapsed->load();
    if (e.name == "audio-level" && !r.paused->load()) {
      last_level = e.payload["system"].get<float>();
      while (fed < ms * 48 + 2048) {
        r.sys_tx.try_send({tone(440, 0.5, 1024, fed), r.clock.steady_now()});
        fed += 1024;
      }
    } else if (e.name == "audio-level") {
      // The level of the last block before the pause, again and again.
      if (paused_levels == 0) last_level = e.payload["system"].get<float>();
      EXPECT_EQ(e.payload["system"].get<float>(), last_level);
      if (++paused_levels == 600) {  // 30 s of 50 ms level events
        progress_at_resume = r.host->events("recording-progress").size();
        r.paused->store(false);
      }
    }
    if (e.name == "recording-progress" && ms >= 1000 && paused_levels == 0 && !r.paused->load()) {
      progress_at_pause = r.host->events("recording-progress").size();
      r.paused->store(true);
    }
    if (e.name == "recording-progress" && paused_levels >= 600 && ms >= 2000) r.stop->store(true);
  });
  const auto start = r.clock.steady_now();
  EXPECT_TRUE(processing_loop(r.inputs(false, true)).ok());
  EXPECT_GE(r.clock.steady_now() - start, 31s);
  EXPECT_EQ(progress_at_resume, progress_at_pause);
  // The stop came with the first progress event (one each 500 ms) from 2000 ms on; the file also
  // holds the held-back rest, 750 ms.
  EXPECT_GE(*r.elapsed, 2000u + 750);
  EXPECT_LT(*r.elapsed, 2000u + 500 + 750 + 100);
  EXPECT_GT(last_level, 0.2f);
}

// Boot-time minus monotonic time grows by the suspend: 15 s or more stops the recording at the
// first pass after waking; a wall-clock step does not.
TEST(ProcessingLoop, SuspendOf15SecondsOrMoreStops) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds jump;
    bool stops;
  };
  const Row rows[] = {
      {"20 s suspend", 20s, true}, {"10 s suspend", 10s, false}, {"exactly 15 s", 15s, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopRig r;
    r.suspended_ns = 5'000'000'000;  // suspends before the recording count for nothing
    bool jumped = false;
    r.host->set_on_event([&](const FakeHost::Event& e) {
      if (e.name != "recording-progress") return;
      if (!jumped && e.payload["elapsed_ms"] >= 1000) {
        jumped = true;
        r.suspended_ns += row.jump.count();
        // A wall-clock step of an hour (NTP, a manual change) is no suspend.
        r.clock.set_system(r.clock.system_now() + std::chrono::hours(1));
      }
      if (e.payload["elapsed_ms"] >= 2000) r.stop->store(true);
    });
    EXPECT_TRUE(processing_loop(r.inputs(false, false)).ok());
    ASSERT_EQ(r.host->events("recording-stopped").size(), 1u);
    EXPECT_EQ(r.host->events("recording-stopped")[0].payload["reason"],
              row.stops ? "system_sleep" : "user");
    const std::string line = "Recording rec-1: system slept for ~" +
                             std::to_string(row.jump.count() / 1'000'000'000) +
                             " s, stopping the recording";
    EXPECT_EQ(r.logs.count_exact(line), row.stops ? 1u : 0u);
    if (row.stops) {  // what was held back from before the sleep is in the file too
      EXPECT_LT(*r.elapsed, 1100u + 750);
    }
  }
}

// A free-plan recording that runs into its plan limit settles the cooldown, the tray, the
// overlay and the limit prompt, in this order, after the last events.
TEST(ProcessingLoop, PlanLimitStopFinishesInOrder) {
  LoopRig r;
  r.plan_ms->store(2000);
  r.free_plan->store(true);
  r.host->finish_result = {true, 600000};
  EXPECT_TRUE(processing_loop(r.inputs(false, false)).ok());
  EXPECT_EQ(r.host->events("recording-countdown").size(), 1u);
  auto calls = r.host->calls();
  // From the cooldown's finish on, nothing but the end.
  const auto it = std::find(calls.begin(), calls.end(), "finish rec-1");
  ASSERT_NE(it, calls.end());
  calls.erase(calls.begin(), it);
  EXPECT_EQ(calls, (std::vector<std::string>{"finish rec-1", "emit recording-progress",
                                             "emit recording-stopped", "idle", "clear_org", "tray",
                                             "hide_overlay", "prompt 2000 plan_limit 600000"}));
  EXPECT_EQ(r.host->service_calls().front(), "arm rec-1 1990");  // the first pump comes 10 ms in
  EXPECT_EQ(r.host->events("recording-stopped")[0].payload["reason"], "plan_limit");
  EXPECT_EQ(*r.elapsed, 2000u);
  EXPECT_TRUE(r.stop->load());
}

TEST(ProcessingLoop, CancelDuringCountdownDiscardsTheCooldown) {
  LoopRig r;
  r.plan_ms->store(120'000);
  r.free_plan->store(true);
  r.host->set_on_event([&](const FakeHost::Event& e) {
    if (e.name == "recording-countdown") {
      r.cancelled->store(true);
      r.stop->store(true);
    }
  });
  EXPECT_TRUE(processing_loop(r.inputs(false, false)).ok());
  const auto calls = r.host->service_calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"arm rec-1 119990", "discard rec-1"}));
  EXPECT_EQ(r.host->events("recording-stopped")[0].payload["reason"], "user");
}

// A disk that refuses every write: each block is logged and the recording goes on until the file
// has not grown for more than 3000 ms of recorded time.
TEST(ProcessingLoop, FullDiskEndsWithWriteFailed) {
  LoopRig r;
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto in = r.inputs(false, false);
  in.output_path = "/dev/full";
  EXPECT_TRUE(processing_loop(std::move(in)).ok());
  EXPECT_EQ(r.host->events("recording-stopped")[0].payload["reason"], "write_failed");
  EXPECT_TRUE(r.output_failed->load());
  EXPECT_GT(r.logs.count_exact(
                "encode/write failed, continuing recording: Write failed: No space left on device"),
            0u);
  EXPECT_EQ(r.logs.count_exact(
                "Finalize/flush failed, keeping partial: Write failed: No space left on device"),
            1u);
  EXPECT_EQ(*r.file_size, 0u);
  EXPECT_GT(*r.elapsed, 3000u);
  EXPECT_LT(*r.elapsed, 3100u);
}

TEST(ProcessingLoop, EncoderFailureFailsTheStart) {
  LoopRig r;
  auto in = r.inputs(false, false);
  in.output_path = r.dir.path() / "missing" / "recording.mp3";
  const auto result = processing_loop(std::move(in));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_text(result.error()), "Failed to create output file: No such file or directory");
  auto reply = r.reply_rx->recv_for(0s);
  ASSERT_TRUE(reply.value.has_value());
  ASSERT_FALSE(reply.value->ok());
  EXPECT_EQ(reply.value->error(), result.error());
  EXPECT_EQ(r.logs.count_exact(
                "Processing init failed: Failed to create output file: No such file or directory"),
            1u);
  EXPECT_TRUE(r.host->events().empty());
}

// The output follows the r.clock: 3 s of a tone fed in 1024-sample blocks come out as 3 s of MP3
// with the tone at its level (system audio passes its gain control at about the same level).
TEST(ProcessingLoop, RecordsTheFedSignalForTheRecordedTime) {
  LoopRig r;
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  std::size_t fed = 0;
  r.host->set_on_event([&](const FakeHost::Event& e) {
    if (e.name != "audio-level") return;
    const std::uint64_t ms = r.elapsed->load();
    while (fed < ms * 48 + 3072) {
      r.sys_tx.try_send({tone(1000, 0.1, 1024, fed), r.clock.steady_now()});
      fed += 1024;
    }
    if (ms >= 3000) r.stop->store(true);
  });
  EXPECT_TRUE(processing_loop(r.inputs(false, true)).ok());
  const auto d = testing::decode_mp3(r.dir.path() / "recording.mp3");
  ASSERT_TRUE(d.ran);
  EXPECT_EQ(d.errors, "");
  const std::size_t expected = r.elapsed->load() * 48;
  EXPECT_GE(d.left.size(), expected);
  EXPECT_LE(d.left.size(), expected + 3 * 1152);
  // Past the buffer's 40 ms start, the tone is there on both channels.
  const double level = testing::rms_of(d.left, 24000, 120000);
  EXPECT_GT(level, 0.02);
  EXPECT_LT(level, 0.5);
  EXPECT_NEAR(testing::rms_of(d.right, 24000, 120000), level, 1e-3);
}

// The chain's switches: each environment variable turns off only its own stage, the microphone
// stages need the microphone and echo cancellation needs both streams.
TEST(ProcessingOptions, ReadFromTheEnvironmentAndTheUserSwitch) {
  struct Row {
    const char* name;
    const char* aec;  // MIREKODA_AEC; the other variables are "0" where `off` names them
    const char* off;
    bool user_aec;
    bool mic;
    bool system;
    ProcessingOptions want;
  };
  auto opts = [](bool aec, bool vad, bool look, bool residual, bool align) {
    ProcessingOptions o;
    o.echo_cancellation = aec;
    o.speech_detector = vad;
    o.lookahead = look;
    o.residual_ducking = residual;
    o.echo_stage.align_tracking = align;
    return o;
  };
  const Row rows[] = {
      {"all on", nullptr, "", true, true, true, opts(true, true, true, true, true)},
      {"user switch off", nullptr, "", false, true, true, opts(false, true, true, true, true)},
      {"env forces echo on", "1", "", false, true, true, opts(true, true, true, true, true)},
      {"env forces echo off", "0", "", true, true, true, opts(false, true, true, true, true)},
      {"no system audio", "1", "", true, true, false, opts(false, true, true, true, true)},
      {"no microphone", "1", "", true, false, true, opts(false, false, false, true, true)},
      {"speech detector off", nullptr, "VAD", true, true, true,
       opts(true, false, true, true, true)},
      {"lookahead off", nullptr, "LOOKAHEAD", true, true, true,
       opts(true, true, false, true, true)},
      {"ducking off", nullptr, "RESIDUAL", true, true, true, opts(true, true, true, false, true)},
      {"alignment off", nullptr, "AEC_ALIGN", true, true, true,
       opts(true, true, true, true, false)},
  };
  const bool user_before = dsp::aec::user_setting.load();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string off = row.off;
    mk::testing::ScopedEnv aec("MIREKODA_AEC", row.aec);
    mk::testing::ScopedEnv vad("MIREKODA_VAD", off == "VAD" ? "0" : nullptr);
    mk::testing::ScopedEnv look("MIREKODA_LOOKAHEAD", off == "LOOKAHEAD" ? "0" : nullptr);
    mk::testing::ScopedEnv residual("MIREKODA_RESIDUAL", off == "RESIDUAL" ? "0" : nullptr);
    mk::testing::ScopedEnv align("MIREKODA_AEC_ALIGN", off == "AEC_ALIGN" ? "0" : nullptr);
    dsp::aec::user_setting.store(row.user_aec);
    const auto got = read_processing_options(row.mic, row.system);
    EXPECT_EQ(got.echo_cancellation, row.want.echo_cancellation);
    EXPECT_EQ(got.speech_detector, row.want.speech_detector);
    EXPECT_EQ(got.lookahead, row.want.lookahead);
    EXPECT_EQ(got.residual_ducking, row.want.residual_ducking);
    EXPECT_EQ(got.echo_stage.align_tracking, row.want.echo_stage.align_tracking);
  }
  dsp::aec::user_setting.store(user_before);
}

// Options given to the loop win over the environment: it reads nothing itself then.
TEST(ProcessingLoop, GivenOptionsAreUsedAsTheyAre) {
  LoopRig r;
  mk::testing::ScopedEnv vad("MIREKODA_VAD", nullptr);
  mk::testing::ScopedEnv lookahead("MIREKODA_LOOKAHEAD", nullptr);
  r.stop->store(true);
  auto in = r.inputs(true, false);
  in.options = ProcessingOptions{};  // every stage off
  EXPECT_TRUE(processing_loop(std::move(in)).ok());
  EXPECT_EQ(r.logs.count_exact("audio: speech detector off"), 1u);
  EXPECT_EQ(r.logs.count_exact("audio: lookahead gain on"), 0u);
}

TEST(ProcessingThread, ALoopExceptionIsReportedAsAPanic) {
  mk::testing::LogCapture logs;
  auto host = std::make_shared<FakeHost>();
  ProcessingInputs in;
  in.host = host;
  auto [tx, rx] = rt::oneshot<StartReply>();
  in.reply.emplace(std::move(tx));
  in.make_encoder = [](const std::filesystem::path&) -> Result<encoder::Mp3Encoder> {
    throw std::runtime_error("boom");
  };
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto thread = start_processing_thread(std::move(in), failed);
  EXPECT_TRUE(rx.recv_for(5s).closed);  // no reply: the start sees the thread end
  const auto outcome = thread.join();
  EXPECT_FALSE(outcome.panicked);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(error_text(outcome.status.error()), "Processing thread panicked");
  EXPECT_TRUE(failed->load());
  EXPECT_EQ(logs.count_exact("Processing thread failed: Processing thread panicked"), 1u);
}

TEST(SuspendedSinceBoot, NeverNegativeAndSteady) {
  const auto a = suspended_since_boot();
  const auto b = suspended_since_boot();
  EXPECT_GE(a.count(), 0);
  EXPECT_LT(std::chrono::abs(b - a), 1ms);  // no suspend between two reads
}

}  // namespace
}  // namespace mk::audio::recorder

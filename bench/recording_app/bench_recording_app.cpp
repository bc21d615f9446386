// Prints what a recording costs in the real program, started from the panel as a person does it:
// the program under a private Xvfb, D-Bus session and Secret Service, signed in against the
// backend test server, recording a 440 Hz tone from a private PulseAudio daemon's null sink and a
// 1000 Hz tone from its virtual microphone, with the panel visible by default (Ctrl+R, the set-up,
// "Начать запись"). For the recorded stretch:
//   - CPU seconds (user + system) per recorded minute of the program's process and of its web
//     processes (WebKitWebProcess, below the program), and their sum;
//   - the same for LAME alone encoding the same length of 48000 Hz stereo at 192 kbit/s,
//     quality 0 (the program's encoder settings) in this process, spread over the same stretch,
//     and the program against it (goal: at most 2.0x, aim 1.5x);
//   - the program's threads by name (processing, microphone, system audio, main thread, ...),
//     each in CPU seconds per recorded minute and against LAME alone;
//   - the peak resident memory (VmHWM) of the program and of its largest web process.
//
// With --speech both sides speak instead (espeak-ng, two voices, looped with pauses), and the floor
// is LAME encoding those two sides mixed: LAME's cost depends on what it encodes (speech costs it
// somewhat more than two steady tones), while the program's other work does not.
//
//   build/bench/recording_app/bench_recording_app [--seconds 60] [--hidden] [--speech]
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/lame_floor.hpp"
#include "common/proc_stats.hpp"
#include "integration/e2e/recording_fixture.hpp"
#include "support/pulse_daemon.hpp"
#include "support/signals.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using bench::descendants_named;
using bench::process_cpu;
using bench::status_kib;

int g_seconds = 60;
bool g_hidden = false;  // --hidden: leave the main window hidden, as the start leaves it
bool g_speech = false;  // --speech: both sides speak instead of playing tones

constexpr const char* kNearEndText =
    "Yes, of course. The supplier confirmed the first batch for the end of the month, and the "
    "second batch should follow three weeks later. I will send the written confirmation today, "
    "together with the updated prices and the list of parts that are still missing.";

// `voice` saying `text` again and again with a second's pause, `seconds` long; empty when
// espeak-ng is missing.
std::vector<float> talking(const char* text, const char* voice, double seconds) {
  std::vector<float> said = audio::test::speech(text, voice, 0.3f);
  if (said.empty()) return said;
  said.resize(said.size() + audio::test::kRateHz, 0.0f);
  std::vector<float> out(static_cast<std::size_t>(seconds * audio::test::kRateHz));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = said[i % said.size()];
  return out;
}

class RecordingAppBench : public RecordingEndToEnd {};

TEST_F(RecordingAppBench, OneRecordingFromThePanel) {
  std::vector<float> system_side;
  std::vector<float> mic_side;
  if (g_speech) {
    // Longer than the sign-in, the start and the stretch together.
    const double seconds = g_seconds + 120.0;
    system_side = talking(audio::test::kFarEndText, "en-us", seconds);
    mic_side = talking(kNearEndText, "en-gb", seconds);
    if (system_side.empty() || mic_side.empty()) GTEST_SKIP() << "espeak-ng gave no speech";
    auto sample = [](const std::vector<float>& x) {
      return [&x](std::size_t i) { return static_cast<double>(x[i]); };
    };
    test::write_wav(tones_ / "system.wav", system_side.size(), sample(system_side));
    test::write_wav(tones_ / "mic.wav", mic_side.size(), sample(mic_side));
    ASSERT_NO_FATAL_FAILURE(play_both_sides());
  }
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("bench-"));
  const pid_t program = program_->pid();
  const std::vector<pid_t> web = descendants_named(program, "WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web process under the program";
  // CPU seconds of the web processes together; nothing when one is gone.
  auto web_cpu_now = [&]() -> std::optional<double> {
    double sum = 0;
    for (pid_t p : web) {
      const auto cpu = process_cpu(p);
      if (!cpu) return std::nullopt;
      sum += *cpu;
    }
    return sum;
  };

  const std::string id = start_recording("bench-");
  ASSERT_FALSE(id.empty());
  // The start hides the main window behind the overlay; bring it back so the running panel
  // draws (its time every 250 ms, the levels) for the whole measurement, as the worst case.
  const auto shown =
      g_hidden ? nlohmann::json(true)
               : page(
                     "try { await window.__MK__.invoke('overlay_reveal_main', {}); return true; } "
                     "catch (e) { return String(e?.message ?? e); }");
  if (shown != true) std::printf("main window not brought back: %s\n", shown.dump().c_str());
  // From the first published recorded time on, so the start's one-off work is left out.
  const std::uint64_t from_ms = wait_recorded(1);
  auto floor = g_speech ? std::make_unique<bench::LameFloor>(g_seconds, std::move(system_side),
                                                             std::move(mic_side),
                                                             std::chrono::seconds(g_seconds))
                        : std::make_unique<bench::LameFloor>(g_seconds, kSystemTone, kMicTone,
                                                             std::chrono::seconds(g_seconds));
  const auto program_cpu0 = process_cpu(program);
  const auto threads0 = bench::thread_cpu_by_name(program);
  const auto web_cpu0 = web_cpu_now();
  // Sleep through the stretch rather than asking the page every 20 ms: those page scripts would
  // be counted as the web process's own work. The recorded time read afterwards sets the length.
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  const std::uint64_t to_ms = recorded();
  const auto program_cpu1 = process_cpu(program);
  const auto threads1 = bench::thread_cpu_by_name(program);
  const auto web_cpu1 = web_cpu_now();
  ASSERT_TRUE(program_cpu0 && program_cpu1 && web_cpu0 && web_cpu1);
  const double program_hwm = status_kib(program, "VmHWM") / 1024.0;
  double web_hwm = 0;
  for (pid_t p : web) web_hwm = std::max(web_hwm, status_kib(p, "VmHWM") / 1024.0);
  screenshot("bench-running");
  page("click('Стоп и сохранить'); return null;");
  ASSERT_TRUE(wait_file(draft_dir(id) / "meta.json"));

  const double minutes = static_cast<double>(to_ms - from_ms) / 60000.0;
  const double program_cpu = *program_cpu1 - *program_cpu0;
  const double web_cpu = *web_cpu1 - *web_cpu0;
  // LAME alone per recorded minute, from the floor measured beside the stretch.
  const double lame_per_minute = floor->join() * 60.0 / g_seconds;
  const double lame_cpu = lame_per_minute * minutes;
  std::printf("recording: %.1f s of %s recorded from the panel (mic + system), main window %s\n",
              minutes * 60, g_speech ? "speech on both sides" : "a tone on each side",
              g_hidden ? "hidden" : "shown with the running panel");
  std::printf("CPU per recorded minute: program %.2f s, web process %.2f s, both %.2f s\n",
              program_cpu / minutes, web_cpu / minutes, (program_cpu + web_cpu) / minutes);
  std::printf(
      "LAME alone, same length: %.2f s per minute; program / LAME = %.2fx (goal <= 2.0x), "
      "program + web / LAME = %.2fx\n",
      lame_cpu / minutes, program_cpu / lame_cpu, (program_cpu + web_cpu) / lame_cpu);
  // The program's threads by name, dearest first; a thread that started or ended during the
  // stretch counts what it used inside it.
  std::vector<std::pair<double, std::string>> by_thread;
  for (const auto& [name, cpu] : threads1) {
    const auto before = threads0.find(name);
    const double used = cpu - (before != threads0.end() ? before->second : 0.0);
    if (used > 0) by_thread.emplace_back(used / minutes, name);
  }
  std::sort(by_thread.rbegin(), by_thread.rend());
  std::printf("program threads, CPU s per recorded minute (x LAME alone):");
  for (const auto& [per_minute, name] : by_thread)
    std::printf(" %s %.2f (%.2fx);", name.c_str(), per_minute, per_minute * minutes / lame_cpu);
  std::printf("\n");
  std::printf("peak resident memory: program %.1f MiB, web process %.1f MiB (largest of %zu)\n",
              program_hwm, web_hwm, web.size());
}

}  // namespace
}  // namespace mk::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) mk::testing::g_hidden = true;
    if (std::strcmp(argv[i], "--speech") == 0) mk::testing::g_speech = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      mk::testing::g_seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  return RUN_ALL_TESTS();
}

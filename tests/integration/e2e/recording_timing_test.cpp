// Both sides of a recording hold every beep the sound server played, each where it was played.
// Two players with a 100 ms buffer, as call programs play, beep into the output (440 Hz) and into
// the microphone (1000 Hz) of a private daemon at its own default rate; they start before the
// recording, right after it starts (the output wakes from idle while the recording runs), or
// later, and the output also pauses. The microphone's cleaning stages are off: they shape a
// beep's attack by what came before it. Each player prints when the server played each beep, from
// its stream's own timing: the sound server's latencies stay out of what is measured here, and
// what is left, the time from the server's playing to the file, must be one constant for both
// sides. The draft's MP3 is split by band in 1 ms steps and each beep's onset found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/e2e/recording_fixture.hpp"
#include "integration/e2e/sound.hpp"
#include "support/scoped_env.hpp"
#include "unit/audio/mp3_decode.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBeeperPath = MK_BEEPER_PATH;
constexpr int kBufferMs = 100;
constexpr int kMicFirstMs = 450;  // between the output's beeps (0.2 s long, 0.82 s apart at least)
constexpr const char* kPlayerSeconds = "120";  // longer than the case
// How far from its side's usual place a beep may land.
constexpr double kToleranceS = 0.030;

// When a player starts: before the start is pressed, right after the recording started, or once
// the recording holds this many ms.
struct StartAt {
  enum Kind { Before, AtStart, Recorded } kind;
  std::uint64_t recorded_ms = 0;
};

struct TimingRow {
  const char* name;
  StartAt output;
  StartAt mic;
  bool output_pauses = false;  // the output stops at 3 s of recording and comes back 5 s later
};

struct Player {
  pid_t pid = -1;
  fs::path out;
};

// The steady-clock second at which the server played each beep, and those left out: the player's
// stream stalled or ran dry while they played (their end moved), or they overlap the first beeps of
// the other side.
struct Beeps {
  std::vector<double> steady;
  std::vector<double> disturbed;
  std::vector<double> first;  // the first two of each player
};

void read_beeps(const fs::path& out, Beeps& into) {
  std::ifstream in(out);
  std::string word, state;
  std::size_t k = 0;
  long long ns = 0;
  while (in >> word >> k >> ns >> state) {
    if (word != "beep") continue;
    (state == "steady" ? into.steady : into.disturbed).push_back(static_cast<double>(ns) / 1e9);
    if (k < 2) into.first.push_back(static_cast<double>(ns) / 1e9);
  }
}

// The file second at which each beep of `freq_hz` began, judged by its end, in 1 ms steps. A beep
// is found where its amplitude over 10 ms crosses a quarter of the side's usual beep level (the
// gain control moves a side while it learns its level) after at least 300 ms below it; it ends
// where it falls below a quarter of its own level (the median over its 150 ms after that) for
// good, and began 200 ms before. The end, not the attack: the mixing chain's gain moves between
// beeps and rounds some attacks, and a sink that wakes may never deliver a beep's start.
std::vector<double> onsets(const std::vector<float>& x, double freq_hz) {
  constexpr std::size_t kWin = kSoundRate / 100;
  constexpr std::size_t kStep = kSoundRate / 1000;
  constexpr double kBeepSeconds = 0.2;
  std::vector<double> amp;
  for (std::size_t at = 0; at + kWin <= x.size(); at += kStep)
    amp.push_back(tone_amplitude(x, at, kWin, freq_hz));
  // The side's usual beep level: beeps fill about a fifth of the time.
  std::vector<double> sorted = amp;
  const std::size_t p90 = sorted.size() * 9 / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p90), sorted.end());
  const double usual = sorted.empty() ? 0.0 : sorted[p90];
  std::vector<double> found;
  if (usual < kHeardAmplitude) return found;
  std::size_t quiet = 300;
  for (std::size_t i = 0; i < amp.size(); ++i) {
    if (amp[i] < usual / 4) {
      ++quiet;
      continue;
    }
    if (quiet >= 300 && i + 450 <= amp.size()) {
      std::vector<double> level(amp.begin() + static_cast<std::ptrdiff_t>(i),
                                amp.begin() + static_cast<std::ptrdiff_t>(i + 150));
      std::nth_element(level.begin(), level.begin() + 75, level.end());
      // The end: where it falls below a quarter of that level and stays there for 50 ms (the
      // limiter may duck it for a moment while the other side beeps too).
      std::size_t end = i + 20;
      const auto silent_from = [&](std::size_t at) {
        for (std::size_t k = at; k < at + 50; ++k) {
          if (k >= amp.size() || amp[k] >= level[75] / 4) return false;
        }
        return true;
      };
      while (end < i + 400 && !silent_from(end)) ++end;
      found.push_back(static_cast<double>(end * kStep + kWin / 2) / kSoundRate - kBeepSeconds);
    }
    quiet = 0;
  }
  return found;
}

// A side of the file against what its player played: the file second minus the played second of
// each beep found (nullopt where the beep is missing), and the side's usual difference.
struct SideMatch {
  std::vector<std::optional<double>> offset;  // one per beep played within the file
  std::vector<double> played;                 // those beeps
  double usual = 0;
  std::size_t extra = 0;  // onsets that match no beep played
  std::size_t disturbed = 0;
  std::vector<double> found;     // every onset in the file, for the report
  std::vector<double> expected;  // where the usual offset puts every beep played steady
  std::vector<double> left_out;  // and every beep left out
};

// The beeps' spacing never repeats, so only the right pairing matches most beeps: try every
// onset against every beep as the anchor, keep the pairing that matches most.
// `other_first`: the first beeps of the other side's players, while which the limiter may duck or
// split this side's beeps.
SideMatch match(const std::vector<double>& found, const Beeps& beeps,
                const std::vector<double>& other_first, double file_seconds) {
  const std::vector<double>& played = beeps.steady;
  SideMatch best;
  std::size_t best_hits = 0;
  for (double o : found) {
    for (double p : played) {
      const double shift = o - p;
      std::size_t hits = 0;
      for (double q : played) {
        hits += std::any_of(found.begin(), found.end(),
                            [&](double f) { return std::abs(f - q - shift) < 0.1; });
      }
      if (hits <= best_hits) continue;
      best_hits = hits;
      best.usual = shift;
    }
  }
  // The beeps played while the file ran, away from its two ends.
  std::vector<double> diffs;
  for (double q : played) {
    const double in_file = q + best.usual;
    if (in_file < 0.3 || in_file > file_seconds - 0.6) continue;
    best.played.push_back(q);
    std::optional<double> hit;
    for (double f : found) {
      if (std::abs(f - in_file) < 0.1) hit = f - q;
    }
    best.offset.push_back(hit);
    if (hit) diffs.push_back(*hit);
  }
  best.disturbed = beeps.disturbed.size();
  best.found = found;
  if (!diffs.empty()) {
    std::sort(diffs.begin(), diffs.end());
    best.usual = diffs[diffs.size() / 2];
  }
  for (double q : played) best.expected.push_back(q + best.usual);
  for (double q : beeps.disturbed) best.left_out.push_back(q + best.usual);
  // A beep left out may lie off its place, and the other side's first beeps may split one: an
  // onset within 300 ms of either is not counted.
  const auto near = [&](const std::vector<double>& at, double f, double within) {
    return std::any_of(at.begin(), at.end(),
                       [&](double q) { return std::abs(f - q - best.usual) < within; });
  };
  for (double f : found) {
    const bool matched =
        near(played, f, 0.1) || near(beeps.disturbed, f, 0.3) || near(other_first, f, 0.3);
    if (!matched && f > 0.3 && f < file_seconds - 0.6) ++best.extra;
  }
  return best;
}

std::string describe(const SideMatch& m) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(3);
  s << "usual " << m.usual << " s; beeps:";
  for (std::size_t i = 0; i < m.played.size(); ++i) {
    s << " ";
    if (m.offset[i]) {
      s << (*m.offset[i] - m.usual) * 1000 << "ms";
    } else {
      s << "LOST";
    }
  }
  s << "; onsets matching no beep: " << m.extra << "; beeps left out: " << m.disturbed;
  const auto list = [&](const char* name, const std::vector<double>& at) {
    s << "\n  " << name << " (file s):";
    for (double x : at) s << " " << x;
  };
  list("onsets", m.found);
  list("steady beeps at the usual offset", m.expected);
  list("beeps left out, at the usual offset", m.left_out);
  return s.str();
}

class RecordingTiming : public RecordingEndToEnd, public ::testing::WithParamInterface<TimingRow> {
 protected:
  // `first_ms`: the first beep's delay; the two sides take turns, as people do, and the echo
  // canceller does not hold back a beep that starts with one of the other side.
  void start_player(Player& p, const std::string& sink, double freq_hz, const std::string& tag,
                    int first_ms) {
    p.out = tones_ / (tag + "-" + std::to_string(++players_started_) + ".beeps");
    p.pid = pa_->run_client({kBeeperPath, sink, std::to_string(static_cast<int>(freq_hz)),
                             std::to_string(kBufferMs), kPlayerSeconds, std::to_string(first_ms)},
                            p.out);
    ASSERT_GT(p.pid, 0);
  }
  void stop_player(Player& p, Beeps& into) {
    pa_->stop_player(p.pid);
    read_beeps(p.out, into);
  }

  int players_started_ = 0;
};

TEST_P(RecordingTiming, EveryBeepOfBothSidesAtTheirUsualOffset) {
  const TimingRow row = GetParam();
  // The daemon of this case runs at the server's own default rate, as a desktop's does.
  stop_both_sides();
  pa_.reset();
  test::PulseDaemonOptions options;
  options.rate_hz = 0;
  pa_ = test::PulseDaemon::start(options);
  ASSERT_TRUE(pa_) << test::PulseDaemon::last_error();
  const std::string output_sink = options.default_sink;
  const std::string mic_sink = options.mic_feed_sink;

  backend_.set_reads_until_processed(1'000'000);
  // The microphone's cleaning stages shape each beep's attack by what came before it on either
  // side (a beep after a longer pause opens the speech gate later; the echo canceller holds back
  // what starts while the output plays); they are not what is measured here.
  const ScopedEnv no_gate("MIREKODA_VAD", "0");
  const ScopedEnv no_lookahead("MIREKODA_LOOKAHEAD", "0");
  const ScopedEnv no_echo_canceller("MIREKODA_AEC", "0");
  const ScopedEnv no_ducking("MIREKODA_RESIDUAL", "0");
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in(std::string(row.name) + "-"));

  Player output, mic;
  Beeps output_beeps, mic_beeps;
  const auto start_if = [&](StartAt::Kind kind, std::uint64_t recorded_ms) {
    if (row.output.kind == kind && row.output.recorded_ms == recorded_ms)
      start_player(output, output_sink, kSystemTone, "output", 0);
    if (row.mic.kind == kind && row.mic.recorded_ms == recorded_ms)
      start_player(mic, mic_sink, kMicTone, "mic", kMicFirstMs);
  };
  ASSERT_NO_FATAL_FAILURE(start_if(StartAt::Before, 0));
  // A call already going on: the players run for a while before the start.
  if (output.pid > 0 || mic.pid > 0) std::this_thread::sleep_for(1500ms);

  const std::string id = start_recording(std::string(row.name) + "-");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(start_if(StartAt::AtStart, 0));
  std::uint64_t last_start = 0;
  for (const StartAt& s : {row.output, row.mic}) {
    if (s.kind == StartAt::Recorded) last_start = std::max(last_start, s.recorded_ms);
  }
  if (last_start > 0) {
    wait_recorded(last_start);
    ASSERT_NO_FATAL_FAILURE(start_if(StartAt::Recorded, last_start));
  }
  std::uint64_t end_ms = last_start + 9000;
  if (row.output_pauses) {
    wait_recorded(3000);
    stop_player(output, output_beeps);
    wait_recorded(8000);
    start_player(output, output_sink, kSystemTone, "output", 0);
    end_ms = 14000;
  }
  wait_recorded(end_ms);
  page("click('Стоп и сохранить'); return null;");
  const fs::path dir = draft_dir(id);
  ASSERT_TRUE(wait_file(dir / "meta.json")) << "no meta.json in " << dir;
  stop_player(output, output_beeps);
  stop_player(mic, mic_beeps);

  // Nor are beeps that overlap the first two of a player on the other side: until the gain
  // control has learnt a new voice's level, the limiter may duck the other side while it plays.
  const auto keep_apart = [](Beeps& side, const Beeps& other) {
    std::vector<double> apart;
    for (double q : side.steady) {
      const bool overlaps = std::any_of(other.first.begin(), other.first.end(),
                                        [&](double o) { return std::abs(q - o) < 0.3; });
      (overlaps ? side.disturbed : apart).push_back(q);
    }
    side.steady = std::move(apart);
  };
  const Beeps output_as_played = output_beeps;
  keep_apart(output_beeps, mic_beeps);
  keep_apart(mic_beeps, output_as_played);
  const auto d = audio::testing::decode_mp3(dir / "recording.mp3", 1);
  ASSERT_TRUE(d.ran) << d.errors;
  const double seconds = static_cast<double>(d.left.size()) / kSoundRate;
  const SideMatch out = match(onsets(d.left, kSystemTone), output_beeps, mic_beeps.first, seconds);
  const SideMatch in = match(onsets(d.left, kMicTone), mic_beeps, output_beeps.first, seconds);
  const std::string log = program_log();
  std::ostringstream report;
  report << "output: " << describe(out) << "\nmicrophone: " << describe(in)
         << "\nmicrophone after output: " << (in.usual - out.usual) * 1000 << " ms\n";
  RecordProperty("mic_after_output_ms", std::to_string((in.usual - out.usual) * 1000));
  std::cout << report.str();

  ASSERT_GE(out.played.size(), 4u) << report.str() << log;
  ASSERT_GE(in.played.size(), 4u) << report.str() << log;
  for (const SideMatch* side : {&out, &in}) {
    for (const auto& offset : side->offset) {
      ASSERT_TRUE(offset.has_value()) << "a beep is lost\n" << report.str() << log;
      EXPECT_NEAR(*offset, side->usual, kToleranceS) << report.str();
    }
    EXPECT_EQ(side->extra, 0u) << report.str();
  }
  // Both sides take the same time from the server to the file.
  EXPECT_NEAR(in.usual, out.usual, kToleranceS) << report.str();
}

INSTANTIATE_TEST_SUITE_P(
    Situations, RecordingTiming,
    ::testing::Values(TimingRow{"call-going-on", {StartAt::Before}, {StartAt::Before}},
                      TimingRow{"output-wakes", {StartAt::AtStart}, {StartAt::AtStart}},
                      TimingRow{
                          "players-later", {StartAt::Recorded, 3000}, {StartAt::Recorded, 3000}},
                      TimingRow{"output-pauses", {StartAt::Before}, {StartAt::Before}, true},
                      TimingRow{"mic-late", {StartAt::Before}, {StartAt::Recorded, 3000}}),
    [](const auto& info) {
      std::string name;
      bool up = true;
      for (const char c : std::string(info.param.name)) {
        if (c == '-') {
          up = true;
          continue;
        }
        name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
      }
      return name;
    });

}  // namespace
}  // namespace mk::testing

#include "audio/dsp/timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace mk::audio::timeline {
namespace {

constexpr float kFadeDiv = 241.0f;  // fade_len + 1

std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> x(n);
  std::iota(x.begin(), x.end(), start);
  return x;
}

TEST(StreamBuffer, ChunkLandsWhereItArrivedAfterSilence) {
  StreamBuffer b;
  b.push(ramp(1000), 3000);  // read at position 3000: it fills 2000 .. 2999
  EXPECT_EQ(b.fill(), 3000u);
  const auto out = b.pull(3200);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // Fade-in from the held 0: the first sample weighted 1/241, then 2/241, ...
  EXPECT_FLOAT_EQ(out[2000], 1.0f * (1.0f - 240.0f / kFadeDiv));
  EXPECT_FLOAT_EQ(out[2239], 240.0f * (1.0f - 1.0f / kFadeDiv));
  EXPECT_EQ(out[2240], 241.0f);
  EXPECT_EQ(out[2999], 1000.0f);
  EXPECT_EQ(b.underruns(), 1u);
  EXPECT_EQ(b.dropped(), 0u);
}

// A sound server that wakes delivers its first chunks late, then catches up in a burst: the
// chunks that come early show the run is earlier, and it moves back as far as the silence before
// it is still held. Nothing is dropped either way.
TEST(StreamBuffer, RunMovesBackIntoHeldSilenceWhenLaterChunksComeEarly) {
  struct Row {
    const char* name;
    std::size_t pulled_first;  // pulled before the burst's second chunk
    std::int64_t second_end;   // where the second chunk arrived
    std::int64_t first_at;     // where the first chunk then begins
  };
  const Row rows[] = {
      {"both read at once", 0, 10480, 9520},
      {"silence partly pulled", 9800, 10480, 9800},
      {"later than the run: no move", 0, 10960, 10000},
      {"first chunk already playing", 10100, 10480, 10000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StreamBuffer b;
    b.push(ramp(480, 1.0f), 10480);
    b.pull(r.pulled_first);
    b.push(ramp(480, 481.0f), r.second_end);
    const auto out = b.pull(20000 - r.pulled_first);
    const auto at = [&](std::int64_t position) {
      return out[static_cast<std::size_t>(position) - r.pulled_first];
    };
    if (r.pulled_first <= 10000) {
      EXPECT_EQ(at(r.first_at + 479), 480.0f);
      EXPECT_EQ(at(r.first_at + 480), 481.0f);  // the two chunks stay contiguous
      EXPECT_EQ(at(r.first_at + 959), 960.0f);
      EXPECT_EQ(at(r.first_at + 960), 960.0f * 240.0f / kFadeDiv);  // then dry
    } else {
      EXPECT_EQ(out[10479 - r.pulled_first], 480.0f);
      EXPECT_EQ(out[10480 - r.pulled_first], 481.0f);
    }
    EXPECT_EQ(b.dropped(), 0u);
  }
}

// A run that ran dry and gets its next chunk within the gap limit goes on where that chunk
// belongs (its audio was late, not missing); beyond the limit a new run starts at its arrival,
// with silence between. Silence inserted behind held audio can still be taken back.
TEST(StreamBuffer, GapsBetweenRunsBecomeSilenceJitterDoesNot) {
  struct Row {
    const char* name;
    std::int64_t second_end;
    std::int64_t second_at;
  };
  const std::int64_t contiguous = 1000 + 480;
  const Row rows[] = {
      {"within the gap limit", contiguous + static_cast<std::int64_t>(kGapSamples), 1000},
      {"beyond it", contiguous + static_cast<std::int64_t>(kGapSamples) + 1,
       1000 + static_cast<std::int64_t>(kGapSamples) + 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StreamBuffer b;
    b.push(std::vector<float>(480, 0.5f), 1000);
    b.push(ramp(480), r.second_end);
    const auto out = b.pull(20000);
    EXPECT_EQ(out[static_cast<std::size_t>(r.second_at) + 240], 241.0f);
    EXPECT_EQ(b.dropped(), 0u);
  }

  // The silence of a new run behind held audio goes again when the run turns out earlier.
  StreamBuffer b;
  b.push(std::vector<float>(480, 0.5f), 1000);
  b.push(ramp(480), 10000);         // a new run at 9520, silence 1000 .. 9519
  b.push(ramp(480, 481.0f), 9520);  // the next chunk says the run began at 8560
  const auto out = b.pull(20000);
  EXPECT_EQ(out[8560 + 240], 241.0f);
  EXPECT_EQ(out[8560 + 480], 481.0f);
  EXPECT_EQ(b.fill(), 0u);
}

// A reader starved twice in a row reads one chunk late, the next later still: each starts a run
// of its own. Once the chunks come on time again, the last run moves back into its silence, joins
// the run before it, and both go on back into that run's silence: every chunk lands where it
// belongs, not a stall's length late for the rest of the recording.
TEST(StreamBuffer, RunsSplitByStallsInARowMoveBackTogether) {
  struct Row {
    const char* name;
    std::int64_t late5, late6;  // how late the reads of chunks 5 and 6 came
    std::size_t pulled_first;   // pulled before chunk 7 comes on time
  };
  const Row rows[] = {
      {"two stalls", 2000, 4000, 0},
      {"the second longer", 1500, 9000, 0},
      {"the first run already playing", 2000, 4000, 10000 + 5 * 480 + 2100},
  };
  constexpr std::size_t kChunk = 480;
  const std::vector<float> all = ramp(13 * kChunk);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StreamBuffer b;
    const auto push = [&](std::size_t k, std::int64_t late) {
      const std::int64_t end = 10000 + static_cast<std::int64_t>((k + 1) * kChunk) + late;
      b.push(std::span(all).subspan(k * kChunk, kChunk), end);
    };
    for (std::size_t k = 0; k < 5; ++k) push(k, 0);
    push(5, r.late5);
    push(6, r.late6);
    std::vector<float> out = b.pull(r.pulled_first);
    for (std::size_t k = 7; k < 13; ++k) push(k, 0);
    const auto rest = b.pull(30000 - r.pulled_first);
    out.insert(out.end(), rest.begin(), rest.end());
    // Past the fade-in, every sample where it belongs; a run already playing stays where it
    // plays, and the later one joins it.
    const std::size_t moved_from = r.pulled_first == 0 ? 0 : 5 * kChunk + kFadeSamples;
    const std::int64_t shift = r.pulled_first == 0 ? 0 : r.late5;
    for (std::size_t i = std::max<std::size_t>(moved_from, kFadeSamples); i < all.size(); ++i) {
      ASSERT_EQ(out[static_cast<std::size_t>(10000 + shift) + i], all[i]) << i;
    }
    EXPECT_EQ(b.dropped(), 0u);
  }
}

TEST(StreamBuffer, AudioWhosePlaceWasPulledPlaysLateRatherThanLost) {
  StreamBuffer b;
  b.pull(5000);
  b.push(ramp(480), 1000);
  EXPECT_EQ(b.fill(), 480u);
  const auto out = b.pull(480);
  EXPECT_EQ(out[479], 480.0f);
  EXPECT_EQ(b.dropped(), 0u);
  EXPECT_EQ(b.position(), 5480);
}

TEST(StreamBuffer, BeyondTheMemoryCapTheOldestAreDropped) {
  StreamBuffer b(1000);
  b.push(ramp(600), 600);
  EXPECT_EQ(b.overflows(), 0u);
  b.push(ramp(600, 601.0f), 1200);
  EXPECT_EQ(b.fill(), 1200u);  // from the pull position: the dropped places are empty
  EXPECT_EQ(b.overflows(), 1u);
  EXPECT_EQ(b.dropped(), 200u);
  const auto out = b.pull(1400);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(out[i], 0.0f) << i;  // their places are empty
  EXPECT_EQ(out[1199], 1200.0f);
}

TEST(StreamBuffer, UnderrunFadesFromLastValueToSilence) {
  StreamBuffer b;
  std::vector<float> in(kFadeSamples + 1000, 0.1f);
  in.back() = 0.5f;
  b.push(in, static_cast<std::int64_t>(in.size()));
  b.pull(in.size() - 100);  // the fade-in is long over; 100 samples remain
  ASSERT_EQ(b.fill(), 100u);

  const auto out = b.pull(400);
  for (std::size_t i = 0; i < 99; ++i) ASSERT_EQ(out[i], 0.1f);
  EXPECT_EQ(out[99], 0.5f);
  for (std::size_t k = 0; k < 240; ++k)  // samples 101 .. 340
    ASSERT_FLOAT_EQ(out[100 + k], 0.5f * static_cast<float>(240 - k) / kFadeDiv) << k;
  for (std::size_t i = 340; i < 400; ++i) ASSERT_EQ(out[i], 0.0f);
  EXPECT_EQ(b.underruns(), 1u);
  EXPECT_TRUE(b.starved());
}

TEST(StreamBuffer, SteadyStreamPlaysEverySampleInOrder) {
  StreamBuffer b;
  float next_in = 1.0f;
  float expected = 0.0f;  // 0 until the fade-in is over
  std::int64_t end = 0;
  auto push = [&](std::size_t n) {  // each chunk read right where the one before ended
    end += static_cast<std::int64_t>(n);
    b.push(ramp(n, next_in), end);
    next_in += static_cast<float>(n);
  };
  push(1920);
  for (int step = 0; step < 500; ++step) {  // the ring wraps many times
    for (std::size_t n : {480u, 520u}) {
      for (float v : b.pull(n)) {
        if (expected == 0.0f) {  // samples 1 .. 240 are faded in
          if (v == 241.0f) expected = 242.0f;
          continue;
        }
        ASSERT_EQ(v, expected) << "step " << step;
        expected += 1.0f;
      }
    }
    push(600);
    push(400);
  }
  EXPECT_EQ(b.fill(), 1920u);
  EXPECT_EQ(b.underruns() + b.overflows() + b.dropped(), 0u);
}

TEST(StreamBuffer, ClearStarvesAndFadesOutWithoutCountingDrops) {
  StreamBuffer b;
  b.push(std::vector<float>(3000, 0.6f), 3000);
  b.pull(1000);
  b.clear();
  EXPECT_EQ(b.fill(), 0u);
  EXPECT_TRUE(b.starved());
  EXPECT_EQ(b.dropped(), 0u);
  EXPECT_EQ(b.underruns(), 0u);
  const auto out = b.pull(241);
  EXPECT_FLOAT_EQ(out[0], 0.6f * 240.0f / kFadeDiv);
  EXPECT_EQ(out[240], 0.0f);
}

// Records the blocks it is given and writes them as stereo.
struct FakeChain {
  std::vector<std::size_t> blocks;
  std::vector<bool> mic_on;
  void process(std::span<const float> mic, std::span<const float> sys, bool on,
               std::vector<float>& out) {
    blocks.push_back(mic.size());
    mic_on.push_back(on);
    EXPECT_EQ(mic.size(), sys.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
      out.push_back(mic[i] + sys[i]);
      out.push_back(mic[i] + sys[i]);
    }
  }
};

struct FakeSink : SampleSink {
  std::optional<std::string> fail_with;
  std::vector<std::size_t> writes;
  std::optional<std::string> write(std::span<const float> interleaved) override {
    writes.push_back(interleaved.size());
    return fail_with;
  }
};

TEST(PumpStep, SplitsIntoBlocksOfAtMostOneSecond) {
  StreamBuffer mic, sys;
  FakeChain chain;
  FakeSink sink;
  PumpScratch scratch;
  EXPECT_EQ(pump_step(mic, sys, 100000, true, chain, sink, scratch), 100000u);
  EXPECT_EQ(chain.blocks, (std::vector<std::size_t>{48000, 48000, 4000}));
  EXPECT_EQ(chain.mic_on, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(sink.writes, (std::vector<std::size_t>{96000, 96000, 8000}));

  EXPECT_EQ(pump_step(mic, sys, 0, false, chain, sink, scratch), 0u);
  EXPECT_EQ(chain.blocks.size(), 3u);
}

TEST(PumpStep, FailingSinkLogsEachBlockAndGoesOn) {
  mk::testing::LogCapture logs;
  StreamBuffer mic, sys;
  FakeChain chain;
  FakeSink sink;
  sink.fail_with = "disk full";
  PumpScratch scratch;
  EXPECT_EQ(pump_step(mic, sys, 100000, false, chain, sink, scratch), 100000u);
  EXPECT_EQ(sink.writes.size(), 3u);
  const auto lines = logs.matching("encode/write failed, continuing recording: disk full");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
}

TEST(PumpStep, BothStreamsAdvanceTogether) {
  StreamBuffer mic, sys;
  mic.push(std::vector<float>(1920, 0.5f), 1920);
  FakeChain chain;
  FakeSink sink;
  PumpScratch scratch;
  pump_step(mic, sys, 960, true, chain, sink, scratch);
  EXPECT_EQ(mic.fill(), 1920u - 960);
  EXPECT_EQ(sys.fill(), 0u);
  EXPECT_EQ(mic.position(), sys.position());
}

TEST(DueCounter, CountsActiveMonotonicTimeOnly) {
  using namespace std::chrono;
  rt::ManualClock clock;
  DueCounter due(clock);
  EXPECT_EQ(due.due(), 0u);

  clock.advance(milliseconds(10));
  EXPECT_EQ(due.due(), 480u);
  EXPECT_EQ(due.take(), 480u);
  EXPECT_EQ(due.take(), 0u);

  // A suspend shows only on the wall clock; it must not become samples.
  clock.set_system(clock.system_now() + hours(8));
  EXPECT_EQ(due.take(), 0u);

  due.set_paused(true);
  clock.advance(seconds(5));
  EXPECT_EQ(due.take(), 0u);
  due.set_paused(false);
  clock.advance(nanoseconds(20834));  // 1.00003 samples: rounded down
  EXPECT_EQ(due.take(), 1u);
  EXPECT_EQ(due.pumped(), 481u);
}

// Counted from when the captures opened: what they heard while the processing started is due at
// the first pass.
TEST(DueCounter, CountsFromAMomentAlreadyPast) {
  using namespace std::chrono;
  rt::ManualClock clock;
  clock.advance(seconds(1));
  DueCounter due(clock, clock.steady_now() - milliseconds(600));
  EXPECT_EQ(due.take(), 28800u);
  clock.advance(milliseconds(10));
  EXPECT_EQ(due.take(), 480u);
  // Counted from a moment to come (the pump trailing the captures), nothing is due until then.
  DueCounter later(clock, clock.steady_now() + seconds(1));
  clock.advance(milliseconds(10));
  EXPECT_EQ(later.take(), 0u);
  clock.advance(seconds(1));
  EXPECT_EQ(later.take(), 480u);
}

// Where a block read at an instant belongs: its active time since the count began, plus the lead
// by which the count trails the captures; paused time is left out.
TEST(DueCounter, PositionOfAnInstant) {
  using namespace std::chrono;
  rt::ManualClock clock;
  const auto opened = clock.steady_now();
  DueCounter due(clock, opened + seconds(1));
  EXPECT_EQ(due.position_of(opened, 48000), 0);
  EXPECT_EQ(due.position_of(opened + milliseconds(250), 48000), 12000);
  clock.advance(seconds(2));
  due.set_paused(true);
  clock.advance(seconds(5));
  due.set_paused(false);
  EXPECT_EQ(due.position_of(clock.steady_now() + milliseconds(10), 48000), 2 * 48000 + 480);
}

TEST(DueCounter, LongRecordingsNeedMoreThan64BitProducts) {
  using namespace std::chrono;
  rt::ManualClock clock;
  DueCounter due(clock);
  clock.advance(hours(24 * 100));  // ns × 48000 exceeds 2^64 after about 4.5 days
  EXPECT_EQ(due.due(), 100ull * 24 * 3600 * 48000);
}

}  // namespace
}  // namespace mk::audio::timeline

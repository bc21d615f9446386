/*
 * Brings the microphone toward a target level by looking ahead. `process` delays the microphone
 * and system audio by kDelaySamples and, at each frame boundary once kDelayFrames frames have
 * passed, `frame_step` reads the FrameMarks queued by `push_marks` for the frame now leaving the
 * delay and the frames behind it. From that window `make_plan` finds a change of speech level (a
 * new utterance, a jump or a sustained shift), `plan_from` and `plan_at` choose where its gain
 * ramp starts, and `run_plan` moves `gain_db_` so the change is in place when that speech leaves
 * the delay. The output gain also adds each mark's own gain_db and a residual-echo duck; a frame
 * whose mark has not arrived holds the gain.
 */
#include "audio/dsp/lookahead.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace mk::audio::dsp::lookahead {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Power floor for db_of_power: zero power reads as −180 dB instead of −infinity.
constexpr double kPowerFloor = 1e-18;

// Onset rule of the mark queue.
constexpr std::size_t kOnsetLookbackMarks = 35;
constexpr float kOnsetBelowDb = 12.0f;

// Segment measurement.
constexpr std::size_t kSegmentFollowingMarks = 149;
constexpr std::size_t kSegmentMinLevels = 15;
constexpr std::size_t kSegmentEndGap = 24;      // a gap longer than this ends a segment
constexpr std::size_t kOutlierAfterLevels = 9;  // the outlier test needs more levels than this
constexpr float kOutlierDb = 12.0f;
constexpr std::size_t kJumpOutliers = 3;
constexpr float kSegmentCapDb = 12.0f;
// One level for the start mark plus up to 149 following ones, so a segment never holds more than
// 150 levels and Levels never drops one.
constexpr std::size_t kMaxSegmentLevels = 1 + kSegmentFollowingMarks;

// Planning.
constexpr std::uint32_t kNewUtteranceFrames = 25;  // 250 ms without speech
constexpr std::uint32_t kLongTermMinFrames = 50;
constexpr std::uint32_t kLongTermMaxWeight = 500;
constexpr float kLevelJumpDb = 8.0f;
constexpr float kMinCorrectionDb = 1.0f;
constexpr float kMaxCorrectionDb = 3.0f;
constexpr std::size_t kSustainRange = 40;
constexpr std::size_t kSustainLevels = 22;
constexpr float kSustainChangeDb = 12.0f;
constexpr std::uint32_t kShortExcursionFrames = 49;
constexpr float kRiseHeadroomDb = 3.0f;
constexpr std::size_t kBurstMarks = 29;
constexpr std::size_t kBurstGap = 7;
constexpr std::size_t kLongGapMarks = 8;
constexpr int kExtensionsForStart = 5;
constexpr std::uint32_t kQuickRampFrames = 3;
constexpr std::uint32_t kMinRampFrames = 3;
constexpr std::uint32_t kMaxRampFrames = 10;

// Long-term level.
constexpr std::uint32_t kEstablishedRun = 14;
constexpr std::uint32_t kEstablishedMarks = 15;
constexpr std::size_t kLookaheadStopGap = 25;
constexpr std::uint32_t kRunEndsAfter = 24;
constexpr float kLongTermCapDb = 12.0f;

// Residual-echo duck.
constexpr std::size_t kSpeechLookMarks = 50;
constexpr float kResidualDuckDb = -12.0f;
constexpr float kDuckStepDb = 3.0f;
constexpr float kDuckedDb = -6.0f;

// Consumed marks are erased from the vector only once 4096 have built up, so the cost of shifting
// the rest is paid rarely.
constexpr std::size_t kMarksCompactAt = 4096;

// Stops at the maximum instead of wrapping to 0, which would make a very long silence look like
// fresh activity.
std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

float db_of_power(double p) {
  return static_cast<float>(10.0 * std::log10(std::max(p, kPowerFloor)));
}

// A list of at most `N` levels on the stack.
template <std::size_t N>
struct Levels {
  std::array<float, N> values{};
  std::size_t size = 0;
  // Values beyond N are silently dropped; every caller bounds its loop so the count stays within
  // N.
  void push(float v) {
    if (size < N) values[size++] = v;
  }
  std::span<const float> view() const { return {values.data(), size}; }
};

// Caps each level at the median plus 12 dB, averages in the power domain and converts back, so a
// few loud frames cannot dominate. Example: −30, −30, −10 has median −30, the −10 is capped to
// −18, and the mean power 0.00595 gives about −22.3 dB.
std::optional<SegmentLevel> finish(const Levels<kMaxSegmentLevels>& levels, bool by_jump,
                                   float jump_db) {
  const float cap = median(levels.view()) + kSegmentCapDb;
  double sum = 0.0;
  for (float level : levels.view()) sum += std::pow(10.0, std::min(level, cap) / 10.0);
  SegmentLevel seg;
  seg.frames = static_cast<std::uint32_t>(levels.size);
  seg.level_db = db_of_power(sum / static_cast<double>(levels.size));
  seg.ended_by_jump = by_jump;
  seg.jump_level_db = jump_db;
  return seg;
}

}  // namespace

// Returns the upper median (element size/2 after sorting), sorting a stack copy for up to 256
// levels and a vector copy beyond that; the input is left untouched.
float median(std::span<const float> levels) {
  constexpr std::size_t kOnStack = 256;
  if (levels.size() <= kOnStack) {
    std::array<float, kOnStack> copy;
    std::copy(levels.begin(), levels.end(), copy.begin());
    std::sort(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(levels.size()));
    return copy[levels.size() / 2];
  }
  std::vector<float> copy(levels.begin(), levels.end());
  std::sort(copy.begin(), copy.end());
  return copy[copy.size() / 2];
}

// Measures the speech segment starting at `start`: active levels from up to 150 marks, ended early
// by a gap of more than 24 inactive marks or by three consecutive outliers. Fewer than 15 levels
// gives no result.
std::optional<SegmentLevel> measure_seg(std::span<const FrameMark> marks, std::size_t start) {
  const std::size_t n = marks.size();
  if (start >= n) return std::nullopt;
  Levels<kMaxSegmentLevels> levels;
  Levels<kJumpOutliers> outliers;
  std::size_t gap = 0;
  if (marks[start].active) {
    levels.push(marks[start].level_db);
  } else {
    // An inactive start mark already counts as the first mark of a gap.
    gap = 1;
  }
  const std::size_t end = std::min(n, start + 1 + kSegmentFollowingMarks);
  for (std::size_t i = start + 1; i < end; ++i) {
    const FrameMark& mark = marks[i];
    if (!mark.active) {
      ++gap;
      // A long gap only ends a segment that already has 15 levels; otherwise scanning goes on past
      // it.
      if (gap > kSegmentEndGap && levels.size >= kSegmentMinLevels)
        return finish(levels, false, 0.0f);
      continue;
    }
    const float x = mark.level_db;
    // Outliers are judged only once more than nine levels exist; an outlier is not kept as a level
    // but still resets the gap.
    if (levels.size > kOutlierAfterLevels && std::fabs(x - median(levels.view())) >= kOutlierDb) {
      outliers.push(x);
      gap = 0;
      // Three outliers in a row mean the level jumped; their median reports where it went.
      if (outliers.size == kJumpOutliers) {
        if (levels.size < kSegmentMinLevels) return std::nullopt;
        return finish(levels, true, median(outliers.view()));
      }
    } else {
      // A normal level breaks the run of outliers.
      outliers.size = 0;
      levels.push(x);
      gap = 0;
    }
  }
  if (levels.size >= kSegmentMinLevels) return finish(levels, false, 0.0f);
  return std::nullopt;
}

LookaheadGain::LookaheadGain() : mic_delay_(kDelaySamples, 0.0f), sys_delay_(kDelaySamples, 0.0f) {
  marks_.reserve(kMarksCompactAt + 1024);
}

void LookaheadGain::push_marks(std::span<const FrameMark> marks) {
  // Compaction runs before appending; `marks_head_` is reset while `marks_base_` keeps counting
  // absolute frames.
  if (marks_head_ >= kMarksCompactAt) {
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(marks_head_));
    marks_head_ = 0;
  }
  for (const FrameMark& mark : marks) {
    // An onset is an active mark right after an inactive one; the first mark ever queued never
    // counts.
    const bool onset = mark.active && queued() > 0 && !marks_.back().active;
    marks_.push_back(mark);
    if (!onset) continue;
    // Pull the quiet start of the word (clean frames not yet judged speech) into the onset.
    const std::size_t newest = marks_.size() - 1;
    const std::size_t available = newest - marks_head_;
    // Walks back at most 35 marks and never past the queue head, stopping at an active mark, one
    // not flagged maybe_active, or one more than 12 dB quieter. Example: an onset at −30 dB pulls
    // in maybe_active marks down to −42 dB.
    for (std::size_t back = 1; back <= std::min(kOnsetLookbackMarks, available); ++back) {
      FrameMark& before = marks_[newest - back];
      if (before.active || !before.maybe_active || before.level_db < mark.level_db - kOnsetBelowDb)
        break;
      before.active = true;
    }
  }
}

void LookaheadGain::process(std::span<float> mic, std::span<float> sys) noexcept {
  const std::size_t n = std::min(mic.size(), sys.size());
  for (std::size_t i = 0; i < n; ++i) {
    // frame_step runs before the first sample of each frame, and only once the delay is full, so
    // `frames_ - kDelayFrames` never underflows.
    if (frame_pos_ == 0 && frames_ >= kDelayFrames) frame_step();
    const float delayed_mic = mic_delay_.push_pop(mic[i]);
    const float delayed_sys = sys_delay_.push_pop(sys[i]);
    // The gain is interpolated across the frame and reaches gain_cur_ exactly on its last sample,
    // so it never steps.
    const float ramp = static_cast<float>(frame_pos_ + 1) / static_cast<float>(kFrameSamples);
    mic[i] = (gain_prev_ + (gain_cur_ - gain_prev_) * ramp) * delayed_mic;
    sys[i] = delayed_sys;
    if (++frame_pos_ == kFrameSamples) {
      frame_pos_ = 0;
      ++frames_;
    }
  }
}

void LookaheadGain::frame_step() {
  // `cur` is the frame now leaving the delay; marks for older frames are discarded.
  const std::uint64_t cur = frames_ - kDelayFrames;
  while (queued() > 0 && marks_base_ < cur) {
    ++marks_head_;
    ++marks_base_;
  }
  // Without the mark for `cur` or without a full window, the gain stays flat for this frame.
  if (marks_base_ != cur || queued() < kDelayFrames) {
    gain_prev_ = gain_cur_;
    return;
  }
  const std::span<const FrameMark> window = queue().first(kDelayFrames);
  const FrameMark front = window[0];

  // An unfinished plan is replaced only while its ramp has not begun: a quick rising plan until
  // its start frame, any other while its start is more than its ramp away.
  bool replan = true;
  if (front.reset) {
    reference_.reset();
    plan_.reset();
    long_count_ = 0;
  } else if (plan_) {
    if (plan_->quick && plan_->rising) {
      replan = cur < plan_->start;
    } else {
      const std::uint64_t until = plan_->start > cur ? plan_->start - cur : 0;
      replan = until > plan_->ramp;
    }
  }
  if (replan) plan_ = make_plan(window, cur);
  run_plan(cur);
  update_long_term(front);
  update_duck(front);

  gain_prev_ = gain_cur_;
  // Example: a mark gain of −3 dB, gain_db_ of 6 dB and no duck give 10^(3/20) ≈ 1.41.
  gain_cur_ = std::pow(10.0f, (front.gain_db + gain_db_ + duck_db_) / 20.0f);
}

std::optional<GainPlan> LookaheadGain::make_plan(std::span<const FrameMark> window,
                                                 std::uint64_t cur) const {
  const std::size_t n = window.size();
  // Without a reference, the first active mark in the window decides; if its segment cannot be
  // measured there is no plan this frame.
  if (!reference_) {
    for (std::size_t j = 0; j < n; ++j) {
      if (!window[j].active) continue;
      const auto seg = measure_seg(window, j);
      if (!seg) return std::nullopt;
      return plan_at(window, cur, j, seg->level_db);
    }
    return std::nullopt;
  }

  const float ref_db = *reference_;
  std::uint32_t since = since_active_;
  // Until 50 long-term frames are collected, the reference level is used as the long-term level.
  const float long_db = long_count_ < kLongTermMinFrames ? ref_db : db_of_power(long_power_);
  const std::uint32_t weight = std::min(long_count_, kLongTermMaxWeight);
  for (std::size_t v = 0; v < n; ++v) {
    if (!window[v].active) {
      since = saturating_inc(since);
      continue;
    }
    // A new utterance follows at least 25 inactive frames, counting those already passed through
    // since_active_.
    if (since >= kNewUtteranceFrames) {
      const auto seg = measure_seg(window, v);
      if (seg && std::fabs(seg->level_db - long_db) >= kLevelJumpDb) {
        return plan_from(window, cur, v, seg->level_db, false);
      }
      if (seg) {
        // A closer utterance is blended with the long-term power, weighted by frame counts, and
        // corrected by at most ±3 dB when at least 1 dB is needed. Example: target −20, blended
        // −26 and gain_db_ 2 give want 4, clamped to 3, so the plan level is −25 and its desired
        // gain 5 dB.
        const double blended =
            (std::pow(10.0, seg->level_db / 10.0) * seg->frames + double{long_power_} * weight) /
            static_cast<double>(seg->frames + weight);
        const float want =
            std::clamp(target_db_ - db_of_power(blended), min_gain_db_, max_gain_db_) - gain_db_;
        if (std::fabs(want) >= kMinCorrectionDb) {
          GainPlan plan = plan_at(
              window, cur, v,
              target_db_ - (gain_db_ + std::clamp(want, -kMaxCorrectionDb, kMaxCorrectionDb)));
          // Marks the plan as a correction, so completing it keeps the long-term count.
          plan.adjust = true;
          return plan;
        }
      }
    }

    // Sustained change: the next stretch of speech sits 12 dB or more away from the reference.
    const std::size_t range_end = std::min(v + kSustainRange, n);
    Levels<kSustainLevels> levels;
    for (std::size_t i = v; i < range_end && levels.size < kSustainLevels; ++i) {
      if (window[i].active) levels.push(window[i].level_db);
    }
    // A sustained change is judged only when 22 active levels fall within the next 40 marks.
    if (levels.size == kSustainLevels) {
      const float med = median(levels.view());
      if (std::fabs(med - ref_db) >= kSustainChangeDb) {
        auto closer_to_median = [&](float level) {
          return std::fabs(level - med) < std::fabs(level - ref_db);
        };
        // The change point is the first active mark closer to the new median than to the reference
        // whose next two active marks agree; running out of range before two confirm still counts.
        // With no such mark it stays at v.
        std::size_t change = v;
        for (std::size_t i = v; i < range_end; ++i) {
          if (!window[i].active || !closer_to_median(window[i].level_db)) continue;
          int confirmed = 0;
          bool refuted = false;
          for (std::size_t k = i + 1; k < range_end && confirmed < 2; ++k) {
            if (!window[k].active) continue;
            if (!closer_to_median(window[k].level_db)) {
              refuted = true;
              break;
            }
            ++confirmed;
          }
          if (!refuted) {
            change = i;
            break;
          }
        }
        const auto seg = measure_seg(window, change);
        // A segment of at most 49 frames that ends by jumping back toward the reference is an
        // excursion and gets no plan.
        const bool excursion =
            seg && seg->frames <= kShortExcursionFrames && seg->ended_by_jump &&
            std::fabs(seg->jump_level_db - ref_db) < std::fabs(seg->jump_level_db - seg->level_db);
        if (seg && !excursion) return plan_from(window, cur, change, seg->level_db, true);
      }
    }
    // Any active mark restarts the inactive count.
    since = 0;
  }
  return std::nullopt;
}

std::optional<GainPlan> LookaheadGain::plan_from(std::span<const FrameMark> window,
                                                 std::uint64_t cur, std::size_t first,
                                                 float level_db, bool burst_test) const {
  const std::size_t n = window.size();
  const float ref_db = reference_.value_or(level_db);
  // Example for the limit below: target −20 dB and desired gain 10 dB give −27 dB, the level that
  // lands 3 dB above target once the gain is applied.
  const float desired = std::clamp(target_db_ - level_db, min_gain_db_, max_gain_db_);
  // While the gain rises, nothing louder than this may be pulled in before the change.
  const float loudness_limit = desired > gain_db_ ? target_db_ + kRiseHeadroomDb - desired : kInf;

  // Scans 30 marks from `first`; at the first active mark after more than 7 inactive ones, a
  // louder-than-limit burst median moves the plan start past the burst. Without such a gap nothing
  // changes.
  if (burst_test) {
    Levels<kBurstMarks + 1> levels;
    std::size_t inactive = 0;
    const std::size_t end = std::min(n, first + kBurstMarks + 1);
    for (std::size_t i = first; i < end; ++i) {
      if (!window[i].active) {
        ++inactive;
        continue;
      }
      if (inactive > kBurstGap) {
        if (levels.size > 0 && median(levels.view()) > loudness_limit) {
          return plan_at(window, cur, i, level_db);
        }
        break;
      }
      levels.push(window[i].level_db);
      inactive = 0;
    }
  }

  // Extends the start backwards over earlier active marks closer to the new level than to the
  // reference and not above the loudness limit.
  std::size_t start = first;
  std::size_t fallback = first;
  int extensions = -1;
  while (start > 0) {
    std::size_t skipped = 0;
    std::size_t i = start;
    while (i > 0 && !window[i - 1].active) {
      --i;
      ++skipped;
    }
    if (i == 0) break;  // nothing active before
    const std::size_t found = i - 1;
    // A gap of 8 or more inactive marks restarts the extension count and makes the position after
    // the gap the fallback.
    if (skipped >= kLongGapMarks) {
      extensions = 0;
      fallback = start;
    }
    const float level = window[found].level_db;
    if (level > loudness_limit || !(std::fabs(level - level_db) < std::fabs(level - ref_db))) break;
    start = found;
    ++extensions;
  }
  const bool falling = std::isinf(loudness_limit);
  // A rising plan keeps the extended start only after five extensions since the last long gap (six
  // if none was crossed, as the count starts at −1); a falling plan always keeps it. Example: a
  // 10-mark gap followed by three extensions falls back to the mark after the gap.
  return plan_at(window, cur, extensions >= kExtensionsForStart || falling ? start : fallback,
                 level_db);
}

GainPlan LookaheadGain::plan_at(std::span<const FrameMark> window, std::uint64_t cur,
                                std::size_t index, float level_db) const {
  // Counts the inactive marks just before `index` to size the ramp.
  std::size_t i = std::min(index, window.size());
  std::uint32_t gap = 0;
  while (i > 0 && !window[i - 1].active) {
    --i;
    ++gap;
  }
  // When every earlier window mark is inactive, the gap also counts the inactive frames before the
  // window, saturating at the uint32 maximum.
  if (i == 0) {
    const std::uint64_t total = static_cast<std::uint64_t>(index) + since_active_;
    gap = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  }
  GainPlan plan;
  // A short gap with an existing reference gets a 3-frame quick ramp; otherwise the ramp is the
  // gap clamped to 3–10 frames.
  if (gap < kLongGapMarks && reference_) {
    plan.ramp = kQuickRampFrames;
    plan.quick = true;
  } else {
    plan.ramp = std::clamp(gap, kMinRampFrames, kMaxRampFrames);
    plan.quick = false;
  }
  // An absolute frame number, so the plan stays valid as the window slides.
  plan.start = cur + index;
  plan.level_db = level_db;
  plan.rising = std::clamp(target_db_ - level_db, min_gain_db_, max_gain_db_) > gain_db_;
  plan.adjust = false;
  return plan;
}

void LookaheadGain::run_plan(std::uint64_t cur) {
  if (!plan_) return;
  const GainPlan& plan = *plan_;
  const float desired = std::clamp(target_db_ - plan.level_db, min_gain_db_, max_gain_db_);
  bool complete = false;
  // Each frame from the start covers 1/(left+1) of the remaining distance, reaching the desired
  // gain on the ramp's last frame. Example: ramp 3 from 0 to 6 dB gives 2, 4, 6.
  if (plan.quick && plan.rising) {
    // The ramp runs after the start.
    if (cur >= plan.start) {
      const std::uint64_t k = cur - plan.start + 1;
      const std::uint64_t left = plan.ramp > k ? plan.ramp - k : 0;
      gain_db_ += (desired - gain_db_) / static_cast<float>(left + 1);
      complete = k >= plan.ramp;
    }
  } else {
    // The ramp ends at the start.
    const std::uint64_t until = plan.start > cur ? plan.start - cur : 0;
    if (until <= plan.ramp) gain_db_ += (desired - gain_db_) / static_cast<float>(until + 1);
    complete = cur >= plan.start;
  }
  // The plan's level becomes the reference; a full plan also restarts the long-term level.
  if (complete) {
    reference_ = plan.level_db;
    if (!plan.adjust) long_count_ = 0;
    ++plans_done_;
    plan_.reset();
  }
}

void LookaheadGain::update_long_term(const FrameMark& front) {
  if (!front.active) {
    since_active_ = saturating_inc(since_active_);
    // More than 24 inactive frames end the active run.
    if (since_active_ > kRunEndsAfter) active_run_ = 0;
    return;
  }
  since_active_ = 0;
  active_run_ = saturating_inc(active_run_);
  // A frame joins the long-term level once its run exceeds 14, or when the run plus active marks
  // ahead (counted up to 15, stopping after 25 inactive in a row) reaches 15.
  bool counts = active_run_ > kEstablishedRun;
  if (!counts) {
    std::uint32_t ahead = 0;
    std::size_t inactive = 0;
    for (const FrameMark& mark : queue()) {
      if (mark.active) {
        inactive = 0;
        if (++ahead == kEstablishedMarks) break;
      } else if (++inactive == kLookaheadStopGap) {
        break;
      }
    }
    counts = static_cast<std::uint64_t>(active_run_) + ahead >= kEstablishedMarks;
  }
  if (!counts) return;
  float level = front.level_db;
  if (reference_) level = std::min(level, *reference_ + kLongTermCapDb);
  long_count_ = saturating_inc(long_count_);
  const float weight = static_cast<float>(std::min(long_count_, kLongTermMaxWeight));
  // A plain running mean of power for the first 500 frames, then an exponential average with
  // weight 1/500; the first frame sets the level outright.
  long_power_ += (std::pow(10.0f, level / 10.0f) - long_power_) / weight;
}

void LookaheadGain::update_duck(const FrameMark& front) {
  float goal = 0.0f;
  if (residual_on_ && front.residual) {
    // Any near-end speech in the front mark or the next 50 cancels the duck.
    const auto ahead = queue().first(std::min(queued(), kSpeechLookMarks + 1));
    const bool near_speech =
        std::any_of(ahead.begin(), ahead.end(), [](const FrameMark& m) { return m.speech; });
    goal = near_speech ? 0.0f : kResidualDuckDb;
  }
  // Moves at most 3 dB per frame, so the full −12 dB duck takes 4 frames.
  duck_db_ += std::clamp(goal - duck_db_, -kDuckStepDb, kDuckStepDb);
  // While the duck is enabled every frame counts, and those at −6 dB or deeper count as ducked.
  if (residual_on_) {
    ++residual_frames_;
    if (duck_db_ <= kDuckedDb) ++ducked_frames_;
  }
}

std::uint32_t LookaheadGain::take_plans_done() noexcept { return std::exchange(plans_done_, 0); }

float LookaheadGain::take_residual_pct() noexcept {
  // Example: 25 ducked frames out of 100 give 25; with no frames counted it returns 0.
  const float pct = residual_frames_ > 0 ? static_cast<float>(ducked_frames_) * 100.0f /
                                               static_cast<float>(residual_frames_)
                                         : 0.0f;
  residual_frames_ = 0;
  ducked_frames_ = 0;
  return pct;
}

}  // namespace mk::audio::dsp::lookahead

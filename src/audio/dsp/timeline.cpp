/*
 * Implements the per-stream jitter buffer over a growable ring, the sink write that logs errors
 * and carries on, and the clock-driven due counter. A StreamBuffer keeps pulled_ (the next output
 * position), front_ (the position of the ring's first sample) and the current run's begin, length
 * and slack in step. push places chunks by starting runs or moving them back into held silence,
 * and pull_into walks the timeline sample by sample. take and take_through advance pumped_, so
 * each position is handed out once.
 */
#include "audio/dsp/timeline.hpp"

#include <algorithm>

#include "core/crash.hpp"
#include "core/logging.hpp"

namespace mk::audio::timeline {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::timeline";
// In unsigned 64 bits, ns × 48000 would wrap after about 107 hours of active time; 128 bits hold
// the product.
__extension__ using Uint128 = unsigned __int128;  // g++ and clang: due counts never overflow
constexpr Uint128 kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kMinRingSamples = 16384;  // room for the usual fill with no regrowth

}  // namespace

// ---- StreamBuffer::Ring ----

void StreamBuffer::Ring::reserve_more(std::size_t n) {
  if (size_ + n <= buf_.size()) return;
  // The ring at least doubles, so steady growth regrows rarely. Copying through operator[] unwraps
  // the old ring into index order, which is why head_ returns to 0.
  std::vector<float> bigger(std::max({2 * buf_.size(), size_ + n, kMinRingSamples}));
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
  buf_.swap(bigger);
  head_ = 0;
}

void StreamBuffer::Ring::push_back(std::span<const float> x) {
  reserve_more(x.size());
  // One subtraction in wrap suffices: head_ and size_ each stay within the buffer size.
  std::size_t tail = wrap(head_ + size_);
  for (float v : x) {
    buf_[tail] = v;
    if (++tail == buf_.size()) tail = 0;
  }
  size_ += x.size();
}

void StreamBuffer::Ring::push_zeros(std::size_t n) {
  reserve_more(n);
  std::size_t tail = wrap(head_ + size_);
  for (std::size_t i = 0; i < n; ++i) {
    buf_[tail] = 0.0f;
    if (++tail == buf_.size()) tail = 0;
  }
  size_ += n;
}

// No emptiness check: the caller tests empty() first, as pull_into does.
float StreamBuffer::Ring::pop_front() noexcept {
  const float v = buf_[head_];
  head_ = wrap(head_ + 1);
  --size_;
  return v;
}

void StreamBuffer::Ring::drop_front(std::size_t n) noexcept {
  head_ = wrap(head_ + n);
  size_ -= n;
}

// Shifts every sample from at onward n places toward the front. Callers keep n ≤ at; move_back
// limits back to at.
void StreamBuffer::Ring::erase_before(std::size_t at, std::size_t n) noexcept {
  for (std::size_t i = at; i < size_; ++i) (*this)[i - n] = (*this)[i];
  size_ -= n;
}

// ---- StreamBuffer ----

StreamBuffer::StreamBuffer(std::size_t max_fill, std::size_t fade_len)
    : max_fill_(max_fill), fade_len_(fade_len) {
  if (max_fill_ == 0) crash::panic("StreamBuffer: no room");
}

void StreamBuffer::push(std::span<const float> samples, std::int64_t end) {
  if (samples.empty()) return;
  const auto n = static_cast<std::int64_t>(samples.size());
  // Example: 480 samples pushed with end 10000 occupy positions 9520 to 9999.
  const std::int64_t begin = end - n;  // where its arrival puts the chunk
  // A gap of up to 1440 samples is absorbed: the chunk is appended at the run's end, earlier than
  // its arrival. A chunk beginning before the run's end shows the run sits too late, so the run
  // moves back.
  if (!in_run_ || begin - (run_begin_ + run_length_) > static_cast<std::int64_t>(kGapSamples)) {
    start_run(begin);
  } else if (const std::int64_t early = run_begin_ + run_length_ - begin; early > 0) {
    // The run arrived late so far.
    move_back(early);
  }
  append(samples);
  // Example: the run ends at 10100 after appending and the chunk's end is 10000, so the lag is 100
  // (placed late).
  const std::int64_t lag = run_begin_ + run_length_ - end;
  lag_ = std::max(lag_.value_or(lag), lag);
}

void StreamBuffer::start_run(std::int64_t begin) {
  if (samples_.empty()) {
    earlier_runs_.clear();
    // With nothing queued, the run starts at its arrival, or at the pull position if that has
    // passed.
    front_ = std::max(begin, pulled_);
    run_begin_ = front_;
    run_slack_ = 0;  // the silence before it is the gap between the pull position and `front_`
  } else {
    // Runs already playing can no longer move.
    std::erase_if(earlier_runs_, [&](const Run& r) { return r.begin < pulled_; });
    if (in_run_ && run_begin_ >= pulled_)
      earlier_runs_.push_back({run_begin_, run_length_, run_slack_});
    // The gap up to begin is filled with real zeros, so the run sits at its arrival. That silence
    // becomes slack the run can reclaim; a begin inside the queue gives no silence.
    const std::int64_t queue_end = front_ + static_cast<std::int64_t>(samples_.size());
    const std::int64_t silence = std::max<std::int64_t>(begin - queue_end, 0);
    samples_.push_zeros(static_cast<std::size_t>(silence));
    run_begin_ = queue_end + silence;
    run_slack_ = silence;
  }
  run_length_ = 0;
  in_run_ = true;
}

void StreamBuffer::move_back(std::int64_t early) {
  while (early > 0) {
    // As far as the silence before it is still held.
    const std::int64_t at = run_begin_ - front_;  // the run's first sample in the ring
    std::int64_t room = 0;
    // Room at the ring's front is the distance back to the pull position. Further in, it is the
    // held silence, capped by the samples in front of the run. A run partly dropped by the cap (at
    // < 0) cannot move.
    if (at == 0) {
      room = front_ - pulled_;
    } else if (at > 0) {
      room = std::min(run_slack_, at);
    }
    const std::int64_t back = std::min(early, room);
    if (back > 0) {
      if (at == 0) {
        front_ -= back;
      } else {
        samples_.erase_before(static_cast<std::size_t>(at), static_cast<std::size_t>(back));
      }
      run_begin_ -= back;
      run_slack_ -= back;
      early -= back;
    }
    // Only a run whose slack is used up and whose start touches the previous run's end merges with
    // it, taking that run's begin and slack so both move back together.
    if (early == 0 || run_slack_ > 0 || earlier_runs_.empty()) return;
    const Run before = earlier_runs_.back();
    if (before.begin + before.length != run_begin_) return;
    earlier_runs_.pop_back();
    run_begin_ = before.begin;
    run_length_ += before.length;
    run_slack_ = before.slack;
  }
}

void StreamBuffer::append(std::span<const float> samples) {
  if (samples_.empty()) {
    earlier_runs_.clear();
    // A run that ran dry continues where its next sample belongs, or now if that has passed.
    const std::int64_t next = run_begin_ + run_length_;
    // Example: a run began at 1000 with 500 samples; with the pull at 1600, its begin moves to
    // 1100, so the run's end matches the new front.
    if (next < pulled_) run_begin_ += pulled_ - next;
    front_ = std::max(next, pulled_);
  }
  samples_.push_back(samples);
  run_length_ += static_cast<std::int64_t>(samples.size());
  // Past the cap the oldest samples go, and front_ advances with them so the rest keep their
  // positions.
  if (samples_.size() <= max_fill_) return;
  const std::size_t excess = samples_.size() - max_fill_;
  samples_.drop_front(excess);
  front_ += static_cast<std::int64_t>(excess);
  ++overflows_;
  dropped_ += excess;
}

void StreamBuffer::pull_into(std::span<float> out) noexcept {
  // Fade weights run from fade_len/(fade_len+1) down to 1/(fade_len+1); with 240, the first faded
  // sample gives hold_ a weight of 240/241.
  const float fade_div = static_cast<float>(fade_len_ + 1);
  for (float& sample : out) {
    // A sample plays only when the ring's first sample belongs exactly here; front_ > pulled_
    // means silence before the next run.
    if (!samples_.empty() && front_ == pulled_) {
      if (starved_) {  // audio again: fade in from the value the output holds
        starved_ = false;
        hold_ = last_;
        fade_left_ = fade_len_;
      }
      const float x = samples_.pop_front();
      ++front_;
      if (fade_left_ > 0) {
        const float w = static_cast<float>(fade_left_) / fade_div;
        sample = x * (1.0f - w) + hold_ * w;
        --fade_left_;
      } else {
        sample = x;
      }
    } else {
      if (!starved_) {  // dry (an underrun), or the silence before the next run
        // Only running dry counts as an underrun; waiting for a later run does not.
        if (samples_.empty()) ++underruns_;
        starved_ = true;
        hold_ = last_;
        fade_left_ = fade_len_;
      }
      if (fade_left_ > 0) {
        sample = hold_ * static_cast<float>(fade_left_) / fade_div;
        --fade_left_;
      } else {
        sample = 0.0f;
      }
    }
    ++pulled_;
    if (samples_.empty()) front_ = pulled_;
    last_ = sample;
  }
}

std::vector<float> StreamBuffer::pull(std::size_t n) {
  std::vector<float> out(n);
  pull_into(out);
  return out;
}

void StreamBuffer::clear() noexcept {
  samples_.clear();
  earlier_runs_.clear();
  front_ = pulled_;
  in_run_ = false;
  if (!starved_) {
    starved_ = true;
    hold_ = last_;
    fade_left_ = fade_len_;
  }
}

// ---- pump ----

namespace detail {
void write_block(SampleSink& sink, std::span<const float> interleaved) {
  if (auto err = sink.write(interleaved))
    MK_LOG_ERROR(kLog, "encode/write failed, continuing recording: {}", *err);
}
}  // namespace detail

// ---- DueCounter ----

DueCounter::DueCounter(const rt::Clock& clock) : clock_(&clock), started_(clock.steady_now()) {}

DueCounter::DueCounter(const rt::Clock& clock, std::chrono::steady_clock::time_point started)
    : clock_(&clock), started_(started) {}

std::chrono::nanoseconds DueCounter::active_now() const {
  // While paused, the clock reads as frozen at the pause start, so the current pause is excluded
  // before set_paused adds it to paused_total_.
  const auto now = paused_ ? paused_since_ : clock_->steady_now();
  const auto active =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_) - paused_total_;
  // A start still to come gives nothing due rather than a negative count.
  return std::max(active, std::chrono::nanoseconds{0});
}

void DueCounter::set_paused(bool paused) {
  if (paused == paused_) return;
  const auto now = clock_->steady_now();
  if (paused) {
    paused_since_ = now;
  } else {
    paused_total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(now - paused_since_);
  }
  paused_ = paused;
}

std::uint64_t DueCounter::due() const {
  const auto ns = static_cast<Uint128>(active_now().count());
  return static_cast<std::uint64_t>(ns * kSampleRateHz / kNanosPerSecond);
}

std::int64_t DueCounter::position_of(std::chrono::steady_clock::time_point at,
                                     std::size_t lead) const {
  // Unlike due(), a paused instant is not frozen here. Splitting into seconds and a remainder
  // keeps both products within 64 bits. Example: 1.5 s with lead 36000 gives 48000 + 24000 + 36000
  // = 108000.
  auto active = std::chrono::duration_cast<std::chrono::nanoseconds>(at - started_) - paused_total_;
  const std::int64_t ns = active.count();
  const std::int64_t whole = ns / 1'000'000'000;
  const std::int64_t rest = ns % 1'000'000'000;
  return whole * kSampleRateHz + rest * kSampleRateHz / 1'000'000'000 +
         static_cast<std::int64_t>(lead);
}

std::uint64_t DueCounter::through(std::size_t lead) const {
  const std::int64_t now = position_of(clock_->steady_now(), lead);
  // Never below pumped_, so the subtraction in take_through cannot wrap; a negative position
  // counts as 0.
  return std::max(pumped_, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
}

std::uint64_t DueCounter::take_through(std::size_t lead) {
  const std::uint64_t n = through(lead) - pumped_;
  pumped_ += n;
  return n;
}

std::uint64_t DueCounter::take() {
  const std::uint64_t now_due = due();
  // Returns 0 when due has not passed pumped_, as after take_through has pumped beyond it.
  if (now_due <= pumped_) return 0;
  const std::uint64_t n = now_due - pumped_;
  pumped_ = now_due;
  return n;
}

}  // namespace mk::audio::timeline

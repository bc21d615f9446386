#include "audio/dsp/timeline.hpp"

#include <algorithm>

#include "core/crash.hpp"
#include "core/logging.hpp"

namespace mk::audio::timeline {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::timeline";
__extension__ using Uint128 = unsigned __int128;  // g++ and clang: due counts never overflow
constexpr Uint128 kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kMinRingSamples = 16384;  // room for the usual fill with no regrowth

}  // namespace

// ---- StreamBuffer::Ring ----

void StreamBuffer::Ring::push_back(std::span<const float> x) {
  if (size_ + x.size() > buf_.size()) {
    std::vector<float> bigger(std::max({2 * buf_.size(), size_ + x.size(), kMinRingSamples}));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    buf_.swap(bigger);
    head_ = 0;
  }
  std::size_t tail = wrap(head_ + size_);
  for (float v : x) {
    buf_[tail] = v;
    if (++tail == buf_.size()) tail = 0;
  }
  size_ += x.size();
}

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

// ---- StreamBuffer ----

StreamBuffer::StreamBuffer(std::size_t target, std::size_t max_fill, std::size_t fade_len)
    : target_(target), max_fill_(max_fill), fade_len_(fade_len) {
  if (target_ > max_fill_) crash::panic("StreamBuffer: target above max_fill");
}

void StreamBuffer::push(std::span<const float> samples) {
  samples_.push_back(samples);
  largest_push_ = std::max(largest_push_, samples.size());
  if (samples_.size() <= (played_ ? max_fill_ : std::max(max_fill_, kFirstStartMaxSamples))) return;

  const std::size_t cut = samples_.size() - target_;
  const std::size_t blend = std::min(target_, fade_len_);
  // Playback continues from the oldest audio and crosses over to the newer audio.
  for (std::size_t i = 0; i < blend; ++i) {
    const float w = static_cast<float>(i + 1) / static_cast<float>(blend + 1);
    samples_[cut + i] = w * samples_[cut + i] + (1.0f - w) * samples_[i];
  }
  samples_.drop_front(cut);
  if (!starved_) ++overflows_;
  dropped_ += cut;
}

void StreamBuffer::pull_into(std::span<float> out) noexcept {
  const float fade_div = static_cast<float>(fade_len_ + 1);
  for (float& sample : out) {
    if (starved_) {
      const bool ready = target_ == 0 ? !samples_.empty() : samples_.size() >= target_;
      if (!ready) {
        if (fade_left_ > 0) {
          sample = hold_ * static_cast<float>(fade_left_) / fade_div;
          --fade_left_;
        } else {
          sample = 0.0f;
        }
        last_ = sample;
        continue;
      }
      // Resume; after an underrun, trim a backlog beyond what one delivery can explain. The first
      // start plays what it holds: what was said while the recording started.
      const std::size_t keep = std::max(target_, largest_push_);
      if (played_ && target_ > 0 && samples_.size() > keep) {
        const std::size_t trim = samples_.size() - keep;
        samples_.drop_front(trim);
        dropped_ += trim;
      }
      starved_ = false;
      played_ = true;
      hold_ = last_;
      fade_left_ = fade_len_;
    }
    if (!samples_.empty()) {
      const float x = samples_.pop_front();
      if (fade_left_ > 0) {
        const float w = static_cast<float>(fade_left_) / fade_div;
        sample = x * (1.0f - w) + hold_ * w;
        --fade_left_;
      } else {
        sample = x;
      }
    } else {  // underrun
      ++underruns_;
      starved_ = true;
      largest_push_ = 0;
      hold_ = last_;
      fade_left_ = fade_len_;
      if (fade_len_ > 0) {
        sample = hold_ * static_cast<float>(fade_len_) / fade_div;
        fade_left_ = fade_len_ - 1;
      } else {
        sample = 0.0f;
      }
    }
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
  largest_push_ = 0;
  if (!starved_) {
    starved_ = true;
    hold_ = last_;
    fade_left_ = fade_len_;
  }
}

void StreamBuffer::pad_front(std::size_t n) {
  if (n == 0) return;
  std::vector<float> held(samples_.size());
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = samples_[i];
  samples_.clear();
  samples_.push_back(std::vector<float>(n, 0.0f));
  samples_.push_back(held);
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
    : clock_(&clock), started_(std::min(started, clock.steady_now())) {}

std::chrono::nanoseconds DueCounter::active_now() const {
  const auto now = paused_ ? paused_since_ : clock_->steady_now();
  const auto active =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_) - paused_total_;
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

std::uint64_t DueCounter::take() {
  const std::uint64_t now_due = due();
  if (now_due <= pumped_) return 0;
  const std::uint64_t n = now_due - pumped_;
  pumped_ = now_due;
  return n;
}

}  // namespace mk::audio::timeline

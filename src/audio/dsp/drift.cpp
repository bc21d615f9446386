/*
 * Converts one capture stream to 48000 Hz and steers the conversion ratio. StreamPath::ingest
 * passes samples through a DriftCorrector, which converts whole chunks with either a drop-repeat
 * or a sinc converter. It then pushes the output into the StreamBuffer, ending earlier by the
 * input still held. StreamPath::after_pull hands the buffer's lag to a FillController, whose PI
 * output becomes the relative ratio set on the corrector. A rate change rebuilds the corrector,
 * resets the controller and empties the buffer; a long starved run resets the corrector once.
 */
#include "audio/dsp/drift.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace mk::audio::dsp::drift {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::drift";

constexpr std::size_t kDropChunkSamples = resample::DropRepeat::kChunkSamples;
constexpr std::uint32_t kSincChunkDivisor = 100;  // 10 ms of input per conversion
constexpr std::size_t kMinSincChunkFrames = 64;
constexpr std::uint64_t kSincLogEvery = 100;  // log the first and every hundredth failure
constexpr double kPpm = 1e-6;

}  // namespace

// ---- FillController ----

std::optional<double> FillController::observe_lag(std::optional<std::int64_t> lag,
                                                  std::size_t pulled, bool active) noexcept {
  if (!active) {
    lag_max_.reset();
    pulled_ = 0;
    return std::nullopt;
  }
  // Keeps the largest lag of the window; value_or makes the first lag seed the maximum.
  if (lag) lag_max_ = std::max(lag_max_.value_or(*lag), *lag);
  pulled_ += pulled;
  // The window closes once the pulls add up to 4800 samples, for example ten pulls of 480.
  if (pulled_ < kMinWindowSamples) return std::nullopt;
  if (!lag_max_) {  // nothing arrived in the window: hold the ratio
    pulled_ = 0;
    return std::nullopt;
  }
  const auto err = static_cast<double>(*lag_max_);
  lag_max_.reset();
  return correct(err);
}

std::optional<double> FillController::correct(double err) noexcept {
  // Window length in seconds: 4800 pulled samples give dt = 0.1, so the integral is in
  // sample-seconds.
  const double dt = static_cast<double>(pulled_) / kOutputRateHz;
  pulled_ = 0;

  // Anti-windup: no integration while the error is large, nor while the output sits at its limit
  // and the error pushes further that way.
  const bool saturated_same_way =
      std::abs(ppm_) >= kMaxPpm && ((err > 0 && ppm_ > 0) || (err < 0 && ppm_ < 0));
  // Example: an error of 100 samples over dt = 0.1 adds 10 to the integral, but only while |err|
  // is at most 960.
  if (std::abs(err) <= kIntegrateWithinSamples && !saturated_same_way)
    integral_ = std::clamp(integral_ + dt * err, -kMaxIntegral, kMaxIntegral);
  // With err = 100 and integral = 10, ppm = 30 + 0.5 = 30.5 and the ratio is 0.9999695. The clamp
  // keeps the ratio within [0.995, 1.005].
  ppm_ = std::clamp(kProportionalPpm * err + kIntegralPpm * integral_, -kMaxPpm, kMaxPpm);
  return 1.0 - ppm_ * kPpm;
}

void FillController::reset() noexcept {
  lag_max_.reset();
  pulled_ = 0;
  integral_ = 0.0;
  ppm_ = 0.0;
}

// ---- DriftCorrector ----

Result<DriftCorrector> DriftCorrector::create(std::uint32_t input_rate_hz) {
  // A rate of 0 is handled like 48000: no rate conversion, only drop-repeat ratio control.
  if (input_rate_hz == kOutputRateHz || input_rate_hz == 0) {
    auto converter = resample::DropRepeat::create(kDropChunkSamples, 1);
    if (!converter.ok())
      return AppError::audio(fmt::format("Failed to create slip: {}", converter.error().text()));
    return DriftCorrector(DropState{std::move(converter).value()});
  }
  MK_LOG_INFO(kLog, "Resampling from {}Hz to {}Hz", input_rate_hz, kOutputRateHz);
  // 10 ms of input per chunk: 44100 Hz gives 441 frames, 16000 Hz gives 160, and 6000 Hz would
  // give 60, which is raised to 64.
  const std::size_t chunk =
      std::max<std::size_t>(input_rate_hz / kSincChunkDivisor, kMinSincChunkFrames);
  auto converter = resample::SincResampler::create(
      static_cast<double>(kOutputRateHz) / static_cast<double>(input_rate_hz), chunk);
  if (!converter.ok())
    return AppError::audio(fmt::format("Failed to create resampler: {}", converter.error().text()));
  return DriftCorrector(SincState{std::move(converter).value()});
}

DriftCorrector::DriftCorrector(Kind kind) : kind_(std::move(kind)) {
  // Leftover input of under one chunk plus a new chunk-sized input fits without growing the
  // vector.
  pending_.reserve(2 * chunk_frames());
  // Sized to the drop-repeat converter's largest output, so one converted chunk always fits.
  scratch_.resize(resample::DropRepeat::kMaxOutputSamples);
}

std::size_t DriftCorrector::chunk_frames() const noexcept {
  if (const auto* s = std::get_if<SincState>(&kind_)) return s->converter.chunk_frames();
  return kDropChunkSamples;
}

double DriftCorrector::ratio() const noexcept {
  if (const auto* s = std::get_if<SincState>(&kind_)) return s->converter.ratio();
  return std::get<DropState>(kind_).converter.ratio();
}

void DriftCorrector::process(std::span<const float> in, std::vector<float>& out) {
  pending_.insert(pending_.end(), in.begin(), in.end());
  const std::size_t chunk = chunk_frames();
  std::size_t offset = 0;
  if (auto* d = std::get_if<DropState>(&kind_)) {
    // Only whole chunks are converted; the remainder stays and moves to the front at the erase
    // below.
    for (; pending_.size() - offset >= chunk; offset += chunk) {
      const std::span<const float> piece(pending_.data() + offset, chunk);
      auto produced = d->converter.process(piece, scratch_);
      if (produced.ok()) {
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + *produced);
      } else {
        ++failed_;
        MK_LOG_WARN(kLog, "drift: slip failed, chunk passed through: {}", produced.error().text());
        out.insert(out.end(), piece.begin(), piece.end());
      }
    }
  } else {
    auto& s = std::get<SincState>(kind_);
    for (; pending_.size() - offset >= chunk; offset += chunk) {
      const std::span<const float> piece(pending_.data() + offset, chunk);
      // The sinc converter appends straight to `out`; a returned text means the chunk failed.
      // Because fail_count is tested before it is incremented, failures 1, 101, 201 and so on are
      // logged.
      if (auto err = s.converter.process(piece, out)) {
        if (s.fail_count % kSincLogEvery == 0)
          MK_LOG_WARN(kLog, "resample failed, chunk dropped: {}", *err);
        ++s.fail_count;
        ++s.fail_new;
      }
    }
    // New sinc failures are added to failed_ once per call.
    failed_ += s.fail_new;
    s.fail_new = 0;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void DriftCorrector::set_ratio(double relative) {
  if (auto* d = std::get_if<DropState>(&kind_)) {
    if (auto err = d->converter.set_ratio(relative))
      MK_LOG_DEBUG(kLog, "drift: set ratio {}: {}", relative, *err);
    return;
  }
  auto& s = std::get<SincState>(kind_);
  if (auto err = s.converter.set_relative_ratio(relative))
    MK_LOG_DEBUG(kLog, "drift: set ratio {}: {}", relative,
                 fmt::format("Set resample ratio failed: {}", *err));
}

void DriftCorrector::reset() noexcept {
  pending_.clear();
  // Only the sinc converter keeps history to clear; the drop-repeat converter is left as it is.
  if (auto* s = std::get_if<SincState>(&kind_)) s->converter.reset();
}

// ---- StreamPath ----

Result<StreamPath> StreamPath::create(std::string_view name, std::uint32_t rate_hz) {
  MK_TRY(auto corrector, DriftCorrector::create(rate_hz));
  return StreamPath(name, std::move(corrector), rate_hz);
}

StreamPath::StreamPath(std::string_view name, DriftCorrector corrector, std::uint32_t rate_hz)
    : corrector_(std::move(corrector)), name_(name), rate_(rate_hz) {}

void StreamPath::ingest(std::uint32_t rate_hz, std::span<const float> samples,
                        timeline::StreamBuffer& buffer, std::int64_t end) {
  // A rate of 0 means the rate is unchanged.
  if (rate_hz != 0 && rate_hz != rate_) {
    MK_LOG_INFO(kLog, "{}: rate changed {}Hz -> {}Hz, rebuilding drift corrector", name_, rate_,
                rate_hz);
    auto fresh = DriftCorrector::create(rate_hz);
    if (!fresh.ok()) {
      MK_LOG_ERROR(kLog, "{}: failed to rebuild drift corrector: {}", name_, fresh.error().text());
    } else {
      failed_before_ += corrector_.failed();
      corrector_ = std::move(fresh).value();
      fill_control_.reset();
      // Emptied so nothing produced by the replaced corrector stays queued.
      buffer.clear();
    }
    rate_ = rate_hz;  // also on failure, so the same rate is not tried again
  }
  // Any input ends the starved run and re-arms the one-time corrector reset.
  if (!samples.empty()) {
    starved_run_ = 0;
    reset_done_ = false;
  }
  out_.clear();
  corrector_.process(samples, out_);

  const std::uint64_t overflows_before = buffer.overflows();
  // The input the corrector still holds was read last: the output ends that much earlier.
  const std::uint32_t rate = rate_ == 0 ? kOutputRateHz : rate_;
  // Held input converted to output samples: 441 frames pending at 44100 Hz give 441 × 48000 /
  // 44100 = 480, so this chunk's output ends at end - 480. The product is computed in 64 bits.
  const auto held = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(corrector_.pending_frames()) * kOutputRateHz / rate);
  buffer.push(out_, end - held);
  if (buffer.overflows() > overflows_before)
    MK_LOG_WARN(kLog, "{}: buffer overflow, oldest dropped (dropped total {})", name_,
                buffer.dropped());
}

void StreamPath::after_pull(timeline::StreamBuffer& buffer, std::size_t pulled) {
  if (buffer.starved()) {
    // Saturating addition, so a very long starvation cannot wrap the counter back to zero.
    starved_run_ = starved_run_ > std::numeric_limits<std::uint64_t>::max() - pulled
                       ? std::numeric_limits<std::uint64_t>::max()
                       : starved_run_ + pulled;
    // Resets at most once per starved run; reset_done_ is cleared by the next ingest that carries
    // samples.
    if (starved_run_ >= kStarvedResetSamples && !reset_done_) {
      reset_done_ = true;
      corrector_.reset();
    }
  }
  // While starved, the controller empties its window and the ratio stays as it was.
  const auto ratio = fill_control_.observe_lag(buffer.take_lag(), pulled, !buffer.starved());
  if (ratio) corrector_.set_ratio(*ratio);
}

}  // namespace mk::audio::dsp::drift

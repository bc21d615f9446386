#include "audio/dsp/resample.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <samplerate.h>

namespace mk::audio::dsp::resample {
namespace {

// libsamplerate's medium sinc converter (90 % pass band, 97 dB): about 100x real time for
// 44100 Hz to 48000 Hz on one core, where the best one (97 %) manages only about 25x.
constexpr int kSincConverter = SRC_SINC_MEDIUM_QUALITY;
// Spare output room beyond chunk × ratio: the converter's ramp between ratios may overshoot.
constexpr std::size_t kOutputSlackFrames = 64;

// Where one inserted or removed sample starts to be faded in, for each of up to three per chunk.
// Each crossfade ends inside the chunk: 16 + 2 × 150 + 128 < 477.
constexpr std::size_t kSlipStart = 16;
constexpr std::size_t kSlipSpacing = 150;

}  // namespace

// ---- DropRepeat ----

Result<DropRepeat> DropRepeat::create(std::size_t chunk_samples, int channels) {
  if (chunk_samples != kChunkSamples)
    return AppError::audio(
        fmt::format("chunk of {} samples unsupported, only {}", chunk_samples, kChunkSamples));
  if (channels != 1)
    return AppError::audio(fmt::format("{} channels unsupported, only 1", channels));
  return DropRepeat();
}

std::optional<std::string> DropRepeat::set_ratio(double ratio) {
  if (!std::isfinite(ratio)) return fmt::format("ratio {} is not a number", ratio);
  ratio_ = std::clamp(ratio, kMinRatio, kMaxRatio);
  if (ratio_ != ratio)
    return fmt::format("ratio {} outside [{}, {}], limited to {}", ratio, kMinRatio, kMaxRatio,
                       ratio_);
  return std::nullopt;
}

Result<std::size_t> DropRepeat::process(std::span<const float> in, std::span<float> out) noexcept {
  if (in.size() != kChunkSamples || out.size() < kMaxOutputSamples)
    return AppError::audio("drop-repeat chunk of the wrong size");

  const double wanted = surplus_ + static_cast<double>(kChunkSamples) * (ratio_ - 1.0);
  const int slips =
      std::clamp(static_cast<int>(std::trunc(wanted)), -kMaxSlipSamples, kMaxSlipSamples);
  surplus_ = wanted - slips;
  const std::size_t produced = static_cast<std::size_t>(static_cast<int>(kChunkSamples) + slips);

  // Output sample j reads input j + shift; the shift moves by one per slip (up to drop a sample,
  // down to repeat one), each move spread over a crossfade between the two neighbouring readings.
  // After the last move the shift is -slips, so the chunk ends on its last input sample.
  const int step = slips > 0 ? -1 : 1;
  const int moves = std::abs(slips);
  int shift = 0;
  int move = 0;
  for (std::size_t j = 0; j < produced; ++j) {
    const std::size_t start = kSlipStart + static_cast<std::size_t>(move) * kSlipSpacing;
    if (move < moves && j >= start) {
      const std::size_t k = j - start;  // 0 .. kCrossfadeSamples - 1
      const float w = static_cast<float>(k + 1) / static_cast<float>(kCrossfadeSamples + 1);
      const auto from = static_cast<std::size_t>(static_cast<int>(j) + shift);
      const auto to = static_cast<std::size_t>(static_cast<int>(j) + shift + step);
      out[j] = (1.0f - w) * in[from] + w * in[to];
      if (k + 1 == kCrossfadeSamples) {
        shift += step;
        ++move;
      }
    } else {
      out[j] = in[static_cast<std::size_t>(static_cast<int>(j) + shift)];
    }
  }
  return produced;
}

// ---- SincResampler ----

struct SincResampler::State {
  ~State() {
    if (src) src_delete(src);
  }
  SRC_STATE* src = nullptr;
};

Result<SincResampler> SincResampler::create(double base_ratio, std::size_t chunk_frames) {
  if (!(base_ratio > 0.0) || !std::isnormal(base_ratio) ||
      src_is_valid_ratio(base_ratio * kMaxRelativeRatio) == 0 ||
      src_is_valid_ratio(base_ratio / kMaxRelativeRatio) == 0)
    return AppError::audio(fmt::format("ratio {} out of bounds", base_ratio));
  if (chunk_frames == 0) return AppError::audio("empty chunk");
  int err = 0;
  auto state = std::make_unique<State>();
  state->src = src_new(kSincConverter, 1, &err);
  if (!state->src) return AppError::audio(src_strerror(err));
  return SincResampler(std::move(state), base_ratio, chunk_frames);
}

SincResampler::SincResampler(std::unique_ptr<State> state, double base_ratio,
                             std::size_t chunk_frames)
    : state_(std::move(state)),
      base_ratio_(base_ratio),
      ratio_(base_ratio),
      chunk_frames_(chunk_frames) {
  scratch_.resize(max_output_frames());
}

SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::size_t SincResampler::max_output_frames() const noexcept {
  return static_cast<std::size_t>(
             std::ceil(static_cast<double>(chunk_frames_) * base_ratio_ * kMaxRelativeRatio)) +
         kOutputSlackFrames;
}

std::optional<std::string> SincResampler::set_relative_ratio(double relative) {
  const double ratio = base_ratio_ * relative;
  if (!(relative >= 1.0 / kMaxRelativeRatio && relative <= kMaxRelativeRatio) ||
      !std::isnormal(ratio) || ratio <= 0.0)
    return fmt::format("relative ratio {} out of bounds [{}, {}]", relative,
                       1.0 / kMaxRelativeRatio, kMaxRelativeRatio);
  ratio_ = ratio;
  return std::nullopt;
}

std::optional<std::string> SincResampler::process(std::span<const float> in,
                                                  std::vector<float>& out) {
  if (in.size() != chunk_frames_)
    return fmt::format("chunk of {} frames, expected {}", in.size(), chunk_frames_);
  std::size_t used = 0;
  while (used < in.size()) {
    SRC_DATA data{};
    data.data_in = in.data() + used;
    data.input_frames = static_cast<long>(in.size() - used);
    data.data_out = scratch_.data();
    data.output_frames = static_cast<long>(scratch_.size());
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (int err = src_process(state_->src, &data); err != 0) return std::string(src_strerror(err));
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + data.output_frames_gen);
    if (data.input_frames_used == 0 && data.output_frames_gen == 0)
      return std::string("converter made no progress");
    used += static_cast<std::size_t>(data.input_frames_used);
  }
  return std::nullopt;
}

void SincResampler::reset() noexcept {
  src_reset(state_->src);
  ratio_ = base_ratio_;
}

}  // namespace mk::audio::dsp::resample

// audio/dsp/drift.hpp: drift correction of one capture stream.
//
// Each stream runs on its device's clock, and the microphone may not deliver 48000 Hz. A
// `StreamPath` sits between a capture channel and its `timeline::StreamBuffer`: it converts every
// chunk to 48000 Hz with a variable ratio (`DriftCorrector`), places it where it was read, and,
// after every pull of the timeline, lets a `FillController` keep the stream where its chunks
// arrive by nudging the ratio by at most 0.5 %. Ratios are output rate over input rate.
// Processing thread only; no locks. Steady-state ingest allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/dsp/resample.hpp"
#include "audio/dsp/timeline.hpp"
#include "core/error.hpp"

namespace mk::audio::dsp::drift {

inline constexpr std::uint32_t kOutputRateHz = 48000;

// FillController: PI control of how far a stream is placed behind where its chunks were read, over
// windows of at least 100 ms.
class FillController {
 public:
  static constexpr std::uint64_t kMinWindowSamples = 4800;  // a window closes beyond 4799
  static constexpr double kProportionalPpm = 0.3;           // per sample of error
  static constexpr double kIntegralPpm = 0.05;              // per sample-second
  static constexpr double kMaxIntegral = 100000.0;          // sample-seconds
  static constexpr double kMaxPpm = 5000.0;
  // The integral grows only while the error is within this many samples.
  static constexpr double kIntegrateWithinSamples = 960.0;

  // After a pull of `pulled` samples: `lag` is how far behind its arrival the last chunk was
  // placed (nullopt: none came since the last call); `active` false while the buffer is starved
  // (the window empties, the correction is held). A window's error is its largest lag, the chunk
  // read most promptly: the others were only read late. Returns the new relative ratio
  // 1 - ppm/10^6 when a window closes that had a chunk.
  std::optional<double> observe_lag(std::optional<std::int64_t> lag, std::size_t pulled,
                                    bool active) noexcept;

  // Back to the start.
  void reset() noexcept;

  double ppm() const noexcept { return ppm_; }
  double integral() const noexcept { return integral_; }

 private:
  std::optional<double> correct(double err) noexcept;

  std::optional<std::int64_t> lag_max_;
  std::uint64_t pulled_ = 0;
  double integral_ = 0;
  double ppm_ = 0;
};

// DriftCorrector: converts one stream to 48000 Hz at a controllable ratio.
class DriftCorrector {
 public:
  // 48000 or 0 Hz: a drop-repeat converter (error "Failed to create slip: {}"); any other rate: a
  // sinc converter with chunks of max(rate / 100, 64) frames (error "Failed to create resampler:
  // {}"), logging "Resampling from {}Hz to {}Hz".
  static Result<DriftCorrector> create(std::uint32_t input_rate_hz);

  // Appends the converted samples to `out`; input short of a full chunk waits for the next call.
  // A failed drop-repeat chunk passes through unconverted, a failed sinc chunk is dropped; both
  // count in `failed`.
  void process(std::span<const float> in, std::vector<float>& out);

  // Applies a relative ratio; one the converter refuses is logged at debug level and ignored.
  void set_ratio(double relative);

  // Forgets queued input; a sinc converter also clears its history and returns to its base ratio.
  void reset() noexcept;

  std::uint64_t failed() const noexcept { return failed_; }
  // Input frames waiting for a full chunk.
  std::size_t pending_frames() const noexcept { return pending_.size(); }
  bool is_drop_repeat() const noexcept { return std::holds_alternative<DropState>(kind_); }
  // Input frames per conversion: 480 for drop-repeat, the sinc converter's chunk otherwise.
  std::size_t chunk_frames() const noexcept;
  // The converter's current ratio (relative for drop-repeat, absolute for sinc).
  double ratio() const noexcept;

 private:
  struct DropState {
    resample::DropRepeat converter;
  };
  struct SincState {
    resample::SincResampler converter;
    std::uint64_t fail_count = 0;  // in total, for throttling the log
    std::uint64_t fail_new = 0;
  };
  using Kind = std::variant<DropState, SincState>;
  explicit DriftCorrector(Kind kind);

  std::vector<float> pending_;  // input waiting for a full chunk
  std::vector<float> scratch_;  // one converted chunk
  Kind kind_;
  std::uint64_t failed_ = 0;
};

// StreamPath: one capture stream's way onto the timeline ("mic" or "sys").
class StreamPath {
 public:
  static constexpr std::uint64_t kStarvedResetSamples = 4800;  // 100 ms without input

  // `name` must outlive the path (a literal). Fails when the corrector cannot be built.
  static Result<StreamPath> create(std::string_view name, std::uint32_t rate_hz);
  StreamPath(std::string_view name, DriftCorrector corrector, std::uint32_t rate_hz);

  // One captured chunk at `rate_hz` (0: unchanged), whose last sample was read at timeline
  // position `end`. A new rate rebuilds the corrector and empties `buffer`; the converted samples
  // are pushed into `buffer` where they belong (what the corrector still holds of the chunk comes
  // with the next one); a drop at the buffer's memory cap is logged.
  void ingest(std::uint32_t rate_hz, std::span<const float> samples, timeline::StreamBuffer& buffer,
              std::int64_t end);

  // After the timeline pulled `pulled` samples from `buffer`: resets the corrector once after
  // 100 ms of starvation without input, and applies the controller's ratio, which keeps the
  // stream where its chunks arrive.
  void after_pull(timeline::StreamBuffer& buffer, std::size_t pulled);

  // The reset of a paused pass: the corrector forgets its queued input (the controller is kept).
  void reset_corrector() noexcept { corrector_.reset(); }

  std::string_view name() const noexcept { return name_; }
  std::uint32_t rate() const noexcept { return rate_; }
  double correction_ppm() const noexcept { return fill_control_.ppm(); }
  // Failed chunks of this path, including those of replaced correctors.
  std::uint64_t failed_chunks() const noexcept { return failed_before_ + corrector_.failed(); }
  const DriftCorrector& corrector() const noexcept { return corrector_; }
  const FillController& fill_control() const noexcept { return fill_control_; }

 private:
  DriftCorrector corrector_;
  std::vector<float> out_;
  std::string_view name_;
  FillController fill_control_;
  std::uint64_t failed_before_ = 0;
  std::uint64_t starved_run_ = 0;
  std::uint32_t rate_;
  bool reset_done_ = false;
};

}  // namespace mk::audio::dsp::drift

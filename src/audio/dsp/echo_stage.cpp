/*
 * Cancels echo in the microphone signal, using the system stream as the reference. run delays the
 * microphone, aligns the system samples through a DriftAligner, and gathers 480-sample frames for
 * process_frame. process_frame scales, times and checks each processor call. A failure rebuilds
 * the processor until kMaxFailures is reached, a slow processor is dropped, and a too-loud output
 * makes that frame pass through. Output samples and a per-frame reduction hint leave through FIFOs
 * that start full by one frame. start must self-test a throwaway processor before building the
 * working one. take_stats reports and then clears the per-period counters.
 */
#include "audio/dsp/echo_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/logging.hpp"

namespace mk::audio::dsp::aec {

// The user's choice; it decides only when the environment does not force cancellation on or off.
std::atomic<bool> user_setting{true};

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::aec";

constexpr std::size_t kMicDelaySamples = 1440;
constexpr std::size_t kCaptureDelaySamples = 430;
constexpr std::size_t kOutFifoStartSamples = 480;

constexpr int kSelfTestFrames = 30;
constexpr std::uint64_t kSelfTestSeed = 0x2545F4914F6CDD1DULL;
constexpr float kSelfTestNoiseScale = 0.2f;
constexpr float kSelfTestNearScale = 0.01f;
constexpr float kSelfTestEchoGain = 0.5f;
constexpr double kSelfTestMaxGain = 4.0;  // output energy beyond 4 × input fails
constexpr double kSelfTestEnergySlack = 0.001;

constexpr float kClipLevel = 2.0f;
constexpr float kCaptureScale = 0.5f;  // headroom for the processor; undone on the output
constexpr float kOutputScale = 2.0f;
constexpr std::uint32_t kSlowWindowFrames = 100;
constexpr double kMaxMeanFrameMs = 2.5;
constexpr double kGuardMinEnergy = 0.048;  // about -40 dBFS over a frame
constexpr double kGuardMaxGain = 16.0;
constexpr double kFarEndActiveMeanSquare = 3.136e-7;  // about -65 dBFS
constexpr std::uint32_t kFarEndHoldFrames = 30;
constexpr std::uint32_t kFarEndHoldActiveMin = 2;
constexpr double kHintMinEnergy = 4.8e-6;
constexpr double kHintMaxDb = 60.0;
constexpr double kMinOutEnergy = 1e-12;
constexpr double kMinStatsEnergy = 1e-20;
// The far end reaches the processor this much ahead of the microphone: 1440 - 480.
constexpr double kReferenceLeadSamples = 960.0;
constexpr double kSampleRateHz = 48000.0;

// Sum of squares, accumulated in double.
double energy(std::span<const float> x) noexcept {
  double e = 0.0;
  for (float v : x) e += double(v) * v;
  return e;
}

// Runs the factory; an exception, or no processor, is an error text.
Result<std::unique_ptr<EchoProcessor>> create(const EchoProcessorFactory& factory) {
  std::unique_ptr<EchoProcessor> p;
  try {
    p = factory();
  } catch (...) {
    return AppError::audio("panic on create");
  }
  if (!p) return AppError::audio("create failed");
  return p;
}

// Feeds 30 frames of pseudo-random render noise. Each capture frame is faint near-end noise plus
// half the render. Every output sample must be finite, and each frame's output energy may be at
// most 4 × its input energy + 0.001.
Result<void> self_test(EchoProcessor& p) {
  std::uint64_t state = kSelfTestSeed;
  auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 24 bits of the state, scaled into [0, 1), shifted to [-0.5, 0.5) and then scaled to
    // [-0.1, 0.1).
    const auto raw = static_cast<std::int32_t>(state >> 40);
    return (static_cast<float>(raw) * 0x1p-24f - 0.5f) * kSelfTestNoiseScale;
  };
  std::array<float, kFrameSamples> render{};
  std::array<float, kFrameSamples> capture{};
  for (int frame = 0; frame < kSelfTestFrames; ++frame) {
    for (auto& r : render) r = noise();
    for (std::size_t i = 0; i < kFrameSamples; ++i)
      capture[i] = noise() * kSelfTestNearScale + kSelfTestEchoGain * render[i];
    const double e_in = energy(capture);
    std::optional<std::string> err;
    try {
      err = p.process(render, capture);
    } catch (...) {
      return AppError::audio("panic in self-test");
    }
    if (err) return AppError::audio(*err);
    if (!std::all_of(capture.begin(), capture.end(), [](float x) { return std::isfinite(x); }))
      return AppError::audio("non-finite output");
    if (energy(capture) > kSelfTestMaxGain * e_in + kSelfTestEnergySlack)
      return AppError::audio("output louder than input");
  }
  return {};
}

}  // namespace

bool echo_cancellation_wanted(std::optional<std::string_view> env_aec, bool user_on,
                              bool has_system_stream, bool includes_mic) {
  // Without both streams there is nothing to cancel, whatever the environment says; otherwise "0"
  // and "1" override the user setting.
  if (!has_system_stream || !includes_mic) return false;
  if (env_aec == "0") return false;
  if (env_aec == "1") return true;
  return user_on;
}

bool echo_cancellation_wanted(bool has_system_stream, bool includes_mic) {
  const char* env = std::getenv("MIREKODA_AEC");
  return echo_cancellation_wanted(env ? std::optional<std::string_view>(env) : std::nullopt,
                                  user_setting.load(), has_system_stream, includes_mic);
}

EchoStage::Options EchoStage::options_from_env() {
  Options o;
  const char* env = std::getenv("MIREKODA_AEC_ALIGN");
  // Alignment tracking is on unless the variable is exactly "0".
  o.align_tracking = !(env && std::string_view(env) == "0");
  return o;
}

Result<EchoStage> EchoStage::start(EchoProcessorFactory factory, Options options) {
  {
    // A failed creation or self-test makes start fail; no working processor is built.
    MK_TRY(auto test_processor, create(factory));
    MK_TRY_STATUS(self_test(*test_processor));
  }  // the test processor is gone before the working one is built
  MK_TRY(auto processor, create(factory));
  return EchoStage(std::move(factory), std::move(processor), options);
}

EchoStage::EchoStage(EchoProcessorFactory factory, std::unique_ptr<EchoProcessor> processor,
                     const Options& options)
    : mic_delay_(kMicDelaySamples),
      sys_delay_(kLatencySamples),
      capture_delay_(kCaptureDelaySamples),
      out_fifo_(kOutFifoStartSamples),
      hint_fifo_(kOutFifoStartSamples),
      aligner_(std::make_unique<align::DriftAligner>(options.align_tracking)),
      factory_(std::move(factory)),
      processor_(std::move(processor)),
      clock_(options.clock ? options.clock : &rt::system_clock()) {}

EchoStage::EchoStage(EchoStage&&) noexcept = default;
EchoStage& EchoStage::operator=(EchoStage&&) noexcept = default;
EchoStage::~EchoStage() = default;

EchoStage::Fifo::Fifo(std::size_t zeros) : size(zeros) {}

void EchoStage::Fifo::push(float x) noexcept {
  // A ring buffer: the new value goes size slots after head, wrapping at the array's capacity.
  values[(head + size) % values.size()] = x;
  ++size;
}

float EchoStage::Fifo::pop() noexcept {
  const float x = values[head];
  head = (head + 1) % values.size();
  --size;
  return x;
}

void EchoStage::run(std::span<float> mic, std::span<float> sys, std::span<float> hint) {
  // Only the common length is processed; the tail of the longer span is left untouched.
  const std::size_t n = std::min(mic.size(), sys.size());
  for (std::size_t j = 0; j < n; ++j) {
    // The microphone enters the frame 1440 samples late, while the system sample goes to the
    // aligner at once, so the reference leads the capture.
    capture_frame_[pos_] = mic_delay_.push_pop(mic[j]);
    render_frame_[pos_] = aligner_->process(mic[j], sys[j]);
    if (++pos_ == kFrameSamples) {
      pos_ = 0;
      process_frame();
    }
    // Popping after the possible process_frame keeps the FIFO from running empty. It starts with
    // 480 entries, drops to 1 just before the frame completes, and process_frame then adds 480.
    mic[j] = out_fifo_.pop();
    const float m = hint_fifo_.pop();
    // The hint FIFO is popped even when `hint` is shorter, so it stays in step with the output.
    if (j < hint.size()) hint[j] = m;
    // The system stream is returned delayed by kLatencySamples.
    sys[j] = sys_delay_.push_pop(sys[j]);
  }
}

void EchoStage::pass_through() noexcept {
  out_ = delayed_;
  last_bypassed_ = true;
}

void EchoStage::process_frame() {
  // Clipping is counted on the unscaled, delayed microphone frame.
  for (float x : capture_frame_)
    if (std::abs(x) > kClipLevel) ++clipped_samples_;
  for (std::size_t i = 0; i < kFrameSamples; ++i)
    delayed_[i] = capture_delay_.push_pop(capture_frame_[i]);

  [&] {
    if (!processor_) return pass_through();

    // The reference gain ramps linearly across the frame: sample i gets previous + (target -
    // previous)(i + 1)/480. From 0 to 1, the first sample gets 1/480 and the last gets the full
    // target.
    const float previous = ref_gain_;
    const float target = ref_gain_target_;
    ref_gain_ = target;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const float ramp = previous + (target - previous) * static_cast<float>(i + 1) /
                                        static_cast<float>(kFrameSamples);
      render_[i] = ramp * render_frame_[i];
    }
    for (std::size_t i = 0; i < kFrameSamples; ++i) capture_[i] = kCaptureScale * capture_frame_[i];

    const auto t0 = clock_->steady_now();
    std::optional<std::string> error;
    bool threw = false;
    try {
      error = processor_->process(render_, capture_);
    } catch (...) {
      threw = true;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now() - t0);
    proc_time_total_ += took;
    proc_time_max_ = std::max(proc_time_max_, took);
    ++frames_processed_;

    if (threw) error = "panic";
    if (!error &&
        !std::all_of(capture_.begin(), capture_.end(), [](float x) { return std::isfinite(x); }))
      error = "non-finite output";
    if (error) {
      ++failures_;
      ++fails_;
      // failures_ counts over the whole recording and decides between rebuilding and switching
      // off; fails_ is cleared by each take_stats.
      if (failures_ < kMaxFailures) {
        MK_LOG_WARN(kLog,
                    "audio: echo canceller failed ({}), failure {} of {}: frame passed "
                    "unprocessed, starting over",
                    *error, failures_, kMaxFailures);
        rebuild();
      } else {
        MK_LOG_WARN(kLog,
                    "audio: echo canceller failed ({}), failure {} of {}: switched off until the "
                    "end of the recording",
                    *error, failures_, kMaxFailures);
        drop_processor();
      }
      return pass_through();
    }

    slow_window_ += took;
    // Every 100 successful frames, the mean processing time is checked; a mean above 2.5 ms drops
    // the processor. rebuild clears this window.
    if (++slow_frames_ == kSlowWindowFrames) {
      const double mean_ms =
          std::chrono::duration<double, std::milli>(slow_window_).count() / kSlowWindowFrames;
      slow_window_ = std::chrono::nanoseconds{0};
      slow_frames_ = 0;
      if (mean_ms > kMaxMeanFrameMs) {
        MK_LOG_WARN(kLog,
                    "audio: echo canceller is too slow ({:.2f} ms per 10 ms frame), switched off "
                    "until the end of the recording",
                    mean_ms);
        drop_processor();
        return pass_through();
      }
    }

    for (std::size_t i = 0; i < kFrameSamples; ++i) out_[i] = kOutputScale * capture_[i];
    const double e_out = energy(out_);
    // Guard: output with energy above 0.048 and more than 16 × the delayed input passes through
    // unprocessed for this frame. The processor is kept.
    if (e_out > kGuardMinEnergy && e_out > kGuardMaxGain * energy(delayed_)) {
      ++guard_trips_;
      return pass_through();
    }
    // After a rebuild, the first good frame is passed through and marks the stage as bypassed. The
    // next frame then fades from delayed input to processed output with weight (i + 1)/480.
    if (rebuilt_) {
      // A fresh processor has not converged yet: one more frame unprocessed, then a cross-fade.
      out_ = delayed_;
    } else if (last_bypassed_) {
      for (std::size_t i = 0; i < kFrameSamples; ++i)
        out_[i] = delayed_[i] + (out_[i] - delayed_[i]) * static_cast<float>(i + 1) /
                                    static_cast<float>(kFrameSamples);
    }
    last_bypassed_ = rebuilt_;
    rebuilt_ = false;
  }();

  // A frame above the mean-square threshold sets a 30-frame hold. Quiet frames after it still
  // count as active while the hold is at least 2, which covers the next 29 quiet frames.
  const double far_ms = energy(render_frame_) / kFrameSamples;
  bool far_active = false;
  if (far_ms > kFarEndActiveMeanSquare) {
    far_end_hold_ = kFarEndHoldFrames;
    far_active = true;
  } else {
    far_active = far_end_hold_ >= kFarEndHoldActiveMin;
    if (far_end_hold_ > 0) --far_end_hold_;
  }

  const double x = energy(delayed_);
  const double z = energy(out_);
  if (far_active) {
    ++active_frames_;
    active_in_energy_ += x;
    active_out_energy_ += z;
  }
  // Reduction hint in dB, clamped to [0, 60] and 0 for quiet input. For example, x = 1e-3 and z =
  // 1e-5 give 20 dB. It is pushed once per sample so each output sample carries its frame's value.
  const float reduction_db =
      x > kHintMinEnergy ? static_cast<float>(std::clamp(
                               10.0 * std::log10(x / std::max(z, kMinOutEnergy)), 0.0, kHintMaxDb))
                         : 0.0f;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    out_fifo_.push(out_[i]);
    hint_fifo_.push(reduction_db);
  }
}

void EchoStage::drop_processor() noexcept { processor_.reset(); }

void EchoStage::rebuild() {
  processor_.reset();
  slow_window_ = std::chrono::nanoseconds{0};
  slow_frames_ = 0;
  std::unique_ptr<EchoProcessor> fresh;
  try {
    // A null factory, a throw or a null result leaves processor_ empty, so every later frame
    // passes through.
    fresh = factory_ ? factory_() : nullptr;
  } catch (...) {
    fresh = nullptr;
  }
  if (!fresh) {
    MK_LOG_WARN(kLog,
                "audio: echo canceller could not be rebuilt, switched off until the end of the "
                "recording");
    return;
  }
  processor_ = std::move(fresh);
  rebuilt_ = true;
}

EchoStats EchoStage::take_stats() {
  EchoStats s;
  const double offset = aligner_->offset_samples();
  // The processor's delay minus the lead the stage adds itself: round((960 - offset) × 1000 /
  // 48000) ms, which is 20 ms at offset 0.
  if (processor_ && active_frames_ > 0) {
    if (auto d = processor_->delay_ms())
      s.delay_ms = *d - static_cast<std::int32_t>(
                            std::lround((kReferenceLeadSamples - offset) * 1000.0 / kSampleRateHz));
    s.erle_db = processor_->erle_db();
  }
  // Echo cut over far-end-active frames only, from their summed input and output energies.
  if (active_frames_ > 0 && active_in_energy_ > 0.0)
    s.cut_db = static_cast<float>(
        10.0 * std::log10(active_in_energy_ / std::max(active_out_energy_, kMinStatsEnergy)));
  s.aligner_locked = aligner_->locked();
  s.aligner_offset_ms = static_cast<float>(offset * 1000.0 / kSampleRateHz);
  s.clipped_samples = clipped_samples_;
  s.avg_frame_ms =
      frames_processed_ > 0
          ? static_cast<float>(std::chrono::duration<double>(proc_time_total_).count() * 1000.0 /
                               static_cast<double>(frames_processed_))
          : 0.0f;
  s.max_frame_ms =
      static_cast<float>(std::chrono::duration<double, std::milli>(proc_time_max_).count());
  s.fails = fails_;
  s.guard_trips = guard_trips_;
  // 1 while a processor exists, 2 once it has been dropped.
  s.state = processor_ ? 1 : 2;

  // Counters start again, so each call reports only the period since the previous call.
  proc_time_total_ = proc_time_max_ = std::chrono::nanoseconds{0};
  active_in_energy_ = active_out_energy_ = 0.0;
  active_frames_ = frames_processed_ = clipped_samples_ = 0;
  fails_ = guard_trips_ = 0;
  return s;
}

}  // namespace mk::audio::dsp::aec

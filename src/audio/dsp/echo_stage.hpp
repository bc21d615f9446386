// audio/dsp/echo_stage.hpp: the echo cancellation stage of the mixing chain.
//
// Removes from the microphone the computer's own playback that it picks up. Feeds an
// `EchoProcessor` with 10 ms frames: the microphone delayed by 1440 samples as the near end, the
// system audio aligned by `align::DriftAligner` as the far end. Guards against every way the
// processor can misbehave (errors, exceptions, non-finite or exploding output, slowness): the
// frame is passed through, the processor rebuilt twice, then switched off for the rest of the
// recording. Both signals always leave the stage exactly `kLatencySamples` late.
//
//   auto stage = EchoStage::start(aec::apm_factory(10.0f));
//   if (!stage.ok()) log(stage.error().text());          // record without it
//   stage->run(mic, sys, hint);                           // per block, in place
//
// Single-threaded (the processing thread). `run` allocates nothing while the processor works;
// a failure rebuilds the processor (which allocates) and logs a warning.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/dsp/align.hpp"
#include "audio/dsp/echo_processor.hpp"
#include "core/error.hpp"
#include "rt/clock.hpp"

namespace mk::audio::dsp::aec {

// The user's echo cancellation switch: written by the command, read when a recording starts.
extern std::atomic<bool> user_setting;

// Whether a recording starts echo cancellation. `env_aec` is "MIREKODA_AEC" (nothing when unset):
// exactly "0" off; exactly "1" on; otherwise `user_on` decides. Always off without a system
// stream or without the microphone.
bool echo_cancellation_wanted(std::optional<std::string_view> env_aec, bool user_on,
                              bool has_system_stream, bool includes_mic);
// The same with the real environment and `user_setting`.
bool echo_cancellation_wanted(bool has_system_stream, bool includes_mic);

// EchoStats: the stage's figures since the last `take_stats`.
struct EchoStats {
  std::optional<std::int32_t> delay_ms;  // processor's delay minus the stage's own reference lead
  std::optional<float> cut_db;           // input over output energy while the far end was active
  std::optional<float> erle_db;          // the processor's own figure
  bool aligner_locked = false;
  float aligner_offset_ms = 0;
  std::uint64_t clipped_samples = 0;  // capture samples beyond ±2.0
  float avg_frame_ms = 0;
  float max_frame_ms = 0;
  std::uint32_t fails = 0;
  std::uint32_t guard_trips = 0;
  std::uint8_t state = 0;  // 1 with a processor, 2 once it is gone
};

class EchoStage {
 public:
  // Delay of both signals through the stage: 1440 (microphone) + 430 (capture) + 480 (output).
  static constexpr std::size_t kLatencySamples = 2350;
  static constexpr std::uint32_t kMaxFailures = 3;

  struct Options {
    bool align_tracking = true;                    // the drift aligner follows the echo delay
    const rt::Clock* clock = &rt::system_clock();  // times each processor call
  };
  // "MIREKODA_AEC_ALIGN" exactly "0" turns tracking off.
  static Options options_from_env();

  // Self-tests a processor from `factory` (30 noise frames), then builds the stage around a fresh
  // one. Fails with the Audio error text "panic on create", "create failed", the processor's own
  // error, "panic in self-test", "non-finite output" or "output louder than input".
  static Result<EchoStage> start(EchoProcessorFactory factory,
                                 Options options = options_from_env());

  EchoStage(EchoStage&&) noexcept;
  EchoStage& operator=(EchoStage&&) noexcept;
  ~EchoStage();

  // Processes min(mic.size(), sys.size()) samples in place: `mic` becomes the echo-cancelled
  // microphone and `sys` the system audio, both kLatencySamples late; `hint`, where it reaches,
  // receives the echo reduction in dB of the frame each output sample belongs to.
  void run(std::span<float> mic, std::span<float> sys, std::span<float> hint = {});

  // The gain the far-end frames are scaled by, ramped in over the next frame.
  void set_ref_gain_target(float gain) noexcept { ref_gain_target_ = gain; }

  // Returns the figures and resets them (all but the lifetime failure count).
  EchoStats take_stats();

  // Ends the processor for the rest of the recording.
  void drop_processor() noexcept;
  // Replaces the processor by a new one from the factory; the next good frame is still passed
  // through. A factory failure ends the processor (warning).
  void rebuild();

  bool has_processor() const noexcept { return processor_ != nullptr; }
  std::uint32_t failures() const noexcept { return failures_; }
  const align::DriftAligner& aligner() const noexcept { return *aligner_; }

 private:
  EchoStage(EchoProcessorFactory factory, std::unique_ptr<EchoProcessor> processor,
            const Options& options);
  void process_frame();
  void pass_through() noexcept;

  // A fixed-length delay that starts full of zeros.
  struct Delay {
    explicit Delay(std::size_t length) : values(length, 0.0f) {}
    float push_pop(float x) noexcept {
      float oldest = values[head];
      values[head] = x;
      if (++head == values.size()) head = 0;
      return oldest;
    }
    std::vector<float> values;
    std::size_t head = 0;
  };
  // A bounded queue of samples (never more than two frames are waiting).
  struct Fifo {
    explicit Fifo(std::size_t zeros);
    void push(float x) noexcept;
    float pop() noexcept;
    std::array<float, 2048> values{};
    std::size_t head = 0;
    std::size_t size = 0;
  };

  Delay mic_delay_;
  Delay sys_delay_;
  Delay capture_delay_;
  Fifo out_fifo_;
  Fifo hint_fifo_;
  std::unique_ptr<align::DriftAligner> aligner_;
  EchoProcessorFactory factory_;
  std::unique_ptr<EchoProcessor> processor_;
  const rt::Clock* clock_;

  std::array<float, kFrameSamples> capture_frame_{};
  std::array<float, kFrameSamples> render_frame_{};
  std::array<float, kFrameSamples> render_{};
  std::array<float, kFrameSamples> capture_{};
  std::array<float, kFrameSamples> delayed_{};
  std::array<float, kFrameSamples> out_{};

  // speed window
  std::chrono::nanoseconds slow_window_{0};
  std::uint32_t slow_frames_ = 0;
  // statistics since the last take_stats
  std::chrono::nanoseconds proc_time_total_{0};
  std::chrono::nanoseconds proc_time_max_{0};
  double active_in_energy_ = 0;
  double active_out_energy_ = 0;
  std::uint64_t active_frames_ = 0;
  std::uint64_t frames_processed_ = 0;
  std::uint64_t clipped_samples_ = 0;
  std::uint32_t fails_ = 0;
  std::uint32_t guard_trips_ = 0;

  std::size_t pos_ = 0;
  std::uint32_t failures_ = 0;  // over the whole recording
  std::uint32_t far_end_hold_ = 0;
  float ref_gain_target_ = 1.0f;
  float ref_gain_ = 1.0f;
  bool last_bypassed_ = false;
  bool rebuilt_ = false;
};

}  // namespace mk::audio::dsp::aec

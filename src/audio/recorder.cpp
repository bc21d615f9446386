#include "audio/recorder.hpp"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "audio/dsp/drift.hpp"
#include "audio/dsp/echo_stage.hpp"
#include "audio/dsp/mix.hpp"
#include "audio/dsp/stats.hpp"
#include "audio/dsp/timeline.hpp"
#include "audio/encoder.hpp"
#include "audio/limits.hpp"
#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::audio::recorder {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::recorder";
constexpr std::size_t kFillTargetSamples = 1920;  // 40 ms
constexpr std::size_t kFillLimitSamples = 12000;  // 250 ms
constexpr std::size_t kFadeSamples = 240;         // 5 ms

using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
__extension__ using Uint128 = unsigned __int128;

// An environment switch that is on unless set to exactly "0".
bool env_not_zero(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || std::string_view(v) != "0";
}

std::uint64_t whole_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

float ms_f(nanoseconds d) { return static_cast<float>(static_cast<double>(d.count()) / 1e6); }

// floor(recorded ns × 48000 / 10^9), in 128-bit arithmetic.
std::uint64_t due_samples(nanoseconds recorded) {
  if (recorded.count() <= 0) return 0;
  return static_cast<std::uint64_t>(static_cast<Uint128>(recorded.count()) * kTimelineRateHz /
                                    1'000'000'000u);
}

// One capture stream as the loop follows it.
struct StreamWatch {
  float level = 0.0f;                    // RMS of the last block
  std::optional<SteadyTime> last_block;  // capture instant of the last block
  std::uint64_t last_arrival_ms = 0;     // loop wall ms when a block last arrived
  bool lost = false;
  // The report window.
  float max_gap_ms = 0.0f;
  double fill_sum = 0.0;
  std::uint64_t fill_count = 0;
  std::uint64_t underruns_at_report = 0;
  std::uint64_t overflows_at_report = 0;
  std::uint64_t errors_at_report = 0;
  std::uint64_t dropped_at_report = 0;
};

dsp::stats::StreamReport stream_report(StreamWatch& w, const timeline::StreamBuffer& buf,
                                       const dsp::drift::StreamPath& path,
                                       std::uint64_t dropped_now) {
  dsp::stats::StreamReport r;
  r.buffer_avg = w.fill_count > 0 ? w.fill_sum / static_cast<double>(w.fill_count)
                                  : static_cast<double>(buf.fill());
  r.drift_ppm = path.correction_ppm();
  r.underruns = buf.underruns() - w.underruns_at_report;
  r.overflows = buf.overflows() - w.overflows_at_report;
  r.errors = path.failed_chunks() - w.errors_at_report;
  r.lost_chunks = dropped_now - w.dropped_at_report;
  w.underruns_at_report = buf.underruns();
  w.overflows_at_report = buf.overflows();
  w.errors_at_report = path.failed_chunks();
  w.dropped_at_report = dropped_now;
  w.max_gap_ms = 0.0f;
  w.fill_sum = 0.0;
  w.fill_count = 0;
  return r;
}

// Takes every waiting block of one stream. Returns whether any block came.
template <class OnBlock>
bool drain(AudioSampleReceiver& rx, OnBlock&& on_block) {
  bool any = false;
  while (auto chunk = rx.try_recv()) {
    any = true;
    on_block(*chunk);
  }
  return any;
}

void track_block(StreamWatch& w, const TimestampedChunk& chunk) {
  w.level = rms(chunk.samples);
  if (w.last_block) w.max_gap_ms = std::max(w.max_gap_ms, ms_f(chunk.captured_at - *w.last_block));
  w.last_block = chunk.captured_at;
}

void check_lost(EventSink& sink, StreamWatch& w, std::uint64_t wall_ms, const char* kind) {
  const bool lost =
      wall_ms > w.last_arrival_ms + static_cast<std::uint64_t>(kDeviceLostAfter.count());
  if (lost == w.lost) return;
  w.lost = lost;
  emit(sink, RecordingDeviceLostPayload{.kind = kind, .lost = lost});
}

}  // namespace

std::chrono::nanoseconds suspended_since_boot() {
  timespec boot{};
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto to_ns = [](const timespec& t) {
    return nanoseconds(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
  };
  return std::max(nanoseconds(0), to_ns(boot) - to_ns(mono));
}

std::optional<std::string> processing_loop(ProcessingInputs in) {
  RecorderHost& host = *in.host;
  const rt::Clock& clock = *in.clock;

  // Set-up: the encoder and both drift correctors, then the start reply.
  std::optional<std::string> init_error;
  std::optional<EncoderSink> sink;
  std::optional<dsp::drift::StreamPath> mic_path;
  std::optional<dsp::drift::StreamPath> sys_path;
  {
    auto enc = in.make_encoder ? in.make_encoder(in.output_path)
                               : encoder::Mp3Encoder::create({kTimelineRateHz, 2}, in.output_path);
    if (!enc.ok()) {
      init_error = error_text(enc.error());
    } else {
      sink.emplace(std::move(enc).value());
      auto mic = dsp::drift::StreamPath::create("mic", kFillTargetSamples, in.mic_rate->load());
      auto sys = mic.ok()
                     ? dsp::drift::StreamPath::create("sys", kFillTargetSamples, kTimelineRateHz)
                     : Result<dsp::drift::StreamPath>(AppError::internal(""));
      if (!mic.ok()) {
        init_error = error_text(mic.error());
      } else if (!sys.ok()) {
        init_error = error_text(sys.error());
      } else {
        mic_path.emplace(std::move(mic).value());
        sys_path.emplace(std::move(sys).value());
      }
    }
  }
  if (init_error) {
    sink.reset();  // the encoder closes its file
    MK_LOG_ERROR(kLog, "Processing init failed: {}", *init_error);
    if (in.reply) in.reply->send(init_error);
    return init_error;
  }
  if (in.reply) in.reply->send(std::nullopt);

  timeline::StreamBuffer mic_buf(kFillTargetSamples, kFillLimitSamples, kFadeSamples);
  timeline::StreamBuffer sys_buf(kFillTargetSamples, kFillLimitSamples, kFadeSamples);
  dsp::mix::MixChain chain;
  const bool has_system = in.sys_rx.has_value();

  if (dsp::aec::echo_cancellation_wanted(has_system, in.include_mic)) {
    if (auto st = chain.enable_echo_cancellation(); st.ok()) {
      MK_LOG_INFO(kLog, "audio: echo cancellation on");
    } else {
      MK_LOG_WARN(kLog, "audio: echo cancellation not started ({}), recording without it",
                  error_text(st.error()));
    }
  } else {
    MK_LOG_INFO(kLog, "audio: echo cancellation off");
  }
  if (in.include_mic && env_not_zero("MIREKODA_VAD")) {
    chain.enable_speech_detector();
    MK_LOG_INFO(kLog, "audio: speech detector on");
  } else {
    MK_LOG_INFO(kLog, "audio: speech detector off");
  }
  if (in.include_mic && env_not_zero("MIREKODA_LOOKAHEAD")) {
    chain.enable_lookahead();
    MK_LOG_INFO(kLog, "audio: lookahead gain on");
  }
  if (env_not_zero("MIREKODA_RESIDUAL") && chain.has_echo_stage() && chain.has_speech_gate()) {
    chain.enable_residual_ducking();
    MK_LOG_INFO(kLog, "audio: residual echo ducking on");
  }

  RecordingLimits limits(
      in.id, LimitCells{in.file_size_bytes, in.output_failed, in.plan, in.free_disk_bytes}, host);
  timeline::PumpScratch scratch;
  StreamWatch mic_watch;
  StreamWatch sys_watch;

  const SteadyTime loop_start = clock.steady_now();
  SteadyTime prev_pass = loop_start;
  SteadyTime report_start = loop_start;
  SteadyTime last_level = loop_start;
  SteadyTime last_progress = loop_start;
  nanoseconds prev_suspended = in.suspended();
  nanoseconds recorded{0};
  nanoseconds loop_max_gap{0};
  std::uint64_t produced = 0;
  bool prev_paused = false;
  StopReason reason = StopReason::User;

  auto emit_levels = [&](SteadyTime now) {
    if (now - last_level < kLevelInterval) return;
    last_level = now;
    emit(host, AudioLevelPayload{.mic = mic_watch.level, .system = sys_watch.level});
  };

  for (;;) {
    if (in.stop_flag->load()) {
      reason = StopReason::User;
      break;
    }

    // Boot-time minus monotonic time grows only while the computer is suspended.
    const nanoseconds suspended = in.suspended();
    if (suspended - prev_suspended >= kSleepStopThreshold) {
      MK_LOG_WARN(
          kLog, "Recording {}: system slept for ~{} s, stopping the recording", in.id,
          std::chrono::duration_cast<std::chrono::seconds>(suspended - prev_suspended).count());
      reason = StopReason::SystemSleep;
      break;
    }
    prev_suspended = suspended;

    const bool paused = in.paused->load();
    const SteadyTime now = clock.steady_now();
    loop_max_gap = std::max(loop_max_gap, std::chrono::duration_cast<nanoseconds>(now - prev_pass));
    if (!paused && !prev_paused)
      recorded += std::chrono::duration_cast<nanoseconds>(now - prev_pass);
    prev_pass = now;
    const std::uint64_t recorded_ms = whole_ms(recorded);
    in.elapsed_ms->store(recorded_ms);
    const std::uint64_t wall_ms = whole_ms(now - loop_start);

    if (in.sys_rx) {
      const bool any = drain(*in.sys_rx, [&](TimestampedChunk& chunk) {
        in.last_system_audio_ms->store(rt::unix_millis_or_zero(clock));
        if (paused) return;
        track_block(sys_watch, chunk);
        sys_path->ingest(kTimelineRateHz, chunk.samples, sys_buf);
      });
      if (any && !paused) sys_watch.last_arrival_ms = wall_ms;
    }
    {
      const bool any = drain(in.mic_rx, [&](TimestampedChunk& chunk) {
        if (paused) return;
        track_block(mic_watch, chunk);
        mic_path->ingest(in.mic_rate->load(), chunk.samples, mic_buf);
      });
      if (any && !paused) mic_watch.last_arrival_ms = wall_ms;
    }

    if (paused) {
      mic_buf.clear();
      sys_buf.clear();
      mic_path->reset_corrector();
      sys_path->reset_corrector();
      emit_levels(now);
      mic_watch.last_arrival_ms = wall_ms;
      sys_watch.last_arrival_ms = wall_ms;
      prev_paused = true;
      report_start = now;
      clock.sleep_for(kPausedPassSleep);
      continue;
    }
    prev_paused = false;

    const std::uint64_t target = due_samples(recorded);
    if (target > produced) {
      const std::size_t n = static_cast<std::size_t>(target - produced);
      const bool mic_on = in.include_mic && !in.mic_muted->load();
      timeline::pump_step(mic_buf, sys_buf, n, mic_on, chain, *sink, scratch);
      mic_path->after_pull(mic_buf, n);
      sys_path->after_pull(sys_buf, n);
      mic_watch.fill_sum += static_cast<double>(mic_buf.fill());
      ++mic_watch.fill_count;
      sys_watch.fill_sum += static_cast<double>(sys_buf.fill());
      ++sys_watch.fill_count;

      if (now - report_start >= kReportInterval) {
        dsp::stats::AudioReport report;
        report.mix = chain.take_stats();
        report.mic_gap_ms = mic_watch.max_gap_ms;
        report.sys_gap_ms = sys_watch.max_gap_ms;
        report.mic = stream_report(mic_watch, mic_buf, *mic_path,
                                   in.mic_dropped ? in.mic_dropped->load() : 0);
        report.sys = stream_report(sys_watch, sys_buf, *sys_path,
                                   in.sys_dropped ? in.sys_dropped->load() : 0);
        report.loop_max_ms = ms_f(loop_max_gap);
        MK_LOG_INFO(kLog, "{}", dsp::stats::format_report(report));
        loop_max_gap = nanoseconds(0);
        report_start = now;
      }

      if (auto stop = limits.evaluate(recorded_ms, sink->bytes_written())) {
        reason = *stop;
        break;
      }
      if (now - last_progress >= kProgressInterval) {
        last_progress = now;
        emit(host, RecordingProgressPayload{.elapsed_ms = recorded_ms,
                                            .file_size_bytes = in.file_size_bytes->load()});
      }
      produced = target;
    }

    emit_levels(now);
    if (in.include_mic) check_lost(host, mic_watch, wall_ms, "mic");
    if (has_system) check_lost(host, sys_watch, wall_ms, "system");
    clock.sleep_for(kRecordingPassSleep);
  }

  // Finish: every path closes the file.
  in.stop_flag->store(true);
  std::vector<float> tail;
  chain.flush(tail);
  if (sink->has_encoder()) {
    if (auto err = sink->write(tail))
      MK_LOG_ERROR(kLog, "encode/write of the tail failed: {}", *err);
  }
  std::uint64_t size = 0;
  if (auto enc = sink->take_encoder()) {
    auto flushed = std::move(*enc).flush();
    if (flushed.ok()) {
      size = *flushed;
    } else {
      MK_LOG_ERROR(kLog, "Finalize/flush failed, keeping partial: {}", error_text(flushed.error()));
      in.output_failed->store(true);
      size = in.file_size_bytes->load();
    }
  }
  in.file_size_bytes->store(size);

  const std::uint64_t recorded_ms = whole_ms(recorded);
  CooldownOutcome cooldown;
  if (in.cancelled->load()) {
    host.discard_cooldown(in.id);
  } else {
    cooldown = host.finish_cooldown(in.id);
  }
  emit(host, RecordingProgressPayload{.elapsed_ms = recorded_ms, .file_size_bytes = size});
  const std::string_view reason_text = stop_reason_text(reason);
  emit(host, RecordingStoppedPayload{.id = in.id, .reason = std::string(reason_text)});
  if (reason == StopReason::PlanLimit || reason == StopReason::DiskSpace) {
    host.set_recording_idle();
    host.clear_recording_org();
    host.update_tray();
    host.hide_overlay();
    host.present_limit_finished(recorded_ms, reason_text, cooldown);
  }
  return std::nullopt;
}

// ---- ProcessingThread ----

ProcessingThread& ProcessingThread::operator=(ProcessingThread&& other) noexcept {
  if (this != &other) {
    release();
    thread_ = std::move(other.thread_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ProcessingThread::~ProcessingThread() { release(); }

bool ProcessingThread::finished() const {
  if (!slot_) return true;
  std::lock_guard lock(slot_->mu);
  return slot_->finished;
}

ProcessingThread::Outcome ProcessingThread::join() {
  Outcome out;
  if (!thread_.joinable()) return out;
  thread_.join();
  std::lock_guard lock(slot_->mu);
  if (!slot_->result) {
    out.panicked = true;
  } else {
    out.error = *slot_->result;
  }
  return out;
}

void ProcessingThread::release() {
  if (thread_.joinable()) thread_.detach();
}

ProcessingThread start_processing_thread(ProcessingInputs in, FlagCell processing_failed) {
  ProcessingThread t;
  t.slot_ = std::make_shared<ProcessingThread::Slot>();
  auto slot = t.slot_;
  auto inputs = std::make_shared<ProcessingInputs>(std::move(in));
  t.thread_ = rt::spawn_named("mk-processing", [slot, inputs, processing_failed]() mutable {
    struct MarkFinished {
      std::shared_ptr<ProcessingThread::Slot> slot;
      ~MarkFinished() {
        std::lock_guard lock(slot->mu);
        slot->finished = true;
      }
    } mark{slot};
    std::optional<std::string> result;
    try {
      result = processing_loop(std::move(*inputs));
    } catch (const std::exception& e) {
      MK_LOG_ERROR(kLog, "processing loop: {}", e.what());
      result = "Processing thread panicked";
    } catch (...) {
      result = "Processing thread panicked";
    }
    inputs.reset();  // drops the receivers and the host before the owner learns the result
    if (result) {
      MK_LOG_ERROR(kLog, "Processing thread failed: {}", *result);
      processing_failed->store(true);
    }
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
  });
  return t;
}

std::string error_text(const AppError& e) {
  switch (e.kind()) {
    case AppError::Kind::Audio:
    case AppError::Kind::Internal:
    case AppError::Kind::PermissionDenied:
      return e.text();
    default:
      return e.message();
  }
}

}  // namespace mk::audio::recorder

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
constexpr std::size_t kHoldBackSamples = timeline::kHoldBackSamples;
constexpr auto kHoldBackDuration =
    std::chrono::microseconds(kHoldBackSamples * 1'000'000 / kTimelineRateHz);

using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// An environment switch that is on unless set to exactly "0".
bool env_not_zero(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || std::string_view(v) != "0";
}

std::uint64_t whole_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

float ms_f(nanoseconds d) { return static_cast<float>(static_cast<double>(d.count()) / 1e6); }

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

// The cell keeps the flag for a page that opens after the event went out.
void check_lost(EventSink& sink, StreamWatch& w, std::atomic<bool>& cell, std::uint64_t wall_ms,
                const char* kind) {
  const bool lost =
      wall_ms > w.last_arrival_ms + static_cast<std::uint64_t>(kDeviceLostAfter.count());
  if (lost == w.lost) return;
  w.lost = lost;
  cell.store(lost);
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

ProcessingOptions read_processing_options(bool include_mic, bool has_system) {
  ProcessingOptions o;
  o.echo_cancellation = dsp::aec::echo_cancellation_wanted(has_system, include_mic);
  o.speech_detector = include_mic && env_not_zero("MIREKODA_VAD");
  o.lookahead = include_mic && env_not_zero("MIREKODA_LOOKAHEAD");
  o.residual_ducking = env_not_zero("MIREKODA_RESIDUAL");
  o.echo_stage = dsp::aec::EchoStage::options_from_env();
  return o;
}

namespace {

// Enables the stages `o` asks for, in the chain's order, logging each decision.
void set_up_chain(dsp::mix::MixChain& chain, const ProcessingOptions& o) {
  if (o.echo_cancellation) {
    if (auto st = chain.enable_echo_cancellation(o.echo_stage); st.ok()) {
      MK_LOG_INFO(kLog, "audio: echo cancellation on");
    } else {
      MK_LOG_WARN(kLog, "audio: echo cancellation not started ({}), recording without it",
                  error_text(st.error()));
    }
  } else {
    MK_LOG_INFO(kLog, "audio: echo cancellation off");
  }
  if (o.speech_detector) {
    chain.enable_speech_detector();
    MK_LOG_INFO(kLog, "audio: speech detector on");
  } else {
    MK_LOG_INFO(kLog, "audio: speech detector off");
  }
  if (o.lookahead) {
    chain.enable_lookahead();
    MK_LOG_INFO(kLog, "audio: lookahead gain on");
  }
  if (o.residual_ducking && chain.has_echo_stage() && chain.has_speech_gate()) {
    chain.enable_residual_ducking();
    MK_LOG_INFO(kLog, "audio: residual echo ducking on");
  }
}

// What a recording's processing cannot start without: the file's encoder and both drift
// correctors.
struct Outputs {
  EncoderSink sink;
  dsp::drift::StreamPath mic;
  dsp::drift::StreamPath sys;
};

Result<Outputs> open_outputs(const ProcessingInputs& in) {
  auto enc = in.make_encoder ? in.make_encoder(in.output_path)
                             : encoder::Mp3Encoder::create({kTimelineRateHz, 2}, in.output_path);
  if (!enc.ok()) return std::move(enc).error();
  EncoderSink sink(std::move(enc).value());  // closes its file when a corrector fails below
  MK_TRY(auto mic, dsp::drift::StreamPath::create("mic", in.cells->mic_rate.load()));
  MK_TRY(auto sys, dsp::drift::StreamPath::create("sys", kTimelineRateHz));
  return Outputs{std::move(sink), std::move(mic), std::move(sys)};
}

// One recording's processing once its outputs are open: `pass` runs until it names why the
// recording ends, then `finish` closes the file and settles the end.
class Processing {
 public:
  // Sets up the mixing chain; the recorded time starts when it is ready.
  Processing(ProcessingInputs& in, Outputs outputs)
      : in_(in),
        host_(*in.host),
        cells_(*in.cells),
        clock_(*in.clock),
        include_mic_(in.include_mic),
        has_system_(in.sys_rx.has_value()),
        sink_(std::move(outputs.sink)),
        mic_path_(std::move(outputs.mic)),
        sys_path_(std::move(outputs.sys)),
        limits_(in.id,
                LimitCells{share(in.cells, &SessionCells::file_size_bytes),
                           share(in.cells, &SessionCells::output_failed), in.plan,
                           in.cells->free_disk_bytes},
                *in.host) {
    set_up_chain(chain_, *in.options);
    loop_start_ = clock_.steady_now();
    prev_pass_ = report_start_ = last_level_ = last_progress_ = loop_start_;
    // The timeline starts when the captures opened; the pump trails it by the hold-back, so that
    // audio delivered late still finds its place.
    due_.emplace(clock_, in.captures_opened_at.value_or(loop_start_) + kHoldBackDuration);
    prev_suspended_ = in.suspended();
  }

  // One pass: takes the waiting blocks, pumps what is due and reports; then sleeps until the
  // next pass. Returns why the recording ends once it does (the pass then does not sleep).
  std::optional<StopReason> pass() {
    if (cells_.stop.load()) return StopReason::User;
    if (slept_through_suspend()) return StopReason::SystemSleep;

    const bool paused = cells_.paused.load();
    const SteadyTime now = clock_.steady_now();
    loop_max_gap_ =
        std::max(loop_max_gap_, std::chrono::duration_cast<nanoseconds>(now - prev_pass_));
    prev_pass_ = now;
    const std::uint64_t wall_ms = whole_ms(now - loop_start_);
    // Everything heard before the pause goes to the file now; it cannot wait behind it.
    if (paused && !paused_) pump_held_back(now);
    paused_ = paused;
    due_->set_paused(paused);

    take_blocks(paused, wall_ms);
    if (paused) {
      cells_.elapsed_ms.store(recorded_ms());
      hold_paused(now, wall_ms);
      clock_.sleep_for(kPausedPassSleep);
      return std::nullopt;
    }
    const std::uint64_t n = due_->take();
    if (n > 0) pump(static_cast<std::size_t>(n), now);
    const std::uint64_t recorded_ms = this->recorded_ms();
    cells_.elapsed_ms.store(recorded_ms);
    // The limits count the time recorded up to now, which the file holds once the held-back
    // rest is pumped at the end.
    if (const std::uint64_t timeline_ms = this->timeline_ms(); timeline_ms > evaluated_ms_) {
      evaluated_ms_ = timeline_ms;
      if (auto stop = limits_.evaluate(timeline_ms, sink_.bytes_written())) return stop;
    }
    if (n > 0 && now - last_progress_ >= kProgressInterval) {
      last_progress_ = now;
      emit(host_, RecordingProgressPayload{.elapsed_ms = recorded_ms,
                                           .file_size_bytes = cells_.file_size_bytes.load()});
    }
    emit_levels(now);
    if (include_mic_) check_lost(host_, mic_watch_, cells_.mic_lost, wall_ms, "mic");
    if (has_system_) check_lost(host_, sys_watch_, cells_.system_lost, wall_ms, "system");
    clock_.sleep_for(kRecordingPassSleep);
    return std::nullopt;
  }

  // Closes the file (every end does), then settles the cooldown and tells the page why the
  // recording ended; a limit's end also puts the app back to idle and shows the limit prompt.
  void finish(StopReason reason) {
    cells_.stop.store(true);
    if (!paused_) pump_held_back(clock_.steady_now());
    std::vector<float> tail;
    chain_.flush(tail);
    if (sink_.has_encoder()) {
      if (auto err = sink_.write(tail))
        MK_LOG_ERROR(kLog, "encode/write of the tail failed: {}", *err);
    }
    std::uint64_t size = 0;
    if (auto enc = sink_.take_encoder()) {
      auto flushed = std::move(*enc).flush();
      if (flushed.ok()) {
        size = *flushed;
      } else {
        MK_LOG_ERROR(kLog, "Finalize/flush failed, keeping partial: {}",
                     error_text(flushed.error()));
        cells_.output_failed.store(true);
        size = cells_.file_size_bytes.load();
      }
    }
    cells_.file_size_bytes.store(size);

    const std::uint64_t recorded_ms = this->recorded_ms();
    cells_.elapsed_ms.store(recorded_ms);
    CooldownOutcome cooldown;
    if (cells_.cancelled.load()) {
      host_.discard_cooldown(in_.id);
    } else {
      cooldown = host_.finish_cooldown(in_.id);
    }
    emit(host_, RecordingProgressPayload{.elapsed_ms = recorded_ms, .file_size_bytes = size});
    const std::string_view reason_text = stop_reason_text(reason);
    emit(host_, RecordingStoppedPayload{.id = in_.id, .reason = std::string(reason_text)});
    if (reason == StopReason::PlanLimit || reason == StopReason::DiskSpace) {
      host_.set_recording_idle();
      host_.clear_recording_org();
      host_.update_tray();
      host_.hide_overlay();
      host_.present_limit_finished(recorded_ms, reason_text, cooldown);
    }
  }

 private:
  // The recorded time that the file holds: whole ms of the samples pumped so far.
  std::uint64_t recorded_ms() const { return due_->pumped() / (kTimelineRateHz / 1000); }
  // Whole ms of the timeline up to now: the pumped samples and the held-back ones.
  std::uint64_t timeline_ms() const {
    return due_->through(kHoldBackSamples) / (kTimelineRateHz / 1000);
  }

  // Takes the blocks that came and pumps what is due and the held-back rest, so that the file
  // holds the timeline up to now.
  void pump_held_back(SteadyTime now) {
    take_blocks(false, whole_ms(now - loop_start_));
    if (const std::uint64_t n = due_->take_through(kHoldBackSamples); n > 0)
      pump(static_cast<std::size_t>(n), now);
  }

  // Boot-time minus monotonic time grows only while the computer is suspended.
  bool slept_through_suspend() {
    const nanoseconds suspended = in_.suspended();
    const nanoseconds slept = suspended - prev_suspended_;
    prev_suspended_ = suspended;
    if (slept < kSleepStopThreshold) return false;
    MK_LOG_WARN(kLog, "Recording {}: system slept for ~{} s, stopping the recording", in_.id,
                std::chrono::duration_cast<std::chrono::seconds>(slept).count());
    return true;
  }

  // Drains both channels into their drift correctors; while paused the blocks are dropped.
  void take_blocks(bool paused, std::uint64_t wall_ms) {
    if (in_.sys_rx) {
      const bool any = drain(*in_.sys_rx, [&](TimestampedChunk& chunk) {
        cells_.last_system_audio_ms.store(rt::unix_millis_or_zero(clock_));
        if (paused) return;
        track_block(sys_watch_, chunk);
        sys_path_.ingest(kTimelineRateHz, chunk.samples, sys_buf_, position_of(chunk));
      });
      if (any && !paused) sys_watch_.last_arrival_ms = wall_ms;
    }
    const bool any = drain(in_.mic_rx, [&](TimestampedChunk& chunk) {
      if (paused) return;
      track_block(mic_watch_, chunk);
      mic_path_.ingest(cells_.mic_rate.load(), chunk.samples, mic_buf_, position_of(chunk));
    });
    if (any && !paused) mic_watch_.last_arrival_ms = wall_ms;
  }

  // Where on the timeline the block's last sample belongs: where it was read.
  std::int64_t position_of(const TimestampedChunk& chunk) const {
    return due_->position_of(chunk.captured_at, kHoldBackSamples);
  }

  // While paused both buffers refill from silence afterwards, and no stream counts as lost.
  void hold_paused(SteadyTime now, std::uint64_t wall_ms) {
    mic_buf_.clear();
    sys_buf_.clear();
    mic_path_.reset_corrector();
    sys_path_.reset_corrector();
    emit_levels(now);
    mic_watch_.last_arrival_ms = wall_ms;
    sys_watch_.last_arrival_ms = wall_ms;
    report_start_ = now;
  }

  // Moves `n` samples of timeline through the chain into the file, then logs the statistics
  // once per report interval.
  void pump(std::size_t n, SteadyTime now) {
    const bool mic_on = include_mic_ && !cells_.mic_muted.load();
    timeline::pump_step(mic_buf_, sys_buf_, n, mic_on, chain_, sink_, scratch_);
    mic_path_.after_pull(mic_buf_, n);
    sys_path_.after_pull(sys_buf_, n);
    mic_watch_.fill_sum += static_cast<double>(mic_buf_.fill());
    ++mic_watch_.fill_count;
    sys_watch_.fill_sum += static_cast<double>(sys_buf_.fill());
    ++sys_watch_.fill_count;
    if (now - report_start_ < kReportInterval) return;

    dsp::stats::AudioReport report;
    report.mix = chain_.take_stats();
    report.mic_gap_ms = mic_watch_.max_gap_ms;
    report.sys_gap_ms = sys_watch_.max_gap_ms;
    report.mic = stream_report(mic_watch_, mic_buf_, mic_path_,
                               in_.mic_dropped ? in_.mic_dropped->load() : 0);
    report.sys = stream_report(sys_watch_, sys_buf_, sys_path_,
                               in_.sys_dropped ? in_.sys_dropped->load() : 0);
    report.loop_max_ms = ms_f(loop_max_gap_);
    MK_LOG_INFO(kLog, "{}", dsp::stats::format_report(report));
    loop_max_gap_ = nanoseconds(0);
    report_start_ = now;
  }

  void emit_levels(SteadyTime now) {
    if (now - last_level_ < kLevelInterval) return;
    last_level_ = now;
    emit(host_, AudioLevelPayload{.mic = mic_watch_.level, .system = sys_watch_.level});
  }

  ProcessingInputs& in_;
  RecorderHost& host_;
  SessionCells& cells_;
  const rt::Clock& clock_;
  const bool include_mic_;
  const bool has_system_;

  EncoderSink sink_;
  dsp::drift::StreamPath mic_path_;
  dsp::drift::StreamPath sys_path_;
  timeline::StreamBuffer mic_buf_;
  timeline::StreamBuffer sys_buf_;
  dsp::mix::MixChain chain_;
  RecordingLimits limits_;
  timeline::PumpScratch scratch_;
  std::optional<timeline::DueCounter> due_;  // recorded time and the samples it calls for
  StreamWatch mic_watch_;
  StreamWatch sys_watch_;

  SteadyTime loop_start_;
  SteadyTime prev_pass_;
  SteadyTime report_start_;
  SteadyTime last_level_;
  SteadyTime last_progress_;
  nanoseconds prev_suspended_{0};
  nanoseconds loop_max_gap_{0};
  bool paused_ = false;             // as the last pass saw it
  std::uint64_t evaluated_ms_ = 0;  // the timeline time the limits last saw
};

}  // namespace

Status processing_loop(ProcessingInputs in) {
  if (!in.cells) in.cells = std::make_shared<SessionCells>();
  if (!in.options) in.options = read_processing_options(in.include_mic, in.sys_rx.has_value());
  auto outputs = open_outputs(in);
  if (!outputs.ok()) {
    MK_LOG_ERROR(kLog, "Processing init failed: {}", error_text(outputs.error()));
    if (in.reply) in.reply->send(outputs.error());
    return std::move(outputs).error();
  }
  if (in.reply) in.reply->send(ok_status());
  Processing processing(in, std::move(outputs).value());
  std::optional<StopReason> reason;
  while (!(reason = processing.pass())) {
  }
  processing.finish(*reason);
  return ok_status();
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
    out.status = *slot_->result;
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
    Status result;
    try {
      result = processing_loop(std::move(*inputs));
    } catch (const std::exception& e) {
      MK_LOG_ERROR(kLog, "processing loop: {}", e.what());
      result = AppError::audio("Processing thread panicked");
    } catch (...) {
      result = AppError::audio("Processing thread panicked");
    }
    inputs.reset();  // drops the receivers and the host before the owner learns the result
    if (!result.ok()) {
      MK_LOG_ERROR(kLog, "Processing thread failed: {}", error_text(result.error()));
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

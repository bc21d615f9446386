#include "audio/system_capture.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>

#include "audio/platform/pulse.hpp"
#include "core/logging.hpp"

namespace mk::audio {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::system_capture";

constexpr std::chrono::milliseconds kIntrospectTimeout{2000};
constexpr std::uint8_t kChannels = 2;
constexpr std::size_t kReadBytes = 8192;  // 1024 stereo f32 frames, about 21 ms
static_assert(std::endian::native == std::endian::little, "the stream's f32le is read in place");
// What the server keeps for a reader that falls behind (750 ms, the timeline's hold-back): it
// comes late, in a burst, and still finds its place, where a short queue would drop it.
constexpr std::uint32_t kMaxLengthBytes = 48000 * 2 * 4 * 3 / 4;
constexpr std::uint32_t kFragmentBytes = 8192;
// A read waits this long before it looks at the stop flag again.
constexpr std::chrono::milliseconds kReadSlice{100};

AudioSource default_source(std::string name) {
  return AudioSource{.id = std::string(kDefaultMonitorId),
                     .name = std::move(name),
                     .sample_rate = kCaptureRateHz,
                     .channels = kChannels,
                     .is_default = true};
}

// How long one reopening waits for the server to accept the stream.
constexpr std::chrono::seconds kReopenTimeout{3};

platform::RecordStreamSpec monitor_spec(std::string device) {
  return platform::RecordStreamSpec{.client_name = "Mirekoda Recorder",
                                    .stream_name = "system-audio",
                                    .device = std::move(device),
                                    .channels = kChannels,
                                    .rate_hz = kCaptureRateHz,
                                    .max_length_bytes = kMaxLengthBytes,
                                    .fragment_bytes = kFragmentBytes};
}

// The stream failed: opens the same source again until it opens, the stop flag is set or
// `give_up` passes (the source is gone for good; the owner's follower decides what comes next).
std::unique_ptr<platform::PaRecordStream> reopen(const platform::RecordStreamSpec& spec,
                                                 const std::atomic<bool>& stop,
                                                 std::chrono::milliseconds give_up) {
  std::unique_ptr<platform::PaRecordStream> stream;
  std::string last_error;
  const auto took = retry_reopen(
      stop,
      [&](std::size_t attempt) {
        auto opened = platform::PaRecordStream::open(
            spec, std::chrono::steady_clock::now() + kReopenTimeout, &stop);
        if (opened.ok()) {
          stream = std::move(*opened);
          return true;
        }
        last_error = opened.error().text();
        if (attempt == 0 && !stop.load(std::memory_order_relaxed)) {
          // Once per loss: a server that stays away would fill the log.
          MK_LOG_WARN(kLog, "System capture reopen of {} failed, retrying: {}", spec.device,
                      last_error);
        }
        return false;
      },
      give_up);
  if (took) {
    MK_LOG_INFO(kLog, "System capture reopened after {} ms: {}", took->count(), spec.device);
  } else if (!stop.load(std::memory_order_relaxed)) {
    MK_LOG_ERROR(kLog, "System capture gave up reopening {} after {} ms: {}", spec.device,
                 give_up.count(), last_error);
  }
  return stream;
}

// Reads until stopped. A failed stream (the server died or restarted) is opened again on the
// same source and feeds the same sender; the loop ends only when stopped or when that gives up.
void reader_loop(std::unique_ptr<platform::PaRecordStream> stream,
                 const platform::RecordStreamSpec& spec, AudioSampleSender& sender,
                 const std::atomic<bool>& stop, std::chrono::milliseconds give_up) {
  // Read straight into floats (the stream is f32le, as is the host): one allocation per block,
  // the mono block handed over.
  std::vector<float> frames(kReadBytes / sizeof(float));
  const std::span<std::byte> buf = std::as_writable_bytes(std::span<float>(frames));
  std::size_t filled = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!stream) {
      stream = reopen(spec, stop, give_up);
      if (!stream) return;
      filled = 0;
      continue;
    }
    auto r = stream->read(buf, filled, std::chrono::steady_clock::now() + kReadSlice);
    if (!r.ok()) {
      MK_LOG_ERROR(kLog, "PulseAudio read error: {}", r.error().text());
      stream.reset();  // what was read of the block is dropped with it
      continue;
    }
    if (!*r) continue;  // not a whole block yet; look at the stop flag
    filled = 0;
    TimestampedChunk chunk{.samples = downmix_to_mono(frames, kChannels),
                           .captured_at = std::chrono::steady_clock::now()};
    (void)sender.try_send(std::move(chunk));  // a full channel is counted; a gone one ignored
  }
}

}  // namespace

std::vector<AudioSource> monitor_sources(
    const platform::pulse_introspect::PaDeviceSnapshot& snapshot) {
  std::vector<AudioSource> out{default_source("Default Output (Monitor)")};
  for (const auto& src : snapshot.sources) {
    if (!src.monitor_of_sink) continue;
    auto sink = std::find_if(snapshot.sinks.begin(), snapshot.sinks.end(),
                             [&](const auto& s) { return s.index == *src.monitor_of_sink; });
    const std::string& label = sink != snapshot.sinks.end() ? sink->description : src.description;
    out.push_back(AudioSource{.id = src.name,
                              .name = label + " (Monitor)",
                              .sample_rate = kCaptureRateHz,
                              .channels = kChannels,
                              .is_default = false});
  }
  return out;
}

PulseMonitorCapture::~PulseMonitorCapture() { (void)stop(); }

Result<std::vector<AudioSource>> PulseMonitorCapture::list_sources() {
  auto snapshot = platform::pulse_introspect::query_pa_devices(kIntrospectTimeout);
  if (!snapshot.ok()) {
    MK_LOG_WARN(kLog, "PA introspect failed, using default monitor: {}", snapshot.error().text());
    return std::vector<AudioSource>{default_source("System Audio (Monitor)")};
  }
  return monitor_sources(*snapshot);
}

Status PulseMonitorCapture::start(std::string_view device_id, AudioSampleSender sender) {
  if (!platform::sample_spec_valid(kChannels, kCaptureRateHz)) {
    return AppError::audio("Invalid PulseAudio sample spec");
  }
  const std::string device = device_id.empty() || device_id == "default"
                                 ? std::string(kDefaultMonitorId)
                                 : std::string(device_id);
  platform::RecordStreamSpec spec = monitor_spec(device);
  auto stream = platform::PaRecordStream::open(
      spec, std::chrono::steady_clock::now() + kOpenTimeout, nullptr);
  if (!stream.ok()) {
    return AppError::audio("Failed to connect to PulseAudio monitor: " + stream.error().text());
  }

  // A reader from an earlier start is let go, but told to end.
  stop_flag_->store(true);
  reader_.release();
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);

  struct ReaderState {
    std::unique_ptr<platform::PaRecordStream> stream;
    platform::RecordStreamSpec spec;
    AudioSampleSender sender;
  };
  auto state = std::make_shared<ReaderState>(ReaderState{
      .stream = std::move(*stream), .spec = std::move(spec), .sender = std::move(sender)});
  reader_ = CaptureThread::spawn(
      "mk-sys-audio", [state, stop = stop_flag_, give_up = reopen_give_up_]() mutable {
        // Owned here, so the stream closes and the sender goes before the thread reports its end.
        auto own = std::move(state);
        reader_loop(std::move(own->stream), own->spec, own->sender, *stop, give_up);
      });
  if (!reader_.valid()) return AppError::audio("Failed to start the system audio reader");
  return ok_status();
}

Status PulseMonitorCapture::stop() {
  stop_flag_->store(true);
  if (!reader_.valid()) return ok_status();
  if (!reader_.join_for(kStopGrace)) {
    MK_LOG_WARN(kLog, "System audio reader did not end in time, left behind");
    return AppError::audio("System audio reader did not stop in time");
  }
  return ok_status();
}

bool PulseMonitorCapture::is_alive() const { return reader_.valid() && !reader_.finished(); }

}  // namespace mk::audio

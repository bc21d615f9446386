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
constexpr std::uint32_t kMaxLengthBytes = 32768;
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

void reader_loop(platform::PaRecordStream& stream, AudioSampleSender& sender,
                 const std::atomic<bool>& stop) {
  // Read straight into floats (the stream is f32le, as is the host): one allocation per block,
  // the mono block handed over.
  std::vector<float> frames(kReadBytes / sizeof(float));
  const std::span<std::byte> buf = std::as_writable_bytes(std::span<float>(frames));
  std::size_t filled = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    auto r = stream.read(buf, filled, std::chrono::steady_clock::now() + kReadSlice);
    if (!r.ok()) {
      MK_LOG_ERROR(kLog, "PulseAudio read error: {}", r.error().text());
      return;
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
  const platform::RecordStreamSpec spec{.client_name = "Mirekoda Recorder",
                                        .stream_name = "system-audio",
                                        .device = device,
                                        .channels = kChannels,
                                        .rate_hz = kCaptureRateHz,
                                        .max_length_bytes = kMaxLengthBytes,
                                        .fragment_bytes = kFragmentBytes};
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
    AudioSampleSender sender;
  };
  auto state = std::make_shared<ReaderState>(
      ReaderState{.stream = std::move(*stream), .sender = std::move(sender)});
  reader_ = CaptureThread::spawn("mk-sys-audio", [state, stop = stop_flag_]() mutable {
    // Owned here, so the stream closes and the sender goes before the thread reports its end.
    auto own = std::move(state);
    reader_loop(*own->stream, own->sender, *stop);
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

#include "audio/mic_capture.hpp"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "audio/platform/pulse.hpp"
#include "core/logging.hpp"

namespace mk::audio {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::mic_capture";

constexpr std::uint8_t kChannels = 1;
constexpr std::size_t kReadBytes = 4096;  // 1024 mono f32 samples, about 21.3 ms
// What the server keeps for a reader that falls behind (750 ms, the timeline's hold-back): it
// comes late, in a burst, and still finds its place, where a short queue would drop it.
constexpr std::uint32_t kMaxLengthBytes = 48000 * 4 * 3 / 4;
constexpr std::uint32_t kFragmentBytes = 4096;
// A read waits this long before it looks at the stop flag and the switch cell again.
constexpr std::chrono::milliseconds kReadSlice{100};
// How long one reopening waits for the server to accept the stream.
constexpr std::chrono::seconds kReopenTimeout{3};
// The first open may be slow (the starter stops waiting after 5 s and the thread goes on); a
// stop request ends it at once, and this bounds it when nobody asks.
constexpr std::chrono::seconds kFirstOpenTimeout{30};

bool is_default_id(std::string_view id) { return id.empty() || id == "default"; }

Result<std::unique_ptr<platform::PaRecordStream>> open_mic(const std::string& device_id,
                                                           platform::Deadline deadline,
                                                           const std::atomic<bool>* stop) {
  const platform::RecordStreamSpec spec{.client_name = "Mirekoda Recorder",
                                        .stream_name = "microphone",
                                        .device = is_default_id(device_id) ? "" : device_id,
                                        .channels = kChannels,
                                        .rate_hz = kCaptureRateHz,
                                        .max_length_bytes = kMaxLengthBytes,
                                        .fragment_bytes = kFragmentBytes};
  return platform::PaRecordStream::open(spec, deadline, stop);
}

std::string log_name(const std::string& device_id) {
  return is_default_id(device_id) ? "(default)" : device_id;
}

// Opens a posted device and moves to it only once it is open; a failed switch keeps the old one.
void try_switch(MicCaptureParams& p, std::unique_ptr<platform::PaRecordStream>& stream,
                std::string& current, std::size_t& filled, const std::string& next) {
  auto opened =
      open_mic(next, std::chrono::steady_clock::now() + kMicSwitchOpenTimeout, p.stop.get());
  if (!opened.ok()) {
    if (!p.stop->load(std::memory_order_relaxed)) {
      MK_LOG_WARN(kLog, "Mic switch to {} failed, staying on {}: {}", log_name(next),
                  log_name(current), opened.error().text());
    }
    return;
  }
  stream = std::move(*opened);
  filled = 0;
  current = next;
  p.current_device->set(current);
  MK_LOG_INFO(kLog, "Mic switched -> {}", log_name(current));
}

// The stream failed: opens the current device again (or one posted for a switch meanwhile)
// until it opens or the stop flag is set. Null only when stopped.
std::unique_ptr<platform::PaRecordStream> reopen(MicCaptureParams& p, std::string& current) {
  std::unique_ptr<platform::PaRecordStream> stream;
  const auto took = retry_reopen(*p.stop, [&](std::size_t attempt) {
    if (auto next = p.pending_switch->exchange(std::nullopt); next && *next != current) {
      current = *next;
      p.current_device->set(current);
      MK_LOG_INFO(kLog, "Mic switched -> {} (while reopening)", log_name(current));
    }
    auto opened =
        open_mic(current, std::chrono::steady_clock::now() + kReopenTimeout, p.stop.get());
    if (opened.ok()) {
      stream = std::move(*opened);
      return true;
    }
    if (attempt == 0 && !p.stop->load(std::memory_order_relaxed)) {
      // Once per loss: a server that stays away would fill the log.
      MK_LOG_WARN(kLog, "Mic reopen of {} failed, retrying: {}", log_name(current),
                  opened.error().text());
    }
    return false;
  });
  if (took)
    MK_LOG_INFO(kLog, "Mic capture reopened after {} ms: {}", took->count(), log_name(current));
  return stream;
}

}  // namespace

void capture_thread(MicCaptureParams p) {
  if (!p.stop) p.stop = std::make_shared<std::atomic<bool>>(false);
  if (!p.rate) p.rate = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (!p.pending_switch) p.pending_switch = std::make_shared<SharedText>();
  if (!p.blocked) p.blocked = std::make_shared<SharedText>();
  if (!p.current_device) p.current_device = std::make_shared<LockedCell<std::string>>();

  if (!platform::sample_spec_valid(kChannels, kCaptureRateHz)) {
    (void)p.reply.send(AppError::audio("Invalid PulseAudio sample spec for mic"));
    return;
  }

  auto opened =
      open_mic(p.device_id, std::chrono::steady_clock::now() + kFirstOpenTimeout, p.stop.get());
  if (!opened.ok()) {
    (void)p.reply.send(std::uint32_t{0});
    // Stopped while opening: nobody is waiting, and the microphone is not to blame.
    if (p.stop->load(std::memory_order_relaxed)) return;
    const std::string details = "Failed to open PA mic source: " + opened.error().text();
    MK_LOG_ERROR(kLog, "{}; recording without microphone", details);
    const bool changed = p.blocked->update([&](std::optional<std::string>& cell) {
      const bool differs = !cell || *cell != details;
      cell = details;
      return differs;
    });
    if (changed) {
      emit_event(p.emit, "recording-mic-blocked",
                 nlohmann::ordered_json{{"blocked", true}, {"details", details}});
    }
    return;
  }
  std::unique_ptr<platform::PaRecordStream> stream = std::move(*opened);
  std::string current = p.device_id;
  MK_LOG_INFO(kLog, "Mic capture (PA Simple): {} @ {}Hz, mono", log_name(current), kCaptureRateHz);
  p.current_device->set(current);
  p.rate->store(kCaptureRateHz);
  (void)p.reply.send(kCaptureRateHz);

  std::vector<std::byte> buf(kReadBytes);
  std::size_t filled = 0;
  while (!p.stop->load(std::memory_order_relaxed)) {
    if (!stream) {
      // The processing thread reports the silence as a lost device and its end when blocks
      // come again; nothing is emitted here, so that report stays one of each.
      stream = reopen(p, current);
      filled = 0;
      continue;
    }
    if (auto next = p.pending_switch->exchange(std::nullopt); next && *next != current) {
      try_switch(p, stream, current, filled, *next);
      continue;
    }
    auto r = stream->read(buf, filled, std::chrono::steady_clock::now() + kReadSlice);
    if (!r.ok()) {
      MK_LOG_ERROR(kLog, "PA mic read error: {}", r.error().text());
      stream.reset();  // what was read of the block is dropped with it
      continue;
    }
    if (!*r) continue;  // not a whole block yet
    filled = 0;
    TimestampedChunk chunk{.samples = f32_from_le_bytes(buf),
                           .captured_at = std::chrono::steady_clock::now()};
    (void)p.sender.try_send(std::move(chunk));  // a full channel is counted; a gone one ignored
  }
  stream.reset();
}

CaptureThread start_mic_capture(MicCaptureParams p) {
  auto params = std::make_shared<MicCaptureParams>(std::move(p));
  return CaptureThread::spawn("mk-mic", [params]() mutable {
    // Moved out, so the sender is gone (the channel closes) before the thread reports its end.
    MicCaptureParams own = std::move(*params);
    params.reset();
    capture_thread(std::move(own));
  });
}

bool join_with_grace(CaptureThread& thread, std::chrono::steady_clock::duration grace) {
  return thread.join_for(grace);
}

}  // namespace mk::audio

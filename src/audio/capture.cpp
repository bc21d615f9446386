/*
 * Implements the capture channel, a thread handle that can be waited on with a time limit, and the
 * small sample helpers each capture thread uses. make_sample_channel gives the sender and the
 * receiver separate ChannelEnd holders over one channel, plus one shared dropped counter, so
 * either side letting go closes the channel for the other. CaptureThread pairs a std::thread with
 * a shared Done flag that the body sets on exit, so join_for can give up instead of blocking in
 * join. retry_reopen builds its back-off on pause_unless_stopped.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::audio {
namespace {
constexpr std::string_view kLog = "mirekoda_recorder::audio::capture";
}  // namespace

// f32_from_le_bytes copies bytes straight into floats, which reads them as little-endian only on
// such a host.
static_assert(std::endian::native == std::endian::little, "capture assumes a little-endian host");

struct SampleChannelFactory {
  static std::pair<AudioSampleSender, AudioSampleReceiver> make(std::size_t capacity) {
    auto channel = rt::Channel<TimestampedChunk>::bounded(capacity);
    AudioSampleSender tx;
    AudioSampleReceiver rx;
    // All sender clones share one end and the receiver holds the other, so the channel closes when
    // every sender is gone or when the receiver is.
    tx.end_ = std::make_shared<capture_internal::ChannelEnd>(channel);
    rx.end_ = std::make_shared<capture_internal::ChannelEnd>(channel);
    // The sender created its counter in its member initialiser; the receiver takes the same cell,
    // so both sides read one count.
    rx.dropped_ = tx.dropped_;
    return {std::move(tx), std::move(rx)};
  }
};

std::pair<AudioSampleSender, AudioSampleReceiver> make_sample_channel(std::size_t capacity_blocks) {
  return SampleChannelFactory::make(capacity_blocks);
}

ChunkSend AudioSampleSender::try_send(TimestampedChunk chunk) {
  // A default-constructed sender has no end, so every send reports the consumer gone.
  if (!end_) return ChunkSend::ConsumerGone;
  switch (end_->channel.try_send(std::move(chunk))) {
    case rt::SendResult::Sent:
      return ChunkSend::Sent;
    case rt::SendResult::Full:
      dropped_->fetch_add(1, std::memory_order_relaxed);
      return ChunkSend::Full;
    default:
      // Only the receiver closes the channel while a sender lives.
      return ChunkSend::ConsumerGone;
  }
}

std::optional<TimestampedChunk> AudioSampleReceiver::try_recv() {
  if (!end_) return std::nullopt;
  return end_->channel.try_recv();
}

rt::Received<TimestampedChunk> AudioSampleReceiver::recv_for(
    std::chrono::steady_clock::duration timeout) {
  // A default-constructed receiver behaves like a channel that is already closed and drained.
  if (!end_) {
    rt::Received<TimestampedChunk> r;
    r.closed = true;
    return r;
  }
  return end_->channel.recv_for(timeout);
}

bool AudioSampleReceiver::is_finished() const {
  // Closed with blocks still queued is not finished, so the consumer drains those blocks first.
  return !end_ || (end_->channel.is_closed() && end_->channel.size() == 0);
}

std::size_t AudioSampleReceiver::size() const { return end_ ? end_->channel.size() : 0; }

void emit_event(const EmitFn& emit, std::string_view event,
                const nlohmann::ordered_json& payload) noexcept {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
    // A page that cannot be told must not stop a capture.
  }
}

CaptureThread CaptureThread::spawn(std::string name, std::function<void()> body) {
  CaptureThread t;
  t.done_ = std::make_shared<Done>();
  try {
    t.thread_ = rt::spawn_named(std::move(name), [done = t.done_, body = std::move(body)] {
      // Marks the end even when the body throws (spawn_named logs it).
      struct MarkDone {
        Done& d;
        // Runs on a normal return and during unwinding alike, so join_for never waits out its
        // limit for a body that has already ended.
        ~MarkDone() {
          {
            std::lock_guard lock(d.mu);
            d.finished = true;
          }
          // join_for reads finished under the same mutex in its predicate, so this wake-up cannot
          // be missed.
          d.cv.notify_all();
        }
      } mark{*done};
      body();
    });
  } catch (const std::system_error& e) {
    // No thread: the body and what it owns are dropped here (a reply's sender closes).
    MK_LOG_ERROR(kLog, "Failed to start a capture thread: {}", e.what());
    // finished() and join_for() both report true for this empty handle.
    return CaptureThread();
  }
  return t;
}

CaptureThread& CaptureThread::operator=(CaptureThread&& other) noexcept {
  if (this != &other) {
    // Releasing first matters: move-assigning onto a joinable std::thread would call
    // std::terminate.
    release();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

CaptureThread::~CaptureThread() { release(); }

bool CaptureThread::finished() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mu);
  return done_->finished;
}

bool CaptureThread::join_for(std::chrono::steady_clock::duration limit) {
  // spawn sets done_ together with the thread, and join and release clear it, so the wait below
  // always has a Done.
  if (!thread_.joinable()) return true;
  bool ended;
  {
    std::unique_lock lock(done_->mu);
    ended = done_->cv.wait_for(lock, limit, [this] { return done_->finished; });
  }
  if (!ended) {
    // On timeout the thread is detached and the handle emptied, so the owner can go on while the
    // thread finishes on its own.
    release();
    return false;
  }
  thread_.join();
  done_.reset();
  return true;
}

void CaptureThread::release() {
  if (thread_.joinable()) thread_.detach();
  done_.reset();
}

bool pause_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds kSlice{100};
  const auto until = std::chrono::steady_clock::now() + pause;
  // A stop that is already set returns false at once. Slices of at most 100 ms bound how late a
  // stop is noticed; a 250 ms pause sleeps 100, 100 and 50 ms.
  while (!stop.load(std::memory_order_relaxed)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
  return false;
}

std::optional<std::chrono::milliseconds> retry_reopen(
    const std::atomic<bool>& stop, const std::function<bool(std::size_t attempt)>& attempt,
    std::chrono::steady_clock::duration give_up) {
  const auto lost_at = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause = kReopenFirstPause;
  // Each try follows a pause of 100, 200, 400 ms, then 500 ms for every later try. A pause cut
  // short by stop ends the loop.
  for (std::size_t n = 0; pause_unless_stopped(stop, pause); ++n) {
    if (attempt(n)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - lost_at);
    }
    // give_up is checked only after a failed try, so the last try may begin before the limit and
    // end after it.
    if (std::chrono::steady_clock::now() - lost_at >= give_up) return std::nullopt;
    pause = std::min(pause * 2, kReopenMostPause);
  }
  return std::nullopt;
}

std::vector<float> f32_from_le_bytes(std::span<const std::byte> bytes) {
  // Integer division drops a trailing partial value: 4097 bytes give 1024 floats.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels == 0) return {};
  // Rounds up so a short last frame still yields a value. For example, 5 samples over 2 channels
  // give 3 frames, and the last one is that single sample times 0.5.
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
  std::vector<float> out(frames);
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    const std::size_t begin = f * channels;
    const std::size_t end = std::min(begin + channels, interleaved.size());
    for (std::size_t i = begin; i < end; ++i) sum += interleaved[i];
    out[f] = sum * scale;
  }
  return out;
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  // Summing in double keeps precision over long blocks; [0.5, −0.5] gives 0.5.
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace mk::audio

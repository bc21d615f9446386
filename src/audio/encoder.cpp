/*
 * Encodes float audio to MP3 with LAME and appends each encoded block straight to a file
 * descriptor. create configures LAME and then opens the file. encode_samples converts a block to
 * 16-bit, encodes it into a reused buffer and hands the bytes to write_all, which keeps
 * bytes_written_ equal to the length of the whole blocks on disk. flush consumes the encoder,
 * writes LAME's held frames and closes both handles on every path; the destructor closes them
 * without flushing. Moves transfer the LAME handle and the descriptor so one object owns them, and
 * EncoderSink forwards timeline blocks to an optional encoder and turns failures into text.
 */
#include "audio/encoder.hpp"

#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace mk::audio::encoder {
namespace {

constexpr int kBitrateKbps = 192;
constexpr int kQualityBest = 0;
// Holds LAME's final frames; the flush call is given this size as its buffer limit.
constexpr std::size_t kFlushBufferBytes = 7200;  // LAME's bound for what a flush returns
constexpr std::size_t kWorstCaseExtraBytes = 7200;

// LAME's codes of the set-up calls.
std::string setup_code_name(int code) {
  switch (code) {
    case -1:
      return "Generic";
    case -10:
      return "NoMem";
    case -11:
      return "BadBRate";
    case -12:
      return "BadSampleFreq";
    case -13:
      return "InternalError";
    default:
      return fmt::format("Other({})", code);
  }
}

// LAME's codes of the encode and flush calls.
std::string encode_code_name(int code) {
  switch (code) {
    case -1:
      return "BufferTooSmall";
    case -2:
      return "NoMem";
    case -3:
      return "InvalidState";
    case -4:
      return "PsychoAcoustic";
    default:
      return fmt::format("Other({})", code);
  }
}

// Keeps an oversized rate from turning negative when LAME receives it as an int: 3,000,000,000
// becomes INT_MAX.
int saturate_to_int(std::uint32_t v) {
  return v > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

}  // namespace

// Example: 0.5 × 32767 = 16383.5, truncated to 16383; −1.0 gives −32767, so −32768 is reached only
// for inputs below −1.
std::int16_t Mp3Encoder::to_pcm16(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

Result<Mp3Encoder> Mp3Encoder::create(const EncoderSettings& settings,
                                      const std::filesystem::path& path) {
  lame_global_flags* lame = lame_init();
  if (lame == nullptr) return AppError::audio("LAME init failed");

  // Every set-up failure goes through fail, so the LAME handle is closed before the error is
  // returned.
  auto fail = [&](std::string_view what, int code) {
    lame_close(lame);
    return AppError::audio(fmt::format("{}: {}", what, setup_code_name(code)));
  };
  if (int rc = lame_set_num_channels(lame, settings.channels); rc < 0)
    return fail("set channels", rc);
  if (int rc = lame_set_in_samplerate(lame, saturate_to_int(settings.sample_rate)); rc < 0)
    return fail("set sample rate", rc);
  if (int rc = lame_set_brate(lame, kBitrateKbps); rc < 0) return fail("set bitrate", rc);
  if (int rc = lame_set_quality(lame, kQualityBest); rc < 0) return fail("set quality", rc);
  // No Info/Xing tag frame: LAME would write a placeholder first and only fill it in at the end,
  // which never happens after a crash and which we never rewrite anyway.
  lame_set_bWriteVbrTag(lame, 0);
  // lame_init_params applies the settings above and must run before any encode call.
  if (int rc = lame_init_params(lame); rc < 0) return fail("LAME build failed", rc);

  // A recording is the user's alone, wherever the recordings folder lies.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    lame_close(lame);
    return AppError::audio(
        fmt::format("Failed to create output file: {}", std::generic_category().message(err)));
  }
  return Mp3Encoder(lame, fd);
}

// The source is left with a null handle and descriptor −1, so its destructor releases nothing.
Mp3Encoder::Mp3Encoder(Mp3Encoder&& other) noexcept
    : lame_(std::exchange(other.lame_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      bytes_written_(other.bytes_written_),
      pcm_(std::move(other.pcm_)),
      mp3_(std::move(other.mp3_)) {}

Mp3Encoder& Mp3Encoder::operator=(Mp3Encoder&& other) noexcept {
  if (this != &other) {
    // This object's own handle and file are released first; a self-move is skipped so nothing is
    // closed out from under it.
    close();
    lame_ = std::exchange(other.lame_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    bytes_written_ = other.bytes_written_;
    pcm_ = std::move(other.pcm_);
    mp3_ = std::move(other.mp3_);
  }
  return *this;
}

Mp3Encoder::~Mp3Encoder() { close(); }

// Each handle is reset as it is released, so a second call does nothing.
void Mp3Encoder::close() noexcept {
  if (lame_ != nullptr) lame_close(std::exchange(lame_, nullptr));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status Mp3Encoder::encode_samples(std::span<const float> samples) {
  if (samples.empty()) return ok_status();
  // This case is reached after flush or a move has taken the handles.
  if (lame_ == nullptr || fd_ < 0) return AppError::audio("LAME encode failed: InvalidState");

  pcm_.resize(samples.size());
  std::transform(samples.begin(), samples.end(), pcm_.begin(), to_pcm16);
  // Frames count interleaved pairs; an odd last sample falls out of frames_arg.
  const std::size_t frames = samples.size() / 2;
  // Example: 960 samples are 480 frames, giving 480 + 120 + 7200 = 7800 bytes of output room for
  // this call.
  mp3_.resize(frames + (frames + 3) / 4 + kWorstCaseExtraBytes);

  // Both counts are capped at INT_MAX because LAME takes int sizes.
  const int frames_arg = static_cast<int>(std::min<std::size_t>(frames, INT_MAX));
  const int buf_size = static_cast<int>(std::min<std::size_t>(mp3_.size(), INT_MAX));
  const int n =
      lame_encode_buffer_interleaved(lame_, pcm_.data(), frames_arg, mp3_.data(), buf_size);
  if (n < 0) return AppError::audio(fmt::format("LAME encode failed: {}", encode_code_name(n)));
  // LAME may hold back all input of a short block and return 0 bytes without error.
  if (n == 0) return ok_status();
  return write_all({mp3_.data(), static_cast<std::size_t>(n)});
}

Status Mp3Encoder::write_all(std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried from the same offset.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const std::string why =
          w < 0 ? std::generic_category().message(errno) : "failed to write whole buffer";
      // Cut a half-written block off again: the file stays a clean run of whole frames.
      if (done > 0) {
        // bytes_written_ still marks the end of the last whole block, so the file is cut back
        // there and the offset reset, letting the next write append right after it; ftruncate
        // alone does not move the offset.
        while (::ftruncate(fd_, static_cast<off_t>(bytes_written_)) < 0 && errno == EINTR) {
        }
        ::lseek(fd_, static_cast<off_t>(bytes_written_), SEEK_SET);
      }
      return AppError::audio(fmt::format("Write failed: {}", why));
    }
    done += static_cast<std::size_t>(w);
  }
  // Counted only after the whole block is on disk, so the count matches the file length.
  bytes_written_ += bytes.size();
  return ok_status();
}

// The && qualifier makes callers move the encoder in, since it cannot be used afterwards.
Result<std::uint64_t> Mp3Encoder::flush() && {
  if (lame_ == nullptr || fd_ < 0) {
    close();
    return AppError::audio("LAME flush failed: InvalidState");
  }
  // lame_encode_flush, not the no-gap variant: this one pads and encodes the PCM LAME still holds,
  // so the last ~50 ms of the recording are not lost.
  std::vector<unsigned char> tail(kFlushBufferBytes);
  const int n = lame_encode_flush(lame_, tail.data(), static_cast<int>(tail.size()));
  Status written = ok_status();
  if (n < 0) {
    written = AppError::audio(fmt::format("LAME flush failed: {}", encode_code_name(n)));
  } else if (n > 0) {
    written = write_all({tail.data(), static_cast<std::size_t>(n)});
  }
  // Closing happens before the result is examined, so both handles are released on success and on
  // error alike.
  close();
  if (!written.ok()) return std::move(written).error();
  return bytes_written_;
}

}  // namespace mk::audio::encoder

namespace mk::audio::recorder {

std::optional<std::string> EncoderSink::write(std::span<const float> interleaved) {
  // After take_encoder the sink still accepts blocks and discards them.
  if (!encoder_) return std::nullopt;
  auto st = encoder_->encode_samples(interleaved);
  if (!st.ok()) return st.error().text();
  return std::nullopt;
}

}  // namespace mk::audio::recorder

// audio/encoder.hpp: the MP3 encoder of `recording.mp3` and the timeline's sink in front of it.
//
// `Mp3Encoder` takes interleaved stereo float samples, converts them to 16-bit and encodes them
// with LAME at constant 192 kbit/s (quality 0), appending every finished frame to the file at
// once. The file is a plain run of MP3 frames, no ID3 tag and no VBR/Info tag frame (a tag frame
// is only filled in at the end, so a crash would leave a wrong one): whatever has been written so
// far decodes at any moment. `flush` writes LAME's last frames including the PCM it still holds,
// so the end of a recording is kept.
//
//   MK_TRY(auto enc, Mp3Encoder::create({48000, 2}, dir / "recording.mp3"));
//   if (auto st = enc.encode_samples(block); !st.ok()) log(st.error().text());
//   MK_TRY(std::uint64_t size, std::move(enc).flush());
//
// Errors are `AppError::audio` with the texts "LAME init failed", "set channels: {}", ...,
// "Failed to create output file: {}", "LAME encode failed: {}", "Write failed: {}",
// "LAME flush failed: {}". One thread at a time (the recording's processing thread); blocks on
// file writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/dsp/timeline.hpp"
#include "core/error.hpp"

struct lame_global_struct;

namespace mk::audio::encoder {

struct EncoderSettings {
  std::uint32_t sample_rate = 48000;  // input rate, Hz
  std::uint16_t channels = 2;         // interleaved
};

class Mp3Encoder {
 public:
  // Configures LAME (channels, input rate, 192 kbit/s, quality 0, no tag frame) and creates or
  // truncates the file (mode 0666 before the umask).
  static Result<Mp3Encoder> create(const EncoderSettings& settings,
                                   const std::filesystem::path& path);

  Mp3Encoder(Mp3Encoder&& other) noexcept;
  Mp3Encoder& operator=(Mp3Encoder&& other) noexcept;
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;
  // Closes the handle and the file without LAME's last frames.
  ~Mp3Encoder();

  // Encodes interleaved samples (an odd last sample is dropped) and appends what LAME returns.
  // A failure writes nothing of this block (a partly written block is cut off again) and leaves
  // the encoder usable.
  Status encode_samples(std::span<const float> samples);

  // Writes LAME's remaining frames, then closes LAME and the file whatever happened. The final
  // byte count, or the error (the file keeps what was written before).
  Result<std::uint64_t> flush() &&;

  std::uint64_t bytes_written() const noexcept { return bytes_written_; }

  // One sample as the encoder converts it: x × 32767 clamped to [−32768, 32767], truncated
  // toward zero; not-a-number gives 0.
  static std::int16_t to_pcm16(float x) noexcept;

 private:
  Mp3Encoder(lame_global_struct* lame, int fd) noexcept : lame_(lame), fd_(fd) {}
  Status write_all(std::span<const unsigned char> bytes);
  void close() noexcept;

  lame_global_struct* lame_ = nullptr;
  int fd_ = -1;
  std::uint64_t bytes_written_ = 0;
  std::vector<short> pcm_;
  std::vector<unsigned char> mp3_;
};

}  // namespace mk::audio::encoder

namespace mk::audio::recorder {

// The timeline's consumer during a recording: hands every block to the encoder while it holds
// one; after `take_encoder` every write is a silent success.
class EncoderSink final : public timeline::SampleSink {
 public:
  explicit EncoderSink(encoder::Mp3Encoder encoder) : encoder_(std::move(encoder)) {}

  std::optional<std::string> write(std::span<const float> interleaved) override;

  std::optional<encoder::Mp3Encoder> take_encoder() {
    return std::exchange(encoder_, std::nullopt);
  }
  bool has_encoder() const noexcept { return encoder_.has_value(); }
  // The encoder's byte count; 0 once it was taken.
  std::uint64_t bytes_written() const noexcept { return encoder_ ? encoder_->bytes_written() : 0; }

 private:
  std::optional<encoder::Mp3Encoder> encoder_;
};

}  // namespace mk::audio::recorder

#include "audio/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "support/temp_dir.hpp"
#include "unit/audio/mp3_decode.hpp"

namespace mk::audio::encoder {
namespace {

namespace fs = std::filesystem;
using testing::decode_mp3;
using testing::rms_of;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kMp3FrameSamples = 1152;

// Interleaved stereo of a sine on both channels.
std::vector<float> stereo_sine(double freq, double amp, std::size_t frames, std::size_t start = 0) {
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(
        amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(start + i) / kRate));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

std::vector<unsigned char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Mp3Encoder, ConvertsSamplesTo16Bit) {
  struct Row {
    const char* name;
    float in;
    std::int16_t out;
  };
  const Row rows[] = {
      {"full scale", 1.0f, 32767},
      {"negative full scale", -1.0f, -32767},
      {"below range", -2.0f, -32768},
      {"above range", 2.0f, 32767},
      {"truncated down", 0.99999f, 32766},
      {"negative truncated toward zero", -0.5f, -16383},
      {"zero", 0.0f, 0},
      {"not a number", std::nanf(""), 0},
      {"infinity", INFINITY, 32767},
      {"minus infinity", -INFINITY, -32768},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Mp3Encoder::to_pcm16(r.in), r.out);
  }
}

TEST(Mp3Encoder, CreateFailsInAMissingFolder) {
  mk::testing::TempDir dir;
  auto enc = Mp3Encoder::create({}, dir.path() / "missing" / "recording.mp3");
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().kind(), AppError::Kind::Audio);
  EXPECT_EQ(enc.error().text(), "Failed to create output file: No such file or directory");
}

TEST(Mp3Encoder, RefusedSettingsNameLamesCode) {
  mk::testing::TempDir dir;
  auto enc = Mp3Encoder::create({.sample_rate = 48000, .channels = 3}, dir.path() / "a.mp3");
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().text(), "set channels: Generic");
  EXPECT_FALSE(fs::exists(dir.path() / "a.mp3"));  // nothing is created before LAME accepts
}

TEST(Mp3Encoder, CreateTruncatesAnExistingFile) {
  mk::testing::TempDir dir;
  const auto path = dir.path() / "recording.mp3";
  std::ofstream(path) << "old content";
  auto enc = Mp3Encoder::create({}, path);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(Mp3Encoder, EmptyBlockWritesNothing) {
  mk::testing::TempDir dir;
  auto enc = Mp3Encoder::create({}, dir.path() / "r.mp3");
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(enc->encode_samples({}).ok());
  EXPECT_EQ(enc->bytes_written(), 0u);
}

// An odd last sample is converted but never encoded: the stream is the same without it.
TEST(Mp3Encoder, OddLastSampleIsDropped) {
  mk::testing::TempDir dir;
  auto with_odd = Mp3Encoder::create({}, dir.path() / "odd.mp3");
  auto even = Mp3Encoder::create({}, dir.path() / "even.mp3");
  ASSERT_TRUE(with_odd.ok() && even.ok());
  const auto block = stereo_sine(440, 0.5, 2000);
  std::vector<float> odd_block = block;
  for (int i = 0; i < 50; ++i) {
    odd_block.resize(block.size());
    odd_block.push_back(0.9f);  // the stray third sample of a frame
    ASSERT_TRUE(with_odd->encode_samples(odd_block).ok());
    ASSERT_TRUE(even->encode_samples(block).ok());
  }
  ASSERT_TRUE(std::move(*with_odd).flush().ok());
  ASSERT_TRUE(std::move(*even).flush().ok());
  EXPECT_EQ(read_bytes(dir.path() / "odd.mp3"), read_bytes(dir.path() / "even.mp3"));
}

TEST(Mp3Encoder, FlushWithoutSamplesClosesTheFile) {
  mk::testing::TempDir dir;
  const auto path = dir.path() / "r.mp3";
  auto enc = Mp3Encoder::create({}, path);
  ASSERT_TRUE(enc.ok());
  auto size = std::move(*enc).flush();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(fs::file_size(path), *size);
}

// A full disk: the block fails with the system's text, the count stops, the encoder stays usable
// and the flush after it fails too but still closes.
TEST(Mp3Encoder, WriteFailureOnAFullDisk) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto enc = Mp3Encoder::create({}, "/dev/full");
  ASSERT_TRUE(enc.ok());
  const auto block = stereo_sine(440, 0.5, 4800);
  Status last = ok_status();
  for (int i = 0; i < 20 && last.ok(); ++i) last = enc->encode_samples(block);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().text(), "Write failed: No space left on device");
  EXPECT_EQ(enc->bytes_written(), 0u);
  EXPECT_FALSE(enc->encode_samples(block).ok());
  auto flushed = std::move(*enc).flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().text(), "Write failed: No space left on device");
}

// The file is a bare run of MP3 frames at 48000 Hz, 192 kbit/s: no ID3 tag, no Info/Xing frame.
TEST(Mp3Encoder, WritesBareConstantBitrateFrames) {
  mk::testing::TempDir dir;
  const auto path = dir.path() / "r.mp3";
  auto enc = Mp3Encoder::create({}, path);
  ASSERT_TRUE(enc.ok());
  ASSERT_TRUE(enc->encode_samples(stereo_sine(440, 0.5, kRate)).ok());
  auto size = std::move(*enc).flush();
  ASSERT_TRUE(size.ok());
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), *size);
  ASSERT_GE(bytes.size(), 4u);
  // MPEG-1 layer III sync; bitrate index 11 (192 kbit/s) and sample-rate index 1 (48000 Hz).
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1] & 0xFE, 0xFA);
  EXPECT_EQ(bytes[2] >> 4, 11);
  EXPECT_EQ((bytes[2] >> 2) & 3, 1);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("Info"), std::string::npos);
  EXPECT_EQ(text.find("Xing"), std::string::npos);
  EXPECT_EQ(text.find("ID3"), std::string::npos);
  EXPECT_NE(text.substr(text.size() - 128, 3), "TAG");
  // Constant bitrate: 192 kbit/s is 576 or 577 bytes per 1152-sample frame.
  const double frames = static_cast<double>(bytes.size()) / 576.0;
  EXPECT_NEAR(frames, std::ceil((kRate + 1152.0 + 576) / kMp3FrameSamples), 2.0);
}

// What has been written decodes at any moment, and the flush keeps the very end of the input.
TEST(Mp3Encoder, DecodesAtAnyMomentAndKeepsTheEnd) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  mk::testing::TempDir dir;
  const auto path = dir.path() / "recording.mp3";
  auto enc = Mp3Encoder::create({}, path);
  ASSERT_TRUE(enc.ok());

  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 120;  // 2.56 s
  std::size_t fed = 0;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    // Quiet tone, then a loud burst in the last 10 ms that only a full flush brings out.
    const bool last = b == kBlocks - 1;
    auto block = stereo_sine(last ? 1000 : 440, last ? 0.8 : 0.05, kBlock, fed);
    if (last) std::fill(block.begin(), block.end() - 2 * 480, 0.0f);
    ASSERT_TRUE(enc->encode_samples(block).ok());
    fed += kBlock;
    if (b % 17 == 5) {
      SCOPED_TRACE("after " + std::to_string(fed) + " samples");
      const auto snapshot = dir.path() / "snapshot.mp3";
      fs::copy_file(path, snapshot, fs::copy_options::overwrite_existing);
      EXPECT_EQ(fs::file_size(snapshot), enc->bytes_written());
      const auto d = decode_mp3(snapshot);
      EXPECT_TRUE(d.ran);
      EXPECT_EQ(d.errors, "");
      // LAME holds back up to about two frames and its look-ahead.
      EXPECT_LE(d.left.size(), fed + kMp3FrameSamples);
      EXPECT_GE(d.left.size() + 3 * kMp3FrameSamples, fed);
    }
  }
  auto size = std::move(*enc).flush();
  ASSERT_TRUE(size.ok());
  const auto d = decode_mp3(path);
  ASSERT_TRUE(d.ran);
  EXPECT_EQ(d.errors, "");
  // Every input sample comes out, plus the codec's delay and the padding of the last frame.
  EXPECT_GE(d.left.size(), fed);
  EXPECT_LE(d.left.size(), fed + 3 * kMp3FrameSamples);
  // The burst of the last 10 ms is there (the no-gap flush would lose it).
  double peak_tail = 0;
  for (std::size_t i = fed - 480; i < d.left.size(); ++i)
    peak_tail = std::max(peak_tail, static_cast<double>(std::abs(d.left[i])));
  EXPECT_GT(peak_tail, 0.5);
  // Both channels carry the tone at its level.
  EXPECT_NEAR(rms_of(d.left, kRate / 2, kRate), 0.05 / std::sqrt(2.0), 0.005);
  EXPECT_NEAR(rms_of(d.right, kRate / 2, kRate), 0.05 / std::sqrt(2.0), 0.005);
}

}  // namespace
}  // namespace mk::audio::encoder

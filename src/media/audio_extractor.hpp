// media/audio_extractor.hpp: the sound of an imported media file, copied (or, for PCM, converted
// to 16-bit WAV) by the tool "ffmpeg" into a bucket of the scratch folder, ready to upload.
//
//   rt::CancellationToken token;   // sign-out cancels it through the busy registry
//   ExtractionResult r = audio_extractor::extract(source, scratch_dir(data_dir), token);
//   upload(r.new_path);            // the extracted file, or the source when skipped or failed
//
// Failures of the tools never become errors: they are a result with the action "failed" or
// "skipped" and a reason word. Blocks its thread (the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "rt/cancel.hpp"

namespace mk::media::audio_extractor {

enum class ExtractionAction : std::uint8_t { Extracted, Skipped, Failed };
MK_ENUM(ExtractionAction, MK_VARIANT(Extracted, "extracted"), MK_VARIANT(Skipped, "skipped"),
        MK_VARIANT(Failed, "failed"))

// The answer of `order_prepare_audio`: {"action", "new_path", "new_size_bytes", "reason"}.
struct ExtractionResult {
  ExtractionAction action = ExtractionAction::Failed;
  std::string new_path;  // the file to upload: the extracted file, else the source unchanged
  std::optional<std::uint64_t> new_size_bytes;  // extracted only
  std::optional<std::string> reason;            // skipped and failed only

  static ExtractionResult skipped(const std::filesystem::path& source, std::string reason);
  static ExtractionResult failed(const std::filesystem::path& source, std::string reason);

  friend bool operator==(const ExtractionResult&, const ExtractionResult&) = default;
};
MK_RECORD(ExtractionResult, MK_FIELD(action), MK_FIELD(new_path), MK_FIELD(new_size_bytes),
          MK_FIELD(reason))

// The output of one codec: the file's extension and the container handed to the tool ("-f");
// without a container the extension itself is handed over.
struct OutputFormat {
  std::string extension;
  std::optional<std::string> container;

  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

// The table of output formats: the first audio codec, the source's extension in lower case
// (empty when none) and the number of audio streams; none when the codec has no mapping.
std::optional<OutputFormat> choose_output_extension(std::string_view codec,
                                                    std::string_view source_extension,
                                                    std::uint32_t audio_streams);

// The watchdog's limits: no growth of the output and no error output for `stall`, or `total` since
// the start, and the tool is killed ("TimeoutError"). Tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration stall = std::chrono::seconds(60);
  std::chrono::steady_clock::duration total = std::chrono::seconds(1800);
  std::chrono::steady_clock::duration tick = std::chrono::seconds(2);
};

// Probes `source`, decides, and runs the tool into a new bucket of `scratch` when there is work.
// A cancellation while the tool runs kills it, removes the bucket and gives "cancelled".
ExtractionResult extract(const std::filesystem::path& source, const std::filesystem::path& scratch,
                         const rt::CancellationToken& cancel, const Limits& limits = {});

}  // namespace mk::media::audio_extractor

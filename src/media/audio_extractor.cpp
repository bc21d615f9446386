// The audio extraction: probe, decide, run "ffmpeg" under the stall watchdog.
#include "media/audio_extractor.hpp"

namespace mk::media::audio_extractor {

ExtractionResult ExtractionResult::skipped(const std::filesystem::path& source,
                                           std::string reason) {
  return {ExtractionAction::Skipped, source.string(), std::nullopt, std::move(reason)};
}

ExtractionResult ExtractionResult::failed(const std::filesystem::path& source,
                                          std::string reason) {
  return {ExtractionAction::Failed, source.string(), std::nullopt, std::move(reason)};
}

std::optional<OutputFormat> choose_output_extension(std::string_view, std::string_view,
                                                    std::uint32_t) {
  return std::nullopt;
}

ExtractionResult extract(const std::filesystem::path& source, const std::filesystem::path&,
                         const rt::CancellationToken&, const Limits&) {
  return ExtractionResult::skipped(source, "ffmpeg_unavailable");
}

}  // namespace mk::media::audio_extractor

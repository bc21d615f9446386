// The extraction commands: the scratch folder, the busy entry, the cleanup.
#include "commands/order/extract.hpp"

namespace mk::commands::order {

Result<media::audio_extractor::ExtractionResult> order_prepare_audio(const Env&,
                                                                     const std::string& path) {
  return media::audio_extractor::ExtractionResult::skipped(path, "ffmpeg_unavailable");
}

void order_cleanup_extract(const Env&, const std::string&) {}

}  // namespace mk::commands::order

// commands/order/extract.hpp: the page's commands over the audio extraction of an import.
//
// Block their thread (the blocking pool).
#pragma once

#include <string>

#include "commands/order/env.hpp"
#include "core/error.hpp"
#include "media/audio_extractor.hpp"

namespace mk::commands::order {

// Extracts the sound of `path` (a file the user picked or dropped in this session) into the
// scratch folder under a soft busy entry that sign-out cancels. The only error: the scratch folder
// cannot be made.
Result<media::audio_extractor::ExtractionResult> order_prepare_audio(const Env& env,
                                                                     const std::string& path);

// Removes an extracted file and its emptied bucket; anything outside the scratch folder is left.
void order_cleanup_extract(const Env& env, const std::string& path);

}  // namespace mk::commands::order

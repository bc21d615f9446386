#include "mcp/transcript.hpp"

namespace mk::mcp::transcript {

std::string format_transcript(const TranscriptHeader&, const std::vector<api::models::Speech>&,
                              const std::vector<api::models::Speaker>&, const TranscriptOptions&,
                              const TranscriptLabels&) {
  return {};
}
std::string words_to_text(const nlohmann::json&) { return {}; }

}  // namespace mk::mcp::transcript

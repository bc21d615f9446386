#include "mcp/args.hpp"

namespace mk::mcp::tools {

std::optional<std::string> read_args(const nlohmann::json&, WorkspaceArgs&) { return {}; }
std::optional<std::string> read_args(const nlohmann::json&, RecordingArgs&) { return {}; }
std::optional<std::string> read_args(const nlohmann::json&, ReportArgs&) { return {}; }
std::optional<std::string> read_args(const nlohmann::json&, ListRecordingsArgs&) { return {}; }
std::optional<std::string> read_args(const nlohmann::json&, SearchArgs&) { return {}; }
std::optional<std::string> read_args(const nlohmann::json&, TranscriptArgs&) { return {}; }

}  // namespace mk::mcp::tools

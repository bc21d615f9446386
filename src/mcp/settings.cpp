#include "mcp/settings.hpp"

namespace mk::mcp::settings {

McpSettings McpSettings::load(const std::filesystem::path&) { return {}; }
Status McpSettings::save(const std::filesystem::path&) const { return {}; }

}  // namespace mk::mcp::settings

#include "mcp/catalogue.hpp"

namespace mk::mcp::tools {

const nlohmann::json& tool_definitions() {
  static const nlohmann::json kNone = nlohmann::json::array();
  return kNone;
}
const nlohmann::json* tool_definition(std::string_view) { return nullptr; }

}  // namespace mk::mcp::tools

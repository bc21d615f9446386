// mcp/catalogue.hpp: the nine read-only tools as MCP clients see them.
//
// Each definition is {"annotations": {"readOnlyHint": true}, "description", "inputSchema",
// "name"}; the schemas are JSON Schema 2020-12 objects of the argument records (mcp/args.hpp).
// The catalogue is fixed English text, the same in every state of the application; it is built
// once and shared.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mk::mcp::tools {

// All nine definitions, sorted by name in byte order.
const nlohmann::json& tool_definitions();
// One definition by its exact name, or none.
const nlohmann::json* tool_definition(std::string_view name);

}  // namespace mk::mcp::tools

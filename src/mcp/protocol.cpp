#include "mcp/protocol.hpp"

namespace mk::mcp {

const std::string* RequestHead::header(std::string_view) const { return nullptr; }

HttpAnswer handle_post(const RequestHead&, std::string_view, ToolHandler&) { return {}; }

}  // namespace mk::mcp

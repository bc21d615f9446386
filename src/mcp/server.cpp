#include "mcp/server.hpp"

#include <utility>

namespace mk::mcp {

McpServer::McpServer(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

}  // namespace mk::mcp

#include "mcp/server.hpp"

#include <utility>

namespace mk::mcp {

McpServer::McpServer(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)),
      client_registry_(std::make_shared<ClientRegistry>(data_dir_)),
      plan_gate_(std::make_shared<PlanGate>()) {}

}  // namespace mk::mcp

// mcp/server.hpp: the local MCP server.
//
// For now its construction and the two per-user parts that the sign-in switches: the client
// registry and the plan gate. It remembers the data folder and starts nothing. Its settings
// (`mcp_settings.json`) and rate limiter come with the server itself.
#pragma once

#include <filesystem>
#include <memory>

#include "mcp/client_registry.hpp"
#include "mcp/plan_gate.hpp"

namespace mk::mcp {

class McpServer {
 public:
  // Builds the server for the application data folder; it does not listen and cannot fail.
  explicit McpServer(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Shared by every copy of the server's handle; thread-safe.
  ClientRegistry& client_registry() const { return *client_registry_; }
  PlanGate& plan_gate() const { return *plan_gate_; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<ClientRegistry> client_registry_;
  std::shared_ptr<PlanGate> plan_gate_;
};

}  // namespace mk::mcp

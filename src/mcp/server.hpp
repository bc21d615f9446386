// mcp/server.hpp: the local MCP server.
//
// For now only its construction: it remembers the data folder and starts nothing. Its settings
// (`mcp_settings.json`), client registry, rate limiter and plan gate come with the server itself.
#pragma once

#include <filesystem>

namespace mk::mcp {

class McpServer {
 public:
  // Builds the server for the application data folder; it does not listen and cannot fail.
  explicit McpServer(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
};

}  // namespace mk::mcp

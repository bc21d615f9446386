// mcp/settings.hpp: whether the local MCP server is enabled and its port, kept across restarts
// in `mcp_settings.json` in the application data folder (one file for the installation).
//
// Loading never fails: an unreadable file gives the defaults silently, an invalid one the
// defaults with a warning. Saving replaces the file through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::mcp::settings {

inline constexpr std::uint16_t kDefaultPort = 47821;

struct McpSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;

  static McpSettings load(const std::filesystem::path& file);
  // Internal "serialize mcp settings: {}" or "write mcp settings: {}".
  Status save(const std::filesystem::path& file) const;

  friend bool operator==(const McpSettings&, const McpSettings&) = default;
};
MK_RECORD(McpSettings, MK_DEFAULT(enabled), MK_DEFAULT(port))

}  // namespace mk::mcp::settings

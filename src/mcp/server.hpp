// mcp/server.hpp: the local MCP server: its settings, its clients, and the HTTP endpoint.
//
// One per process, held by the application state. It loads `mcp_settings.json` when made but
// listens only when a page command starts it, on 127.0.0.1 at the configured port, the paths
// "/mcp" and below. Every request needs "Authorization: Bearer mkr_..." of a known client (else
// 401 with an empty body, checked before the body is read); the Host must be a loopback name and
// an Origin, when present, the server's own; bodies are limited to 1 MiB.
//
// Start and stop are serialised; a start binds before it returns, a stop returns at once. A
// server whose serving fails is marked stopped. Copies share one server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/auth.hpp"
#include "mcp/gate.hpp"
#include "mcp/protocol.hpp"
#include "mcp/ratelimit.hpp"
#include "mcp/settings.hpp"

namespace mk::mcp {

// The status as the page sees it: the reply of the MCP commands and the "mcp:status" payload.
struct McpStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = settings::kDefaultPort;
  std::optional<std::string> error;  // "port_busy"
  std::string url;                   // "http://127.0.0.1:{port}/mcp"
  std::vector<McpClientInfo> clients;

  friend bool operator==(const McpStatus&, const McpStatus&) = default;
};
MK_RECORD(McpStatus, MK_FIELD(enabled), MK_FIELD(running), MK_FIELD(port), MK_FIELD(error),
          MK_FIELD(url), MK_FIELD(clients))

class McpServer {
 public:
  // Loads the settings from `data_dir`; listens on nothing. Cannot fail.
  explicit McpServer(std::filesystem::path data_dir);

  // No I/O; any thread.
  McpStatus status() const;
  settings::McpSettings settings() const;
  // Saves the file first; memory changes only when the save succeeded.
  Status set_settings(std::uint16_t port, bool enabled);

  // Listens on the configured port (nothing changes when it already does). "mcp.port_busy" when
  // the bind fails. Blocks for the bind only.
  Status start(HandlerFactory factory);
  // Stops listening and clears the last error; returns without waiting for open exchanges.
  void stop();

  // Shared with the tool handlers; thread-safe.
  const std::shared_ptr<auth::ClientRegistry>& client_registry() const;
  const std::shared_ptr<ratelimit::RateLimiter>& rate_limiter() const;
  const std::shared_ptr<gate::PlanGate>& plan_gate() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mk::mcp

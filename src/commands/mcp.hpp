// commands/mcp.hpp: the page commands of the local MCP server, its events, and what each start
// hands the tools.
//
// The commands are the only road to `McpServer::start`: `mcp_set_enabled` with true, or
// `mcp_set_port` while the setting is enabled. Each reply is the server's status (a new client's
// token once, in the reply of `mcp_client_create`), and a command that succeeded first sends
// "mcp:status" with the same status. The bodies take the event sink, so tests catch the events
// without a shell; the rows send them to every window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace mk {
class AppState;
}
namespace mk::shell {
class Application;
}

namespace mk::commands::mcp {

// Sends one event to the pages; any thread. A failure is the sink's own and is ignored.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Every window of `app`, keys in the order the payload holds them. `app` outlives the sink (it
// lives as long as the process).
Emit shell_emit(shell::Application& app);

// The tools' event sink: "mcp:status" with the server's status, "mcp:tool-called" with
// {"error_code", "ok", "tool"}. Holds the state weakly: the state holds the server, which holds
// the sink for as long as it runs. Any thread.
class ShellEvents final : public mk::mcp::McpEvents {
 public:
  ShellEvents(Emit emit, std::weak_ptr<AppState> state);

  void status_changed() override;
  void tool_called(std::string_view tool, bool ok,
                   std::optional<std::string_view> error_code) override;

 private:
  Emit emit_;
  std::weak_ptr<AppState> state_;
};

// Reads the server's status once, sends it as "mcp:status" and returns it.
mk::mcp::McpStatus emit_status(const Emit& emit, const AppState& state);

// A fresh set of the tools' dependencies over the state's services and a new `ShellEvents`.
std::shared_ptr<const mk::mcp::tools::McpDeps> deps(const Emit& emit,
                                                    const std::shared_ptr<AppState>& state);

// The bodies of the rows. `mcp_status` sends nothing.
Returns<mk::mcp::McpStatus> status(Call& call);
Returns<mk::mcp::McpStatus> set_enabled(Call& call, const Emit& emit, bool enabled);
Returns<mk::mcp::McpStatus> set_port(Call& call, const Emit& emit, std::uint16_t port);
Returns<mk::mcp::McpClientCreated> client_create(Call& call, const Emit& emit, std::string name,
                                                 std::string kind);
Returns<mk::mcp::McpStatus> client_revoke(Call& call, const Emit& emit, std::string client_id);

// The bodies bound to the page's argument keys, as the rows run them (with `shell_emit`); tests
// run them with a sink of their own: `SetPort::run_with(call, sink)`.
using SetEnabled = Bound<set_enabled, "enabled">;
using SetPort = Bound<set_port, "port">;
using ClientCreate = Bound<client_create, "name", "kind">;
using ClientRevoke = Bound<client_revoke, "clientId">;

}  // namespace mk::commands::mcp

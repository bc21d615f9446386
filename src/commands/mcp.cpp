// The page's commands of the local MCP server: its status, the switch and the port, and the
// clients. The server keeps the settings and the clients; these only call it and tell the pages.
#include "commands/mcp.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "commands/table.hpp"
#include "core/json.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace mcp {
namespace {

// Ports up to here belong to the system.
constexpr std::uint16_t kHighestReservedPort = 1023;

// The pages' events never decide a command's outcome.
void send(const Emit& emit, std::string_view event, const nlohmann::ordered_json& payload) {
  try {
    emit(event, payload);
  } catch (const std::exception&) {
    // Ignored: the page reads the status again on its next command.
  }
}

// Starts a server on the configured port (a no-op when it listens there already) or stops it.
// A failed bind shows in the status, so its error goes no further.
void apply(const Emit& emit, const std::shared_ptr<AppState>& state, bool enabled) {
  if (enabled) {
    (void)state->mcp_server.start(mk::mcp::server::handler_factory(deps(emit, state)));
  } else {
    state->mcp_server.stop();
  }
}

}  // namespace

Emit shell_emit(shell::Application& app) {
  shell::Application* target = &app;
  return [target](std::string_view event, const nlohmann::ordered_json& payload) {
    target->emit_ordered(std::string(event), payload);
  };
}

ShellEvents::ShellEvents(Emit emit, std::weak_ptr<AppState> state)
    : emit_(std::move(emit)), state_(std::move(state)) {}

void ShellEvents::status_changed() {
  const std::shared_ptr<AppState> state = state_.lock();
  if (!state) return;
  send(emit_, "mcp:status", json::write_record(state->mcp_server.status()));
}

void ShellEvents::tool_called(std::string_view tool, bool ok,
                              std::optional<std::string_view> error_code) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["error_code"] = error_code ? nlohmann::ordered_json(std::string(*error_code)) : nullptr;
  payload["ok"] = ok;
  payload["tool"] = std::string(tool);
  send(emit_, "mcp:tool-called", payload);
}

mk::mcp::McpStatus emit_status(const Emit& emit, const AppState& state) {
  mk::mcp::McpStatus status = state.mcp_server.status();
  send(emit, "mcp:status", json::write_record(status));
  return status;
}

std::shared_ptr<const mk::mcp::tools::McpDeps> deps(const Emit& emit,
                                                    const std::shared_ptr<AppState>& state) {
  return mk::mcp::server::make_deps(*state->api_client, state->token_store, state->draft_store,
                                    state->locale, state->default_target_org, state->mcp_server,
                                    std::make_shared<ShellEvents>(emit, state));
}

Returns<mk::mcp::McpStatus> status(Call& call) {
  MK_TRY(auto state, call.state());
  return answer_record(state->mcp_server.status());
}

Returns<mk::mcp::McpStatus> set_enabled(Call& call, const Emit& emit, bool enabled) {
  MK_TRY(auto state, call.state());
  const std::uint16_t port = state->mcp_server.settings().port;
  MK_TRY_STATUS(state->mcp_server.set_settings(port, enabled));
  apply(emit, state, enabled);
  return answer_record(emit_status(emit, *state));
}

Returns<mk::mcp::McpStatus> set_port(Call& call, const Emit& emit, std::uint16_t port) {
  MK_TRY(auto state, call.state());
  if (port <= kHighestReservedPort) return AppError::api(ApiErrorCode("mcp.port_invalid"));
  const bool enabled = state->mcp_server.settings().enabled;
  MK_TRY_STATUS(state->mcp_server.set_settings(port, enabled));
  apply(emit, state, enabled);
  return answer_record(emit_status(emit, *state));
}

// The reply carries the plain token: it goes to the page and nowhere else.
Returns<mk::mcp::McpClientCreated> client_create(Call& call, const Emit& emit, std::string name,
                                                 std::string kind) {
  MK_TRY(auto state, call.state());
  MK_TRY(mk::mcp::McpClientCreated created,
         state->mcp_server.client_registry()->create(name, kind));
  (void)emit_status(emit, *state);
  return answer_record(created);
}

// An id that names no client succeeds like any other.
Returns<mk::mcp::McpStatus> client_revoke(Call& call, const Emit& emit, std::string client_id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(state->mcp_server.client_registry()->revoke(client_id));
  return answer_record(emit_status(emit, *state));
}

}  // namespace mcp

namespace {

// The body with its events sent to every window; a call refused for its arguments never reaches
// the application.
template <class Body>
Answer to_every_window(Call& call) {
  if (std::optional<Refusal> refused = Body::check(call)) return std::move(*refused);
  return Body::run_with(call, mcp::shell_emit(call.app()));
}
template <class Body>
constexpr Binding with_shell_emit = Body::binding(&to_every_window<Body>);

// All five touch files or sockets, so none runs on the main thread.
const CommandRow kMcpRows[] = {
    {.name = "mcp_status", .mode = Mode::Task, .handler = bind<mcp::status>},
    {.name = "mcp_set_enabled", .mode = Mode::Task, .handler = with_shell_emit<mcp::SetEnabled>},
    {.name = "mcp_set_port", .mode = Mode::Task, .handler = with_shell_emit<mcp::SetPort>},
    {.name = "mcp_client_create",
     .mode = Mode::Task,
     .handler = with_shell_emit<mcp::ClientCreate>},
    {.name = "mcp_client_revoke",
     .mode = Mode::Task,
     .handler = with_shell_emit<mcp::ClientRevoke>},
};

}  // namespace

std::span<const CommandRow> mcp_rows() { return kMcpRows; }

}  // namespace mk::commands

// The page's commands of the local MCP server: its status, the switch and the port, and the
// clients. The server keeps the settings and the clients; these only call it and tell the pages.
#include "commands/mcp.hpp"

#include <cstdint>
#include <exception>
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

Answer status(Call& call) {
  MK_TRY(auto state, call.state());
  return answer_record(state->mcp_server.status());
}

Answer set_enabled(Call& call, const Emit& emit) {
  MK_TRY(auto enabled, call.arg<bool>("enabled"));
  MK_TRY(auto state, call.state());
  const std::uint16_t port = state->mcp_server.settings().port;
  MK_TRY_STATUS(state->mcp_server.set_settings(port, enabled));
  apply(emit, state, enabled);
  return answer_record(emit_status(emit, *state));
}

Answer set_port(Call& call, const Emit& emit) {
  MK_TRY(auto port, call.arg<std::uint16_t>("port"));
  MK_TRY(auto state, call.state());
  if (port <= kHighestReservedPort) return AppError::api(ApiErrorCode("mcp.port_invalid"));
  const bool enabled = state->mcp_server.settings().enabled;
  MK_TRY_STATUS(state->mcp_server.set_settings(port, enabled));
  apply(emit, state, enabled);
  return answer_record(emit_status(emit, *state));
}

// The reply carries the plain token: it goes to the page and nowhere else.
Answer client_create(Call& call, const Emit& emit) {
  MK_TRY(auto name, call.arg<std::string>("name"));
  MK_TRY(auto kind, call.arg<std::string>("kind"));
  MK_TRY(auto state, call.state());
  MK_TRY(mk::mcp::McpClientCreated created,
         state->mcp_server.client_registry()->create(name, kind));
  (void)emit_status(emit, *state);
  return answer_record(created);
}

// An id that names no client succeeds like any other.
Answer client_revoke(Call& call, const Emit& emit) {
  MK_TRY(auto client_id, call.arg<std::string>("clientId"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(state->mcp_server.client_registry()->revoke(client_id));
  return answer_record(emit_status(emit, *state));
}

}  // namespace mcp

namespace {

Answer mcp_status(Call& call) { return mcp::status(call); }
Answer mcp_set_enabled(Call& call) { return mcp::set_enabled(call, mcp::shell_emit(call.app())); }
Answer mcp_set_port(Call& call) { return mcp::set_port(call, mcp::shell_emit(call.app())); }
Answer mcp_client_create(Call& call) {
  return mcp::client_create(call, mcp::shell_emit(call.app()));
}
Answer mcp_client_revoke(Call& call) {
  return mcp::client_revoke(call, mcp::shell_emit(call.app()));
}

// All five touch files or sockets, so none runs on the main thread.
const CommandRow kMcpRows[] = {
    {.name = "mcp_status", .mode = Mode::Task, .handler = mcp_status},
    {.name = "mcp_set_enabled", .mode = Mode::Task, .handler = mcp_set_enabled},
    {.name = "mcp_set_port", .mode = Mode::Task, .handler = mcp_set_port},
    {.name = "mcp_client_create", .mode = Mode::Task, .handler = mcp_client_create},
    {.name = "mcp_client_revoke", .mode = Mode::Task, .handler = mcp_client_revoke},
};

}  // namespace

std::span<const CommandRow> mcp_rows() { return kMcpRows; }

}  // namespace mk::commands

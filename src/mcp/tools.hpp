// mcp/tools.hpp: the tool handler of the local MCP server and what it needs of the application.
//
// One `MirekodaMcp` serves one HTTP request. Each tool runs the same frame: `guard_base` (the
// client's token again, its rate limit, its last-seen time, a signed-in user) or `guard` (the same,
// then the workspace and its plan gate), the tool's own backend requests, then `finish`, which
// reports "mcp:tool-called" and turns a `ToolError` into a result marked as an error with the
// localized message. Tools never answer a failure with a protocol error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "core/rw_cell.hpp"
#include "mcp/auth.hpp"
#include "mcp/errors.hpp"
#include "mcp/gate.hpp"
#include "mcp/protocol.hpp"
#include "mcp/ratelimit.hpp"
#include "mcp/transcript.hpp"
#include "rt/clock.hpp"
#include "storage/drafts.hpp"

namespace mk::mcp {

class McpServer;

// How the tools report to the application; any thread.
class McpEvents {
 public:
  virtual ~McpEvents() = default;
  virtual void status_changed() = 0;
  virtual void tool_called(std::string_view tool, bool ok,
                           std::optional<std::string_view> error_code) = 0;
};

}  // namespace mk::mcp

namespace mk::mcp::tools {

// Made once per server start, shared read-only by the handlers of that run.
struct McpDeps {
  std::shared_ptr<api::ApiClient> api_client;  // with the surface "mcp"
  std::shared_ptr<mk::auth::TokenStore> token_store;
  std::shared_ptr<storage::drafts::DraftStore> draft_store;
  std::shared_ptr<RwCell<std::string>> locale;
  std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org;
  std::shared_ptr<auth::ClientRegistry> registry;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  std::shared_ptr<gate::PlanGate> gate;
  std::shared_ptr<McpEvents> events;
  rt::Clock* clock = &rt::system_clock();
};

class MirekodaMcp final : public ToolHandler {
 public:
  explicit MirekodaMcp(std::shared_ptr<const McpDeps> deps);

  nlohmann::json get_info() const override;
  nlohmann::json list_tools() const override;
  CallAnswer call_tool(std::string_view name, const nlohmann::json& arguments,
                       const RequestHead& head) override;
  std::optional<nlohmann::json> get_tool(std::string_view name) const override;

  // The interface language of the texts ("ru" when unreadable).
  std::string locale() const;
  transcript::TranscriptLabels labels() const;

 private:
  std::shared_ptr<const McpDeps> deps_;
};

}  // namespace mk::mcp::tools

namespace mk::mcp::server {

// The tools' dependencies for one run: a copy of `api_client` with the surface "mcp", the shared
// services and cells, the server's registry, limiter and gate, and the sink.
std::shared_ptr<const tools::McpDeps> make_deps(
    const api::ApiClient& api_client, std::shared_ptr<mk::auth::TokenStore> token_store,
    std::shared_ptr<storage::drafts::DraftStore> draft_store,
    std::shared_ptr<RwCell<std::string>> locale,
    std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org, const McpServer& server,
    std::shared_ptr<McpEvents> events);

// A handler factory over `deps`, for `McpServer::start`.
HandlerFactory handler_factory(std::shared_ptr<const tools::McpDeps> deps);

}  // namespace mk::mcp::server

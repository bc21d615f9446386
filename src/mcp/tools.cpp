#include "mcp/tools.hpp"

#include "mcp/server.hpp"

namespace mk::mcp::tools {

MirekodaMcp::MirekodaMcp(std::shared_ptr<const McpDeps> deps) : deps_(std::move(deps)) {}

nlohmann::json MirekodaMcp::get_info() const { return nlohmann::json::object(); }
nlohmann::json MirekodaMcp::list_tools() const { return nlohmann::json::array(); }
CallAnswer MirekodaMcp::call_tool(std::string_view, const nlohmann::json&, const RequestHead&) {
  return {.result = nullptr, .error = RpcError{-32602, "tool not found"}};
}
std::optional<nlohmann::json> MirekodaMcp::get_tool(std::string_view) const { return {}; }
std::string MirekodaMcp::locale() const { return "ru"; }
transcript::TranscriptLabels MirekodaMcp::labels() const { return {}; }

}  // namespace mk::mcp::tools

namespace mk::mcp::server {

std::shared_ptr<const tools::McpDeps> make_deps(
    const api::ApiClient& api_client, std::shared_ptr<mk::auth::TokenStore> token_store,
    std::shared_ptr<storage::drafts::DraftStore> draft_store,
    std::shared_ptr<RwCell<std::string>> locale,
    std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org, const McpServer& server,
    std::shared_ptr<McpEvents> events) {
  auto deps = std::make_shared<tools::McpDeps>();
  deps->api_client = api_client.with_surface("mcp");
  deps->token_store = std::move(token_store);
  deps->draft_store = std::move(draft_store);
  deps->locale = std::move(locale);
  deps->default_target_org = std::move(default_target_org);
  deps->registry = server.client_registry();
  deps->limiter = server.rate_limiter();
  deps->gate = server.plan_gate();
  deps->events = std::move(events);
  return deps;
}

HandlerFactory handler_factory(std::shared_ptr<const tools::McpDeps> deps) {
  return [deps = std::move(deps)] { return std::make_unique<tools::MirekodaMcp>(deps); };
}

}  // namespace mk::mcp::server

#include "mcp/server.hpp"

namespace mk::mcp {

struct McpServer::State {
  explicit State(std::filesystem::path dir)
      : data_dir(std::move(dir)),
        registry(std::make_shared<auth::ClientRegistry>(data_dir)),
        limiter(std::make_shared<ratelimit::RateLimiter>()),
        gate(std::make_shared<gate::PlanGate>()) {}

  std::filesystem::path data_dir;
  std::shared_ptr<auth::ClientRegistry> registry;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  std::shared_ptr<gate::PlanGate> gate;
};

McpServer::McpServer(std::filesystem::path data_dir)
    : state_(std::make_shared<State>(std::move(data_dir))) {}

McpStatus McpServer::status() const { return {}; }
settings::McpSettings McpServer::settings() const { return {}; }
Status McpServer::set_settings(std::uint16_t, bool) { return {}; }
Status McpServer::start(HandlerFactory) { return {}; }
void McpServer::stop() {}

const std::shared_ptr<auth::ClientRegistry>& McpServer::client_registry() const {
  return state_->registry;
}
const std::shared_ptr<ratelimit::RateLimiter>& McpServer::rate_limiter() const {
  return state_->limiter;
}
const std::shared_ptr<gate::PlanGate>& McpServer::plan_gate() const { return state_->gate; }

}  // namespace mk::mcp

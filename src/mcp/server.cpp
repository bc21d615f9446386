/*
 * Owns the lifecycle of the local MCP listener: McpServer shares one State holding the settings,
 * client registry, limiter, plan gate and the current Run. start reads the configured port, shuts
 * any listener on another port and binds a new one, so a failed start leaves nothing running.
 * lifecycle_mu orders start against stop, while the settings, the run and the error each have
 * their own mutex so that status can be read at any time.
 */
#include "mcp/server.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/http_server.hpp"

namespace mk::mcp {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::server";

std::string endpoint_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/mcp", port);
}

// One server run: the listener and the port it listens on.
struct Run {
  std::unique_ptr<http::Server> http;
  std::uint16_t port = 0;
};

}  // namespace

struct McpServer::State {
  explicit State(std::filesystem::path dir)
      : data_dir(std::move(dir)),
        settings_path(data_dir / "mcp_settings.json"),
        registry(std::make_shared<auth::ClientRegistry>(data_dir)),
        limiter(std::make_shared<ratelimit::RateLimiter>()),
        gate(std::make_shared<gate::PlanGate>()),
        current(settings::McpSettings::load(settings_path)) {}

  // Takes the running server out and shuts it; lifecycle_mu held.
  void stop_locked() {
    {
      std::lock_guard lock(error_mu);
      last_error.reset();
    }
    // The run is taken out under running_mu but stopped after that lock is released, so status
    // calls are not held up while the listener shuts.
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(running_mu);
      run = std::exchange(running, nullptr);
    }
    if (!run) return;
    run->http->stop();
    MK_LOG_INFO(kLog, "MCP server stopped (port {})", run->port);
  }

  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;
  const std::shared_ptr<auth::ClientRegistry> registry;
  const std::shared_ptr<ratelimit::RateLimiter> limiter;
  const std::shared_ptr<gate::PlanGate> gate;

  std::mutex lifecycle_mu;  // serialises start and stop; the three below are taken inside it

  mutable std::mutex settings_mu;
  settings::McpSettings current;  // guarded by settings_mu

  mutable std::mutex running_mu;
  std::shared_ptr<Run> running;  // guarded by running_mu

  mutable std::mutex error_mu;
  std::optional<std::string> last_error;  // guarded by error_mu; only "port_busy"
};

McpServer::McpServer(std::filesystem::path data_dir)
    : state_(std::make_shared<State>(std::move(data_dir))) {}

McpStatus McpServer::status() const {
  McpStatus status;
  {
    std::lock_guard lock(state_->settings_mu);
    status.enabled = state_->current.enabled;
    status.port = state_->current.port;
  }
  {
    std::lock_guard lock(state_->running_mu);
    status.running = state_->running != nullptr;
  }
  std::lock_guard lock(state_->error_mu);
  status.error = state_->last_error;
  // The URL uses the configured port. After set_settings this can differ from the running port
  // until start runs again.
  status.url = endpoint_url(status.port);
  status.clients = state_->registry->list();
  return status;
}

settings::McpSettings McpServer::settings() const {
  std::lock_guard lock(state_->settings_mu);
  return state_->current;
}

Status McpServer::set_settings(std::uint16_t port, bool enabled) {
  const settings::McpSettings wanted{.enabled = enabled, .port = port};
  // The file is saved first, and on failure the in-memory settings stay as they were. A running
  // listener keeps its old port until the next start.
  MK_TRY_STATUS(wanted.save(state_->settings_path));
  std::lock_guard lock(state_->settings_mu);
  state_->current = wanted;
  return {};
}

Status McpServer::start(HandlerFactory factory) {
  std::lock_guard lifecycle(state_->lifecycle_mu);
  // settings() takes settings_mu inside lifecycle_mu, the nesting that the State fields require.
  const std::uint16_t port = settings().port;
  {
    std::lock_guard lock(state_->running_mu);
    // When the listener is already on this port, the new factory is dropped and the running
    // endpoint is kept.
    if (state_->running && state_->running->port == port) return {};
  }
  // Any listener on another port is shut before binding, so a failed bind below leaves none
  // running.
  state_->stop_locked();

  // Port 0 is refused up front, because binding it would let the system pick a port that the
  // advertised URL could not name.
  auto listening =
      port == 0 ? Result<std::unique_ptr<http::Server>>(
                      AppError::internal("port 0 names no port to listen on"))
                : http::Server::listen(
                      port, std::make_shared<Endpoint>(state_->registry, port, std::move(factory)));
  if (!listening.ok()) {
    MK_LOG_WARN(kLog, "MCP: port {} unavailable: {}", port, listening.error().text());
    std::lock_guard lock(state_->error_mu);
    // Every bind failure, port 0 included, is recorded and reported as port_busy. The recorded
    // error is cleared again by a later successful start or by stop.
    state_->last_error = "port_busy";
    return AppError::api(ApiErrorCode("mcp.port_busy"));
  }
  {
    std::lock_guard lock(state_->running_mu);
    state_->running = std::make_shared<Run>(Run{std::move(listening).value(), port});
  }
  {
    std::lock_guard lock(state_->error_mu);
    state_->last_error.reset();
  }
  MK_LOG_INFO(kLog, "MCP server listening on {}", endpoint_url(port));
  return {};
}

void McpServer::stop() {
  std::lock_guard lifecycle(state_->lifecycle_mu);
  state_->stop_locked();
}

const std::shared_ptr<auth::ClientRegistry>& McpServer::client_registry() const {
  return state_->registry;
}
const std::shared_ptr<ratelimit::RateLimiter>& McpServer::rate_limiter() const {
  return state_->limiter;
}
const std::shared_ptr<gate::PlanGate>& McpServer::plan_gate() const { return state_->gate; }

}  // namespace mk::mcp

#include "mcp/server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::mcp {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::server";
constexpr std::string_view kHost = "127.0.0.1";
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
// Each kept-alive connection holds a worker for its life; assistants and their SDKs open a few.
constexpr std::size_t kWorkerThreads = 32;
constexpr std::size_t kKeepAliveMaxRequests = 10000;
constexpr int kListenBacklog = 128;

using HandlerResponse = httplib::Server::HandlerResponse;

std::string endpoint_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/mcp", port);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The loopback names, bare or with this server's port. Anything else may be a page of another
// site that resolved its own name to 127.0.0.1.
bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string with_port = fmt::format(":{}", port);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (iequals(host, name)) return true;
    if (host.size() == name.size() + with_port.size() &&
        iequals(host.substr(0, name.size()), name) && host.substr(name.size()) == with_port) {
      return true;
    }
  }
  return false;
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  return origin == fmt::format("http://localhost:{}", port) ||
         origin == fmt::format("http://127.0.0.1:{}", port);
}

bool is_mcp_path(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp/"); }

bool bearer_known(const httplib::Request& req, const auth::ClientRegistry& registry) {
  return req.has_header("Authorization") &&
         registry.authenticate_header(req.get_header_value("Authorization")).has_value();
}

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// A refusal that leaves the body unread: the connection cannot carry another request, so the
// client is told to close it.
HandlerResponse refuse(const httplib::Request& req, httplib::Response& res, int status,
                       std::string_view text = {}) {
  res.status = status;
  if (!text.empty()) res.set_content(std::string(text), "text/plain; charset=utf-8");
  if (has_body(req)) res.set_header("Connection", "close");
  return HandlerResponse::Handled;
}

// Headers that httplib adds to a request itself; they did not come from the client.
bool is_synthetic_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// One server run: the HTTP server, the handler factory (the tools' dependencies) and the port.
// The serve thread holds it too, so it outlives a stop until the last exchange has ended.
struct Run {
  httplib::Server http;
  HandlerFactory factory;
  std::shared_ptr<auth::ClientRegistry> registry;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};

  HandlerResponse before_route(const httplib::Request& req, httplib::Response& res) const {
    // The token is checked first, for every path, and before the body is read.
    if (!bearer_known(req, *registry)) return refuse(req, res, 401);
    if (!host_allowed(req.get_header_value("Host"), port)) {
      return refuse(req, res, 403, "Forbidden: Host header is not a loopback name");
    }
    if (req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"), port)) {
      return refuse(req, res, 403, "Forbidden: Origin is not allowed");
    }
    if (!is_mcp_path(req.path)) return refuse(req, res, 404);
    if (req.method != "POST") {
      // Stateless: there is no stream to open with GET and no session to end with DELETE.
      res.set_header("Allow", "POST");
      return refuse(req, res, 405, "Method Not Allowed");
    }
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > kMaxBodyBytes) {
      return refuse(req, res, 413, "Payload Too Large");
    }
    return HandlerResponse::Unhandled;
  }

  void post(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& read) const {
    std::string body;
    bool too_large = false;
    const bool complete = read([&](const char* data, std::size_t length) {
      if (body.size() + length > kMaxBodyBytes) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large) {
      res.status = 413;
      res.set_content("Payload Too Large", "text/plain; charset=utf-8");
      res.set_header("Connection", "close");
      return;
    }
    if (!complete) {
      res.status = 400;
      res.set_header("Connection", "close");
      return;
    }

    RequestHead head{req.method, req.path, {}};
    for (const auto& [name, value] : req.headers) {
      if (!is_synthetic_header(name)) head.headers.emplace_back(name, value);
    }
    HttpAnswer answer;
    try {
      auto handler = factory();
      answer = handler ? handle_post(head, body, *handler) : HttpAnswer{500, "", ""};
    } catch (const std::exception&) {
      answer = {500, "", ""};
    }
    res.status = answer.status;
    if (!answer.content_type.empty()) res.set_content(std::move(answer.body), answer.content_type);
  }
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

  ~State() {
    // The last copy of the server is gone: close the port. Open exchanges end on their own.
    if (running) {
      running->stopping = true;
      running->http.stop();
    }
  }

  // Takes the running server out and shuts it; lifecycle_mu held.
  void stop_locked() {
    {
      std::lock_guard lock(error_mu);
      last_error.reset();
    }
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(running_mu);
      run = std::exchange(running, nullptr);
    }
    if (!run) return;
    run->stopping = true;
    run->http.stop();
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
  MK_TRY_STATUS(wanted.save(state_->settings_path));
  std::lock_guard lock(state_->settings_mu);
  state_->current = wanted;
  return {};
}

Status McpServer::start(HandlerFactory factory) {
  std::lock_guard lifecycle(state_->lifecycle_mu);
  const std::uint16_t port = settings().port;
  {
    std::lock_guard lock(state_->running_mu);
    if (state_->running && state_->running->port == port) return {};
  }
  state_->stop_locked();

  auto run = std::make_shared<Run>();
  run->factory = std::move(factory);
  run->registry = state_->registry;
  run->port = port;

  // httplib's own socket options add SO_REUSEPORT, which would let a second server share the
  // port; SO_REUSEADDR alone still refuses a port that another socket listens on. The listening
  // socket is caught here to raise Debian's built-in backlog of 5 once bound.
  int listen_fd = -1;
  run->http.set_socket_options([&listen_fd](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listen_fd = sock;
  });
  run->http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  run->http.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // Replies go out as a header write and a body write; without this the body waits for the
  // client's delayed acknowledgement on every kept-alive request.
  run->http.set_tcp_nodelay(true);
  run->http.set_payload_max_length(kMaxBodyBytes);
  Run* self = run.get();
  run->http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    return self->before_route(req, res);
  });
  // A client that waits for "100 Continue" before sending its body gets a refusal instead.
  run->http.set_expect_100_continue_handler(
      [self](const httplib::Request& req, httplib::Response& res) {
        return self->before_route(req, res) == HandlerResponse::Handled ? res.status : 100;
      });
  run->http.Post(".*", [self](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) { self->post(req, res, read); });

  errno = 0;
  const bool bound = port != 0 && run->http.bind_to_port(std::string(kHost), port);
  if (!bound) {
    const std::string reason = port == 0 ? std::string("port 0 names no port to listen on")
                               : errno != 0
                                   ? os_error_text(std::error_code(errno, std::system_category()))
                                   : std::string("the address could not be bound");
    MK_LOG_WARN(kLog, "MCP: port {} unavailable: {}", port, reason);
    std::lock_guard lock(state_->error_mu);
    state_->last_error = "port_busy";
    return AppError::api(ApiErrorCode("mcp.port_busy"));
  }
  if (listen_fd >= 0) ::listen(listen_fd, kListenBacklog);

  {
    std::lock_guard lock(state_->running_mu);
    state_->running = run;
  }
  std::weak_ptr<State> weak_state = state_;
  std::thread serve = rt::spawn_named("mk-mcp-serve", [run, weak_state] {
    const bool clean = run->http.listen_after_bind();
    run->ended = true;
    if (clean || run->stopping) return;
    MK_LOG_ERROR(kLog, "MCP server stopped with error: {}", "the listening socket failed");
    // Marked stopped so that the next start binds again instead of keeping a dead run.
    if (auto state = weak_state.lock()) {
      std::lock_guard lock(state->running_mu);
      if (state->running == run) state->running.reset();
    }
  });
  serve.detach();
  // httplib's stop() is a no-op until the accept loop runs, so a stop right after this start
  // would leave the port open: wait for the loop (a matter of a thread start).
  while (!run->http.is_running() && !run->ended) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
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

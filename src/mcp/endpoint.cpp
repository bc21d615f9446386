#include "mcp/endpoint.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace mk::mcp {
namespace {

// The loopback names, bare or with this server's port. Anything else may be a page of another
// site that resolved its own name to 127.0.0.1.
bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string with_port = fmt::format(":{}", port);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (http::iequals(host, name)) return true;
    if (host.size() == name.size() + with_port.size() &&
        http::iequals(host.substr(0, name.size()), name) && host.substr(name.size()) == with_port) {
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

}  // namespace

Endpoint::Endpoint(std::shared_ptr<auth::ClientRegistry> registry, std::uint16_t port,
                   HandlerFactory factory)
    : registry_(std::move(registry)), port_(port), factory_(std::move(factory)) {}

std::optional<http::Response> Endpoint::check(const http::Head& head) {
  const RequestHead& request = head.request;
  // The token comes first, for every path. Its header is compared as the client sent it.
  const std::string* authorization = request.header("Authorization");
  if (authorization == nullptr || !registry_->authenticate_header(*authorization)) {
    return http::Response{.status = 401};
  }
  const std::string* host = request.header("Host");
  if (host == nullptr || !host_allowed(*host, port_)) {
    return http::text_response(403, "Forbidden: Host header is not a loopback name");
  }
  if (const std::string* origin = request.header("Origin");
      origin != nullptr && !origin_allowed(*origin, port_)) {
    return http::text_response(403, "Forbidden: Origin is not allowed");
  }
  if (!is_mcp_path(request.path)) return http::Response{.status = 404};
  if (request.method != "POST") {
    // Stateless: there is no stream to open with GET and no session to end with DELETE.
    http::Response refused = http::text_response(405, "Method Not Allowed");
    refused.headers.emplace_back("Allow", "POST");
    return refused;
  }
  if (head.framing == http::Framing::Length && head.content_length > kMaxBodyBytes) {
    return http::text_response(413, "Payload Too Large");
  }
  return std::nullopt;
}

http::Response Endpoint::answer(const http::Head& head, std::string body) {
  if (body.size() > kMaxBodyBytes) return http::text_response(413, "Payload Too Large");
  HttpAnswer answer;
  try {
    auto handler = factory_();
    answer = handler ? handle_post(head.request, body, *handler) : HttpAnswer{500, "", ""};
  } catch (const std::exception&) {
    answer = {500, "", ""};
  }
  return http::Response{.status = answer.status,
                        .content_type = std::move(answer.content_type),
                        .body = std::move(answer.body)};
}

}  // namespace mk::mcp

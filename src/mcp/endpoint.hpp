// mcp/endpoint.hpp: what the local MCP endpoint answers to one HTTP request, without sockets.
//
// `check` judges a request from its head alone, before any byte of its body is read: the bearer
// token first ("Authorization: Bearer mkr_..." of a known client, compared as sent; else 401 with
// an empty body), for every path; then the Host (a loopback name), an Origin (the server's own),
// the path ("/mcp" and below, else 404), the method (POST, else 405 with "Allow: POST") and the
// announced length (at most 1 MiB, else 413). `answer` takes a request that `check` let through
// and hands its body to the JSON-RPC layer (mcp/protocol) with a tool handler made for it.
//
//   Endpoint endpoint(registry, port, factory);
//   if (auto refused = endpoint.check(head)) return *refused;
//   return endpoint.answer(head, body);
//
// Thread-safe: requests are answered on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mcp/auth.hpp"
#include "mcp/http_server.hpp"
#include "mcp/protocol.hpp"

namespace mk::mcp {

inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

class Endpoint final : public http::Service {
 public:
  Endpoint(std::shared_ptr<auth::ClientRegistry> registry, std::uint16_t port,
           HandlerFactory factory);

  std::optional<http::Response> check(const http::Head& head) override;
  http::Response answer(const http::Head& head, std::string body) override;

 private:
  const std::shared_ptr<auth::ClientRegistry> registry_;
  const std::uint16_t port_;
  const HandlerFactory factory_;
};

}  // namespace mk::mcp

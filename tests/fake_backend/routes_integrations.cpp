// The backend test server's routes of the cloud MCP access.
#include <cstdint>
#include <optional>
#include <string>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

// The id of the path, or none after answering 422 as the backend's framework does.
std::optional<std::int64_t> path_id(const httplib::Request& req, httplib::Response& res,
                                    const char* name) {
  // Only the first capture is read; name serves just the error's "loc".
  const std::string text = req.matches[1];
  try {
    std::size_t used = 0;
    // stoll throws on text that is not a number or is out of range, and `used` rejects trailing
    // text: "42" gives 42, while "12abc" stops after 2 of 5 characters and falls through to the
    // 422.
    const std::int64_t id = std::stoll(text, &used);
    if (used == text.size()) return id;
  } catch (...) {
  }
  // The error mimics the framework's validation answer, with the path parameter's name in "loc".
  reply_json(res, 422,
             std::string(R"({"detail":[{"type":"int_parsing","loc":["path",")") + name +
                 R"("],"msg":"Input should be a valid integer"}]})");
  return std::nullopt;
}

void summary(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.mcp_summary(*user));
}

// The connection and token lists are sent 200 as the backend's text, not through answer.
void connections(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  reply_json(res, 200, backend.mcp_connections_of(*user));
}

void connection_revoke(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  // The token is checked before the id is parsed, so an unauthorized request with a bad id gets
  // the authorization error rather than 422.
  const auto id = path_id(req, res, "grant_id");
  if (!id) return;
  answer(res, backend.mcp_connection_revoke(*user, *id));
}

void tokens(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  reply_json(res, 200, backend.mcp_tokens_of(*user));
}

void token_create(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.mcp_token_create(*user, req.body));
}

void token_revoke(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  const auto id = path_id(req, res, "token_id");
  if (!id) return;
  answer(res, backend.mcp_token_revoke(*user, *id));
}

// The revoke patterns accept any segment, so a non-numeric id reaches its handler and is refused
// 422 by path_id instead of matching no route.
const Route kRoutes[] = {
    {.method = "GET", .pattern = "/integrations/mcp", .handler = summary},
    {.method = "GET", .pattern = "/integrations/mcp/connections", .handler = connections},
    {.method = "DELETE",
     .pattern = R"(/integrations/mcp/connections/([^/]+))",
     .handler = connection_revoke},
    {.method = "GET", .pattern = "/integrations/tokens", .handler = tokens},
    {.method = "POST", .pattern = "/integrations/tokens", .handler = token_create},
    {.method = "DELETE", .pattern = R"(/integrations/tokens/([^/]+))", .handler = token_revoke},
};

}  // namespace

// default_routes appends these rows last, after the report and LLM rows.
std::span<const Route> integration_routes() { return kRoutes; }

}  // namespace mk::testing

// api/integrations.hpp: the backend's cloud MCP access: its summary, connected apps and personal
// access tokens, with the area's error mapping.
//
// Assistant apps reach the user's workspaces through the backend's own MCP server, either
// connected in the browser (a grant, revoked by its id) or with a personal access token. Every
// request goes through the send-with-refresh pattern; each error of the sending passes through the
// request's mapper (`map_summary_error` for the summary, `map_cloud_error` for the rest). A reply
// that cannot be read or decoded is Internal "Parse cloud mcp <label>: ..." and is never mapped.
//
//   MK_TRY(integrations::McpSummary s, integrations::mcp_summary(client));
//
// Every call blocks its thread: call from the blocking pool, never the main thread. The plain
// token of `PersonalTokenCreated` is handed back to the caller only: nothing here logs it or puts
// it in an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/read_reply.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api::integrations {

// One workspace's entry in the summary: whether MCP may be used there, and why not.
struct McpWorkspaceInfo {
  std::string id;
  std::string name;
  bool is_personal = false;
  bool mcp_available = false;
  std::optional<std::string> reason;  // "no_seat", "plan_no_mcp", "subscription_required", ...

  friend bool operator==(const McpWorkspaceInfo&, const McpWorkspaceInfo&) = default;
};
MK_RECORD(McpWorkspaceInfo, MK_FIELD(id), MK_FIELD(name), MK_FIELD(is_personal),
          MK_FIELD(mcp_available), MK_FIELD(reason))

// The cloud MCP access as a whole. A missing list or count reads as empty or 0; null does not
// read.
struct McpSummary {
  std::string server_url;
  std::optional<std::string> docs_url;
  std::vector<McpWorkspaceInfo> workspaces;
  std::uint32_t connections_count = 0;
  std::uint32_t tokens_count = 0;

  friend bool operator==(const McpSummary&, const McpSummary&) = default;
};
MK_RECORD(McpSummary, MK_FIELD(server_url), MK_FIELD(docs_url), MK_DEFAULT(workspaces),
          MK_DEFAULT(connections_count), MK_DEFAULT(tokens_count))

// An app connected through the browser; `id` is the grant that `mcp_connection_revoke` takes.
struct McpConnection {
  std::int64_t id = 0;
  std::optional<std::string> client_name;
  std::optional<std::string> client_uri;
  std::optional<std::string> logo_uri;
  std::vector<std::string> scopes;
  std::string created_at;
  std::optional<std::string> last_used_at;

  friend bool operator==(const McpConnection&, const McpConnection&) = default;
};
MK_RECORD(McpConnection, MK_FIELD(id), MK_FIELD(client_name), MK_FIELD(client_uri),
          MK_FIELD(logo_uri), MK_DEFAULT(scopes), MK_FIELD(created_at), MK_FIELD(last_used_at))

// A personal access token as listed: its visible prefix, never the token.
struct PersonalToken {
  std::int64_t id = 0;
  std::string name;
  std::string prefix;
  std::vector<std::string> scopes;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::string expires_at;

  friend bool operator==(const PersonalToken&, const PersonalToken&) = default;
};
MK_RECORD(PersonalToken, MK_FIELD(id), MK_FIELD(name), MK_FIELD(prefix), MK_DEFAULT(scopes),
          MK_FIELD(created_at), MK_FIELD(last_used_at), MK_FIELD(expires_at))

// The reply to a token's creation, the only one that carries the plain `token`.
struct PersonalTokenCreated {
  std::int64_t id = 0;
  std::string name;
  std::string prefix;
  std::string token;
  std::string expires_at;

  friend bool operator==(const PersonalTokenCreated&, const PersonalTokenCreated&) = default;
};
MK_RECORD(PersonalTokenCreated, MK_FIELD(id), MK_FIELD(name), MK_FIELD(prefix), MK_FIELD(token),
          MK_FIELD(expires_at))

// An Api "api.http_error" whose body's business key is "pat_limit_exceeded",
// "invalid_input_data" or "item_not_found" (exactly) becomes "cloud_mcp.token_limit",
// "cloud_mcp.invalid_input" or "cloud_mcp.not_found" without parameters; every other error is
// returned as it came.
AppError map_cloud_error(AppError error);

// The summary's mapper: an "api.http_error" with the status 404 or 503 is
// "cloud_mcp.unavailable" whatever its body says; anything else goes to `map_cloud_error`.
AppError map_summary_error(AppError error);

// The reply read as one `T` under `label`: Internal "Parse cloud mcp {label}: error decoding
// response body" (or "... error reading response body" for a body that broke off).
template <class T>
Result<T> parse_json(const WholeReply& reply, std::string_view label) {
  std::string what = "Parse cloud mcp ";
  what += label;
  return decode_reply<T>(reply, what);
}

// GET "/integrations/mcp".
Result<McpSummary> mcp_summary(const ApiClient& client);
// GET "/integrations/mcp/connections": a bare array, in the backend's order.
Result<std::vector<McpConnection>> mcp_connections(const ApiClient& client);
// GET "/integrations/tokens": a bare array, in the backend's order.
Result<std::vector<PersonalToken>> mcp_tokens(const ApiClient& client);
// POST "/integrations/tokens" {"expires_in_days"?, "name"}: the name trimmed of white space at
// both ends and otherwise sent as given (the backend judges it); "expires_in_days" only when
// given, 0 included. Logs "mcp_token_create: name={}" once, before the request.
Result<PersonalTokenCreated> mcp_token_create(const ApiClient& client, std::string_view name,
                                              std::optional<std::uint32_t> expires_in_days);
// DELETE "/integrations/tokens/{id}"; any 2xx is success and its body is not read.
Status mcp_token_revoke(const ApiClient& client, std::int64_t token_id);
// DELETE "/integrations/mcp/connections/{id}"; any 2xx is success and its body is not read.
Status mcp_connection_revoke(const ApiClient& client, std::int64_t grant_id);

}  // namespace mk::api::integrations

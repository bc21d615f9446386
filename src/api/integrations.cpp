/*
 * Calls the backend's cloud MCP endpoints and turns their failures into the area's own codes. Each
 * call builds its request in a lambda, sends it through `send_mapped` or `delete_mapped`, and
 * parses the whole reply with `parse_json`. Errors from sending pass through a mapper, and parse
 * errors never do. The summary uses its own mapper, which catches 404 and 503 first and then falls
 * back to the shared business-key table.
 */
#include "api/integrations.hpp"

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/error_keys.hpp"
#include "api/redact.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::api::integrations {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::integrations";

// Business keys and the codes they become, looked up by `map_business_key`.
constexpr BusinessKeyRow kCloudErrors[] = {
    {"pat_limit_exceeded", "cloud_mcp.token_limit"},
    {"invalid_input_data", "cloud_mcp.invalid_input"},
    {"item_not_found", "cloud_mcp.not_found"},
};

using Build = std::function<RequestBuilder(const ApiClient&)>;

// The request sent with one refresh, its reply kept whole; every error of the sending through
// `map`. A reply whose body broke off is handed on for `parse_json` to report, unmapped.
Result<WholeReply> send_mapped(const ApiClient& client, const Build& build,
                               AppError (*map)(AppError)) {
  // The builder is passed rather than one request, so the resend after a refresh can build the
  // request again.
  auto reply = send_read_whole(client, build);
  // Only the sending's error is mapped; a reply that arrived goes on to `parse_json` untouched.
  if (!reply.ok()) return map(std::move(reply).error());
  return std::move(reply).value();
}

// A DELETE whose success body is never read: done at its head.
Status delete_mapped(const ApiClient& client, const std::string& path) {
  // `path` is captured by reference; it lives in the caller's frame for the whole send.
  auto response = send_unread(client, [&path](const ApiClient& c) { return c.delete_(path); });
  if (!response.ok()) return map_cloud_error(std::move(response).error());
  return ok_status();
}

}  // namespace

AppError map_cloud_error(AppError error) {
  return map_business_key(std::move(error), kCloudErrors);
}

AppError map_summary_error(AppError error) {
  if (error.kind() == AppError::Kind::Api && error.api_code().code() == "api.http_error") {
    const auto& params = error.api_code().params();
    const auto status = params.find("status");
    // The status is compared as text. For example, a 503 whose body names "item_not_found" becomes
    // "cloud_mcp.unavailable", not "cloud_mcp.not_found", because this check comes before the
    // table.
    if (status != params.end() && (status->second == "404" || status->second == "503")) {
      return AppError::api(ApiErrorCode("cloud_mcp.unavailable"));
    }
  }
  return map_cloud_error(std::move(error));
}

Result<McpSummary> mcp_summary(const ApiClient& client) {
  MK_TRY(WholeReply reply,
         send_mapped(
             client, [](const ApiClient& c) { return c.get("/integrations/mcp"); },
             map_summary_error));
  return parse_json<McpSummary>(reply, "summary");
}

Result<std::vector<McpConnection>> mcp_connections(const ApiClient& client) {
  MK_TRY(WholeReply reply,
         send_mapped(
             client, [](const ApiClient& c) { return c.get("/integrations/mcp/connections"); },
             map_cloud_error));
  return parse_json<std::vector<McpConnection>>(reply, "connections");
}

Result<std::vector<PersonalToken>> mcp_tokens(const ApiClient& client) {
  MK_TRY(WholeReply reply,
         send_mapped(
             client, [](const ApiClient& c) { return c.get("/integrations/tokens"); },
             map_cloud_error));
  return parse_json<std::vector<PersonalToken>>(reply, "tokens");
}

Result<PersonalTokenCreated> mcp_token_create(const ApiClient& client, std::string_view name,
                                              std::optional<std::uint32_t> expires_in_days) {
  // The trimmed name is both sent and logged, so the log shows what the backend received.
  const std::string trimmed(utf8::trim_white_space(name));
  // A plain json object writes its keys in ascending order: "expires_in_days" before "name".
  nlohmann::json body = {{"name", trimmed}};
  // The test is on presence, so a value of 0 is still sent.
  if (expires_in_days) body["expires_in_days"] = *expires_in_days;
  // The dump is compact with no indent, and non-ASCII is not escaped. Invalid UTF-8 in the name
  // becomes U+FFFD instead of throwing. The text is built once, outside the builder, so a resend
  // carries the same bytes.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Once per call, not again for the resend after a refresh.
  MK_LOG_INFO(kLog, "mcp_token_create: name={}", one_line(trimmed));
  MK_TRY(WholeReply reply,
         send_mapped(
             client,
             [&text](const ApiClient& c) { return c.post("/integrations/tokens").json_text(text); },
             map_cloud_error));
  return parse_json<PersonalTokenCreated>(reply, "token");
}

Status mcp_token_revoke(const ApiClient& client, std::int64_t token_id) {
  // The id is written as a decimal number, so the path needs none of the encoding that text ids
  // get.
  return delete_mapped(client, fmt::format("/integrations/tokens/{}", token_id));
}

Status mcp_connection_revoke(const ApiClient& client, std::int64_t grant_id) {
  return delete_mapped(client, fmt::format("/integrations/mcp/connections/{}", grant_id));
}

}  // namespace mk::api::integrations

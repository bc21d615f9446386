#include "api/organizations.hpp"

#include "api/ids.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::organizations";

}  // namespace

std::string_view log_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Result<std::vector<models::Organization>> get_organizations(const ApiClient& client) {
  auto response =
      client.send_with_refresh([](const ApiClient& c) { return c.get("/organizations/my"); });
  if (!response.ok()) return std::move(response).error();
  // The body arrives whole with the reply; a transfer that breaks off mid-body is the send's
  // Network error, so "Read body error" has no case of its own here.
  const std::string text = utf8::decode_lossy(response->body);
  MK_LOG_DEBUG(kLog, "GET /organizations/my response: {}", log_prefix(text));
  auto reply = json::read_value<std::vector<models::Organization>>(text);
  if (!reply.ok()) {
    return AppError::internal("Parse /organizations/my error: " + reply.error().text());
  }
  return std::move(reply).value();
}

Result<models::Organization> get_organization(const ApiClient& client, std::string_view guid) {
  // Guids come from the page: encoded so that "/", "?" or "#" cannot name another path.
  MK_TRY(std::string segment, id_segment(guid));
  auto response = client.send_with_refresh(
      [&segment](const ApiClient& c) { return c.get("/organizations/" + segment); });
  if (!response.ok()) return std::move(response).error();
  auto reply = json::read_value<models::Organization>(response->body);
  if (!reply.ok()) return AppError::internal("Parse organization: error decoding response body");
  return std::move(reply).value();
}

}  // namespace mk::api

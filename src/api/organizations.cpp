#include "api/organizations.hpp"

#include "core/json.hpp"

namespace mk::api {

Result<std::vector<models::Organization>> get_organizations(const ApiClient& client) {
  auto response =
      client.send_with_refresh([](const ApiClient& c) { return c.get("/organizations/my"); });
  if (!response.ok()) return std::move(response).error();
  auto reply = json::read_value<std::vector<models::Organization>>(response->body);
  if (!reply.ok()) return AppError::internal("Parse error: " + reply.error().text());
  return std::move(reply).value();
}

}  // namespace mk::api

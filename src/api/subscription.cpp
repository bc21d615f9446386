#include "api/subscription.hpp"

#include <algorithm>
#include <cctype>

#include "core/json.hpp"

namespace mk::api {

namespace {

bool blank(const std::optional<std::string>& s) {
  return !s ||
         std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Result<std::vector<models::SubscriptionPlan>> subscription_plans(const ApiClient& client) {
  auto response =
      client.send_with_refresh([](const ApiClient& c) { return c.get("/subscription/plans"); });
  if (!response.ok()) return std::move(response).error();
  return json::read_record<std::vector<models::SubscriptionPlan>>(response.value().body);
}

Result<models::SubscriptionState> subscription_state(const ApiClient& client,
                                                     const std::optional<std::string>& org) {
  auto response = client.send_with_refresh([&org](const ApiClient& c) {
    auto request = c.get("/subscription");
    if (!blank(org)) request.query("organization_guid", *org);
    return request;
  });
  if (!response.ok()) return std::move(response).error();
  return json::read_record<models::SubscriptionState>(response.value().body);
}

}  // namespace mk::api

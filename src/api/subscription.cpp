#include "api/subscription.hpp"

#include <algorithm>
#include <cctype>

#include "api/links.hpp"
#include "core/json.hpp"

namespace mk::api {

namespace {

AppError not_yet() { return AppError::internal("not built yet"); }

}  // namespace

namespace subscription {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || is_blank(std::string_view(*text));
}

std::string with_org(std::string_view path, const std::optional<std::string>& org) {
  std::string out(path);
  if (!is_blank(org)) out += "?organization_guid=" + *org;
  return out;
}

AppError map_subscription_error(AppError error) { return error; }

void log_merchant_reason(std::string_view) {}

AppError parse_failure(std::string_view label, std::string_view message, std::string_view) {
  return AppError::internal(std::string("Parse ") + std::string(label) + ": " +
                            std::string(message));
}

}  // namespace subscription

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
    if (!subscription::is_blank(org)) request.query("organization_guid", *org);
    return request;
  });
  if (!response.ok()) return std::move(response).error();
  return json::read_record<models::SubscriptionState>(response.value().body);
}

Result<models::SubscriptionState> subscription_activate_free(const ApiClient&) { return not_yet(); }
Result<models::SubscriptionState> subscription_cancel(const ApiClient&,
                                                      const std::optional<std::string>&) {
  return not_yet();
}
Result<models::SubscriptionState> subscription_resume(const ApiClient&,
                                                      const std::optional<std::string>&) {
  return not_yet();
}
Result<models::RedirectUrl> subscription_create(const ApiClient&, const std::string&, std::uint32_t,
                                                const std::optional<std::string>&,
                                                const std::optional<std::string>&,
                                                const std::optional<std::string>&) {
  return not_yet();
}
Result<models::ChangePlanPreview> subscription_change_plan_preview(
    const ApiClient&, const std::string&, std::uint32_t, const std::optional<std::string>&) {
  return not_yet();
}
Result<models::Billing> subscription_change_plan(const ApiClient&, const std::string&,
                                                 const std::optional<std::string>&,
                                                 std::optional<std::uint32_t>,
                                                 const std::optional<std::string>&) {
  return not_yet();
}
Result<models::Billing> subscription_change_plan_cancel(const ApiClient&,
                                                        const std::optional<std::string>&) {
  return not_yet();
}
Result<models::RedirectUrl> subscription_update_card(const ApiClient&,
                                                     const std::optional<std::string>&) {
  return not_yet();
}
Result<std::vector<models::Payment>> subscription_payments(const ApiClient&,
                                                           const std::optional<std::string>&) {
  return not_yet();
}
Result<std::vector<models::Seat>> subscription_seats(const ApiClient&,
                                                     const std::optional<std::string>&) {
  return not_yet();
}
Status subscription_seat_assign(const ApiClient&, std::uint64_t,
                                const std::optional<std::string>&) {
  return not_yet();
}
Status subscription_seat_release(const ApiClient&, std::uint64_t,
                                 const std::optional<std::string>&) {
  return not_yet();
}

}  // namespace mk::api

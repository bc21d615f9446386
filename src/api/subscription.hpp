// api/subscription.hpp: the backend's subscription requests, their error mapping and reply reader.
//
// Every request goes through the send-with-refresh pattern and passes each error of its sending
// through `subscription::map_subscription_error`; the reply is read with `subscription::parse_json`
// under the request's label, whose errors are final (never mapped). A workspace is an optional
// text: none, empty or only white space means the personal workspace and is not sent at all;
// anything else goes untrimmed, encoded, as "?organization_guid=" (see `with_org`) or as the body
// key "organization_guid". All calls block their thread (the blocking pool).
//
//   MK_TRY(models::SubscriptionState s, api::subscription_state(client, org));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/models/subscription.hpp"
#include "api/read_reply.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api {

namespace subscription {

// Empty or made only of Unicode white space (also when absent).
bool is_blank(const std::optional<std::string>& text);
bool is_blank(std::string_view text);

// `path`, then "?organization_guid=" and `org` when `org` is not blank. `org` goes untrimmed
// through the one encoder of identifiers (`id_segment`: a guid byte for byte, the backend reads
// any other workspace as given); ".", ".." or a control character is "api.invalid_identifier".
Result<std::string> with_org(std::string_view path, const std::optional<std::string>& org);

// The subscription area's error codes for an Api "api.http_error" with a "body": a validation error
// on "billing_email" first, then the business-key table; every other error unchanged.
AppError map_subscription_error(AppError error);

// Logs "merchant_unavailable, reason={}" with the text "reason" of the "props" of the body's first
// detail item, or "unknown" when there is none; a body that is not JSON logs nothing.
void log_merchant_reason(std::string_view body);

// The Internal error "Parse {label}: {message}" of a reply that did not read as the wanted record,
// after the warning "{label}: parse failed: {message}" and the debug line "{label}: body={first
// 2000 characters}". The value the reader quotes in `message` is masked, and card data and e-mail
// addresses in the body (`mask_personal`).
AppError parse_failure(std::string_view label, std::string_view message, std::string_view body);

// The reply read as one `T` (white space around it allowed, nothing after it); Internal "Read
// {label}: {why}" when its body broke off.
template <class T>
Result<T> parse_json(const WholeReply& reply, std::string_view label) {
  if (reply.body_failed) return body_read_error(reply, "Read " + std::string(label));
  auto read = json::read_value<T>(reply.response.body);
  if (!read.ok()) return parse_failure(label, read.error().text(), reply.response.body);
  return std::move(read).value();
}

}  // namespace subscription

// GET "/subscription" with the workspace query: the subscription state.
Result<models::SubscriptionState> subscription_state(const ApiClient& client,
                                                     const std::optional<std::string>& org);
// GET "/subscription/plans": the plan list, in the backend's order.
Result<std::vector<models::SubscriptionPlan>> subscription_plans(const ApiClient& client);
// POST "/subscription" {"plan_code":"free"}: the personal workspace on the free plan.
Result<models::SubscriptionState> subscription_activate_free(const ApiClient& client);
// POST "/subscription/cancel" and "/subscription/resume" with the workspace query, no body.
Result<models::SubscriptionState> subscription_cancel(const ApiClient& client,
                                                      const std::optional<std::string>& org);
Result<models::SubscriptionState> subscription_resume(const ApiClient& client,
                                                      const std::optional<std::string>& org);

// POST "/subscription/create": the payment page of a purchase. `seats` 0 is sent as 1; the promo
// code and the e-mail are trimmed and left out when blank. The address is checked with
// `payment_page_allowed`.
Result<models::RedirectUrl> subscription_create(const ApiClient& client,
                                                const std::string& plan_code, std::uint32_t seats,
                                                const std::optional<std::string>& promo_code,
                                                const std::optional<std::string>& org,
                                                const std::optional<std::string>& billing_email);
// POST "/subscription/change-plan/preview": the priced quote of a change.
Result<models::ChangePlanPreview> subscription_change_plan_preview(
    const ApiClient& client, const std::string& plan_code, std::uint32_t seats,
    const std::optional<std::string>& org);
// POST "/subscription/change-plan": the change itself (confirming `quote_id` when given).
Result<models::Billing> subscription_change_plan(const ApiClient& client,
                                                 const std::string& plan_code,
                                                 const std::optional<std::string>& quote_id,
                                                 std::optional<std::uint32_t> seats,
                                                 const std::optional<std::string>& org);
// POST "/subscription/change-plan/cancel" with the workspace query, no body.
Result<models::Billing> subscription_change_plan_cancel(const ApiClient& client,
                                                        const std::optional<std::string>& org);

// POST "/subscription/update-card" with the workspace query: the card-update page (checked with
// `payment_page_allowed`).
Result<models::RedirectUrl> subscription_update_card(const ApiClient& client,
                                                     const std::optional<std::string>& org);
// GET "/subscription/payments" with the workspace query: the payment history.
Result<std::vector<models::Payment>> subscription_payments(const ApiClient& client,
                                                           const std::optional<std::string>& org);

// GET "/subscription/seats" with the workspace query: the seats of a team subscription.
Result<std::vector<models::Seat>> subscription_seats(const ApiClient& client,
                                                     const std::optional<std::string>& org);
// POST "/subscription/seats/assign" and "/subscription/seats/release" {"organization_guid"?,
// "user_id"}: any 2xx is success at its head, the reply is not read.
Status subscription_seat_assign(const ApiClient& client, std::uint64_t user_id,
                                const std::optional<std::string>& org);
Status subscription_seat_release(const ApiClient& client, std::uint64_t user_id,
                                 const std::optional<std::string>& org);

}  // namespace mk::api

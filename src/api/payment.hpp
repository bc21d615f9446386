// api/payment.hpp: the separate payment service: the price of a cart and a one-off payment.
//
// Requests go to the payment service's base address without the access token, once, with no
// refresh and no error mapping; the page receives the client's classification of a failure.
// The user's id and e-mail are the signed-in user's, filled in by the commands, never the page's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/models/subscription.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api::payment {

// The price of a cart; the body of "/payment/calculate-cart", keys in this order, all present.
struct CalculateCartRequest {
  std::string type;
  std::uint32_t value = 0;
  std::int64_t user_id = 0;
  std::string promo;

  friend bool operator==(const CalculateCartRequest&, const CalculateCartRequest&) = default;
};

// A one-off payment; the body of "/payment/create", "org_guid" and "order_codes" null when none.
struct CreatePaymentRequest {
  std::int64_t user_id = 0;
  std::string email;
  std::string type;
  std::uint32_t value = 0;
  std::string promo;
  std::optional<std::string> org_guid;
  std::string source;
  std::optional<std::vector<std::string>> order_codes;

  friend bool operator==(const CreatePaymentRequest&, const CreatePaymentRequest&) = default;
};

// The payment service's answer to a payment: the page to open under "data".
struct CreatePaymentResponse {
  models::RedirectUrl data;
};

MK_POSITIONAL_RECORD(CalculateCartRequest, MK_FIELD(type), MK_FIELD(value), MK_FIELD(user_id),
                     MK_FIELD(promo))

MK_POSITIONAL_RECORD(CreatePaymentRequest, MK_FIELD(user_id), MK_FIELD(email), MK_FIELD(type),
                     MK_FIELD(value), MK_FIELD(promo), MK_FIELD(org_guid), MK_FIELD(source),
                     MK_FIELD(order_codes))

MK_RECORD(CreatePaymentResponse, MK_FIELD(data))

}  // namespace mk::api::payment

namespace mk::api {

// POST payment base + "/payment/calculate-cart": the service's reply as any JSON value.
Result<nlohmann::json> payment_calculate_cart(const ApiClient& client,
                                              const payment::CalculateCartRequest& req);
// POST payment base + "/payment/create": the payment page (checked with `payment_page_allowed`).
Result<models::RedirectUrl> payment_create(const ApiClient& client,
                                           const payment::CreatePaymentRequest& req);

}  // namespace mk::api

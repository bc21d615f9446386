#include "api/payment.hpp"

#include <utility>

#include <fmt/format.h>

#include "api/links.hpp"
#include "api/proxy.hpp"
#include "api/read_reply.hpp"
#include "api/redact.hpp"
#include "core/logging.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::payment";

// The host of an address for a log line: never its path or query, which may name the payment.
std::string host_of(std::string_view url) {
  const auto parts = parse_url(url);
  return parts ? one_line(parts->host) : std::string("(unreadable address)");
}

}  // namespace

Result<nlohmann::json> payment_calculate_cart(const ApiClient& client,
                                              const payment::CalculateCartRequest& req) {
  MK_LOG_INFO(kLog, "payment: calculate-cart user_id={} type={} value={} promo={}", req.user_id,
              one_line(req.type), req.value, debug_quote(req.promo));
  auto sent = send_once_read_whole(
      client, client.payment_post("/payment/calculate-cart").json_text(json::to_json_text(req)));
  if (!sent.ok()) {
    MK_LOG_WARN(kLog, "payment: calculate-cart failed: {}", mask_personal(sent.error().message()));
    return std::move(sent).error();
  }
  // Any JSON value; its objects come out with their keys sorted.
  MK_TRY(nlohmann::json value, decode_reply<nlohmann::json>(*sent, "parse calculate-cart"));
  MK_LOG_INFO(kLog, "payment: calculate-cart <- {}",
              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return value;
}

Result<models::RedirectUrl> payment_create(const ApiClient& client,
                                           const payment::CreatePaymentRequest& req) {
  // Neither the e-mail address nor the order codes are logged.
  MK_LOG_INFO(kLog, "payment: create user_id={} type={} value={} promo={} org_guid={} source={}",
              req.user_id, one_line(req.type), req.value, debug_quote(req.promo),
              json::Codec<std::optional<std::string>>::debug(req.org_guid), one_line(req.source));
  auto sent = send_once_read_whole(
      client, client.payment_post("/payment/create").json_text(json::to_json_text(req)));
  if (!sent.ok()) {
    MK_LOG_WARN(kLog, "payment: create failed: {}", mask_personal(sent.error().message()));
    return std::move(sent).error();
  }
  MK_TRY(payment::CreatePaymentResponse reply,
         decode_reply<payment::CreatePaymentResponse>(*sent, "parse payment create"));
  // The page opens this address in the browser: only a page of one of our two services.
  if (!payment_page_allowed(client, reply.data.redirect_url)) {
    MK_LOG_WARN(kLog, "payment: create refused a payment page on host {}",
                host_of(reply.data.redirect_url));
    return AppError::internal("payment page refused: not an address of the service");
  }
  MK_LOG_INFO(kLog, "payment: create <- redirect received");
  return std::move(reply.data);
}

}  // namespace mk::api

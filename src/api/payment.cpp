#include "api/payment.hpp"

namespace mk::api {

Result<nlohmann::json> payment_calculate_cart(const ApiClient&,
                                              const payment::CalculateCartRequest&) {
  return AppError::internal("not built yet");
}

Result<models::RedirectUrl> payment_create(const ApiClient&, const payment::CreatePaymentRequest&) {
  return AppError::internal("not built yet");
}

}  // namespace mk::api

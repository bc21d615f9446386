#include "api/orders.hpp"

namespace mk::api {

Result<std::string> create_order(const ApiClient&, const models::CreateOrderRequest&) {
  return AppError::internal("orders are not built yet");
}
Result<std::optional<std::string>> attach_order(const ApiClient&, std::string_view) {
  return AppError::internal("orders are not built yet");
}
Status process_order(const ApiClient&, std::string_view, std::string_view,
                     const std::optional<std::string>&) {
  return AppError::internal("orders are not built yet");
}
Result<models::OrderProcessingStatus> get_order_processing_status(const ApiClient&,
                                                                  std::string_view) {
  return AppError::internal("orders are not built yet");
}
Result<models::OrderStatus> get_order(const ApiClient&, std::string_view) {
  return AppError::internal("orders are not built yet");
}

}  // namespace mk::api

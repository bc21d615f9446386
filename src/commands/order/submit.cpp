// The import order: the per-files memory, the error mappers and the submission.
#include "commands/order/submit.hpp"

namespace mk::commands::order {

std::string import_key(const std::vector<OrderFileInput>&) { return {}; }
std::optional<std::string> recent_import_order(std::string_view) { return std::nullopt; }
void remember_import_order(const std::string&, const std::string&) {}
void forget_import_order(std::string_view) {}
AppError map_order_error(AppError error) { return error; }
AppError map_process_error(AppError error) { return error; }

Result<std::string> order_submit(const Env&, const std::vector<OrderFileInput>&,
                                 const std::string&, const std::optional<std::string>&) {
  return AppError::internal("order_submit: not built yet");
}

Result<api::models::EstimateDurationResponse> order_estimate_duration(
    const Env&, const std::vector<std::string>&) {
  return AppError::internal("order_estimate_duration: not built yet");
}

}  // namespace mk::commands::order

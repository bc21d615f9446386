#include "api/feedback.hpp"

#include <utility>

namespace mk::api::feedback {

Status send_feedback(const ApiClient& client, const FeedbackRequest& body) {
  // Written once in declaration order; both sends carry the same bytes.
  const std::string text = json::to_json_text(body);
  auto response = client.send_with_refresh(
      [&text](const ApiClient& c) { return c.post("/feedback").json_text(text); });
  if (!response.ok()) return std::move(response).error();
  return {};
}

AppError map_feedback_error(AppError error) {
  if (error.kind() != AppError::Kind::Api) return error;
  const ApiErrorCode& code = error.api_code();
  if (code.code() != "api.http_error") return error;
  const auto body = code.params().find("body");
  if (body == code.params().end()) return error;
  if (first_business_key(body->second) == "feedback_delivery_failed") {
    return AppError::api(ApiErrorCode("feedback.delivery_failed"));
  }
  return error;
}

}  // namespace mk::api::feedback

/*
 * Posts the user's feedback as JSON through the refreshing send and discards the reply's body; its
 * error mapper turns one business key into the feedback code.
 */
#include "api/feedback.hpp"

#include <utility>

#include "api/error_keys.hpp"
#include "api/read_reply.hpp"

namespace mk::api::feedback {

Status send_feedback(const ApiClient& client, const FeedbackRequest& body) {
  // Written once in declaration order; both sends carry the same bytes.
  const std::string text = json::to_json_text(body);
  auto response = send_unread(
      client, [&text](const ApiClient& c) { return c.post("/feedback").json_text(text); });
  // Errors come back unmapped; `map_feedback_error` is a separate step.
  if (!response.ok()) return std::move(response).error();
  return {};
}

AppError map_feedback_error(AppError error) {
  static constexpr BusinessKeyRow kFeedbackKeys[] = {
      {"feedback_delivery_failed", "feedback.delivery_failed"},
  };
  return map_business_key(std::move(error), kFeedbackKeys);
}

}  // namespace mk::api::feedback

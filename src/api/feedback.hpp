// api/feedback.hpp: the user's feedback message with the newest log lines, and its error mapping.
//
// `send_feedback` blocks its thread (the blocking pool) and goes through the send-with-refresh
// pattern, so a 498 is refreshed once and sent again.
#pragma once

#include <optional>
#include <string>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api::feedback {

inline constexpr std::string_view kClientVersion = "0.13.0";
inline constexpr std::string_view kClientOs = "linux";

struct FeedbackClient {
  std::string app_version{kClientVersion};
  std::string os{kClientOs};
};
MK_RECORD(FeedbackClient, MK_FIELD(app_version), MK_FIELD(os))

// The body of POST "/feedback": {"text":..,"logs":..|null,"client":{..}}, keys in that order.
struct FeedbackRequest {
  std::string text;
  std::optional<std::string> logs;  // none when there were no log lines
  FeedbackClient client;
};
MK_RECORD(FeedbackRequest, MK_FIELD(text), MK_FIELD(logs), MK_FIELD(client))

// Success or the shared client's error (Network, Unauthorized, RateLimited, Api
// "api.http_error" with "status" and "body"). The answer's body is ignored.
Status send_feedback(const ApiClient& client, const FeedbackRequest& body);

// The business error "feedback_delivery_failed" (first detail key of an "api.http_error" body) as
// Api "feedback.delivery_failed" without parameters; every other error unchanged.
AppError map_feedback_error(AppError error);

}  // namespace mk::api::feedback

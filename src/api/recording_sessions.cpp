#include "api/recording_sessions.hpp"

#include <string>

namespace mk::api {

Status recording_session_stop(const ApiClient& client, std::string_view session_id) {
  const std::string id(session_id);
  auto response = client.send_with_refresh([&id](const ApiClient& c) {
    return c.post("/recording_session/stop").query("session_id", id);
  });
  if (!response.ok()) return std::move(response).error();
  return ok_status();
}

}  // namespace mk::api

namespace mk::api {

Result<models::RecordingSessionStarted> recording_session_start(const ApiClient&, std::string_view,
                                                                std::string_view) {
  return AppError::internal("recording sessions are not built yet");
}

Status recording_session_heartbeat(const ApiClient&, std::string_view) {
  return AppError::internal("recording sessions are not built yet");
}

}  // namespace mk::api

namespace mk::api::recording_sessions {

SessionApiError classify_session_error(const AppError&) { return Other{}; }

}  // namespace mk::api::recording_sessions

#include "api/recording_session.hpp"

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

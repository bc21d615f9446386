#include "api/recording_sessions.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "api/ids.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"

namespace mk::api {

Status recording_session_stop(const ApiClient& client, std::string_view session_id) {
  MK_TRY(std::string id, id_query_value(session_id));
  auto response = send_unread(client, [&id](const ApiClient& c) {
    return c.post("/recording_session/stop?session_id=" + id);
  });
  if (!response.ok()) return std::move(response).error();
  return ok_status();
}

Result<models::RecordingSessionStarted> recording_session_start(const ApiClient& client,
                                                                std::string_view org_guid,
                                                                std::string_view recording_id) {
  nlohmann::ordered_json body;
  body["client_recording_id"] = std::string(recording_id);
  body["organization_guid"] = std::string(org_guid);
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = client.send_with_refresh(
      [&text](const ApiClient& c) { return c.post("/recording_session/start").json_text(text); });
  if (!response.ok()) return std::move(response).error();
  auto reply = json::read_value<models::RecordingSessionStarted>(response->body);
  if (!reply.ok()) return AppError::internal("Parse session start: " + reply.error().text());
  return std::move(reply).value();
}

Status recording_session_heartbeat(const ApiClient& client, std::string_view session_id) {
  MK_TRY(std::string id, id_segment(session_id));
  auto response = send_unread(client, [&id](const ApiClient& c) {
    return c.post("/recording_session/heartbeat?session_id=" + id);
  });
  if (!response.ok()) return std::move(response).error();
  return ok_status();
}

}  // namespace mk::api

namespace mk::api::recording_sessions {
namespace {

SessionApiError by_status(const ApiErrorCode::Params& params) {
  const auto status = params.find("status");
  if (status != params.end() && status->second.size() >= 3 && status->second.starts_with("404")) {
    return HttpNotFound{};
  }
  return Other{};
}

}  // namespace

SessionApiError classify_session_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Unauthorized:
      return Unauthorized{};
    case AppError::Kind::Network:
      return Network{};
    case AppError::Kind::RateLimited:
      return RateLimited{};
    default:
      break;
  }
  if (!is_api_code(error, "api.http_error")) return Other{};
  const auto& params = error.api_code().params();
  const auto body_param = params.find("body");
  const std::string body = body_param != params.end() ? body_param->second : std::string();

  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return by_status(params);
  const auto detail = doc.find("detail");
  if (detail == doc.end() || !detail->is_array()) return by_status(params);
  for (const auto& item : *detail) {
    if (!item.is_object()) continue;
    const auto key_it = item.find("key");
    if (key_it == item.end() || !key_it->is_string()) continue;
    const auto& key = key_it->get_ref<const std::string&>();
    if (key == "recording_session_already_active") {
      std::string session_id;
      const auto props = item.find("props");
      if (props != item.end() && props->is_object()) {
        const auto id = props->find("session_id");
        if (id != props->end() && id->is_string()) session_id = id->get<std::string>();
      }
      return AlreadyActive{std::move(session_id)};
    }
    if (key == "recording_session_not_active") return NotActive{};
    if (key == "recording_session_not_found") return NotFound{};
    if (key == "seat_required" || key == "organization_subscription_required") return Gated{key};
    return Other{};
  }
  return by_status(params);
}

}  // namespace mk::api::recording_sessions

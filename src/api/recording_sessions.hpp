// api/recording_sessions.hpp: the backend's recording sessions — start, heartbeat and stop — and
// the sorting of their failures.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "api/models/orders.hpp"
#include "core/error.hpp"

namespace mk::api {

// POST "/recording_session/start" with {"client_recording_id", "organization_guid"}.
// An unreadable reply is Internal "Parse session start: {}".
Result<models::RecordingSessionStarted> recording_session_start(const ApiClient& client,
                                                                std::string_view org_guid,
                                                                std::string_view recording_id);

// POST "/recording_session/heartbeat?session_id={}"; done at a 2xx head, its body not read.
Status recording_session_heartbeat(const ApiClient& client, std::string_view session_id);

// POST "/recording_session/stop?session_id={}"; done at a 2xx head, its body not read.
Status recording_session_stop(const ApiClient& client, std::string_view session_id);

}  // namespace mk::api

namespace mk::api::recording_sessions {

// The kind of a failed recording-session call.
struct AlreadyActive {
  std::string session_id;  // the session the backend says is running; may be empty
  friend bool operator==(const AlreadyActive&, const AlreadyActive&) = default;
};
struct NotActive {
  friend bool operator==(const NotActive&, const NotActive&) = default;
};
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct RateLimited {
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct HttpNotFound {  // 404 without a known key
  friend bool operator==(const HttpNotFound&, const HttpNotFound&) = default;
};
struct Gated {  // "seat_required" or "organization_subscription_required"
  std::string key;
  friend bool operator==(const Gated&, const Gated&) = default;
};
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
struct Network {
  friend bool operator==(const Network&, const Network&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
using SessionApiError = std::variant<AlreadyActive, NotActive, NotFound, RateLimited, HttpNotFound,
                                     Gated, Unauthorized, Network, Other>;

// Pure: reads only the error (the first keyed "detail" of an "api.http_error" body, else its
// status).
SessionApiError classify_session_error(const AppError& error);

}  // namespace mk::api::recording_sessions

// api/recording_session.hpp: the backend's recording sessions, as far as the sign-in needs them.
//
// Blocks its thread (the blocking pool); goes through the send-with-refresh pattern.
#pragma once

#include <string_view>

#include "api/client.hpp"
#include "core/error.hpp"

namespace mk::api {

// POST "/recording_session/stop?session_id={}" with the token.
Status recording_session_stop(const ApiClient& client, std::string_view session_id);

}  // namespace mk::api
